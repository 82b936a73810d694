"""Presentation in a console program: the exact bytes on standard output,
the exception box when console output is off, a closed output, and the CGI
error page, served by a web server on loopback the way it runs CGI programs,
parsed with an HTML parser and looked at in headless Chromium."""
import html.parser
import http.server
import os
import shutil
import subprocess
import tempfile
import threading
import unittest

from orqtest import SOURCE_DIR, WINE_RUN, Auto, Program, main, run, test_bin

EXE = test_bin("boxconsole.exe")
BUILD = os.path.join(SOURCE_DIR, os.environ.get("ORQ_BUILD", "build"))
SCREENS = os.path.join(BUILD, "screens")
MESSAGE = "Valor <inv\xe1lido> & \"errado\""
REPORT = ("Relat\xf3rio <b>de</b> erros & \"aspas\" 'simples' &amp; \xe7\xe3\xe9\r\n"
          "\tlinha 2: a<b && c>d\r\n"
          "\r\n"
          "linha 4 \x80 \xa9 \xff\r\n")
HEADER = "Content-Type: text/html; charset=windows-1252\r\n\r\n"


def winpath(path):
    return "Z:" + path.replace("/", "\\")


class Console(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="orq-console-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.log = os.path.join(self.dir, "box.log")

    def present(self, *args):
        p = run(EXE, *args, env={"ORQ_BOX_LOG": winpath(self.log)}, timeout=60)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(self.notes(), ["returned"])
        return p.stdout

    def notes(self):
        if not os.path.exists(self.log):
            return []
        with open(self.log, encoding="latin-1") as f:
            return f.read().splitlines()

    def test_exact_bytes(self):
        cases = [
            ("message and report", (), MESSAGE + "\r\n\r\n" + REPORT + "\r\n"),
            ("no show caption: the message only", ("noshow",), MESSAGE + "\r\n"),
            ("report at start without a show caption", ("noshow", "atstart"), MESSAGE + "\r\n\r\n" + REPORT + "\r\n"),
            ("a hang", ("frozen", "noshow"), "A aplica\xe7\xe3o parece congelada.\r\n"),
            ("message text with a line break", ("message", "noshow"), "Erro: " + MESSAGE + "\r\nTente de novo.\r\n"),
        ]
        for label, args, want in cases:
            with self.subTest(label):
                if os.path.exists(self.log):
                    os.remove(self.log)
                self.assertEqual(self.present(*args), want)

    def test_console_output_off_opens_the_box(self):
        auto = Auto()
        with Program(EXE, "off", env={"ORQ_BOX_LOG": winpath(self.log)}, timeout=60) as prog:
            box = auto.wait(cls="rezEzudarWndClass", exe=EXE, timeout_ms=30000)
            self.assertIsNotNone(box, "no box")
            self.assertTrue(auto.close(box["hwnd"]))
            self.assertEqual(prog.wait(20), 0)
            out, _ = prog.stop()
        self.assertEqual(out, "")
        self.assertEqual(self.notes(), ["returned"])

    def test_closed_output_does_not_crash(self):
        # Closed by the program itself, and closed by whoever started it.
        self.assertEqual(self.present("closedout"), "")
        os.remove(self.log)
        env = dict(os.environ, ORQ_BOX_LOG=winpath(self.log), ORQ_TEST_TIMEOUT="60")
        p = subprocess.run(["bash", "-c", 'exec 1>&-; exec "$0" "$1"', WINE_RUN, EXE], env=env,
                           stderr=subprocess.DEVNULL, timeout=90)
        self.assertEqual(p.returncode, 0)
        self.assertEqual(self.notes(), ["returned"])


class PageParser(html.parser.HTMLParser):
    """The texts of the page's paragraph, buttons and text area."""

    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.where = None
        self.texts = {"p": "", "button": [], "textarea": ""}
        self.textarea_attrs = None
        self.button_attrs = []

    def handle_starttag(self, tag, attrs):
        if tag in ("p", "textarea"):
            self.where = tag
        if tag == "textarea":
            self.textarea_attrs = dict(attrs)
        if tag == "button":
            self.where = "button"
            self.texts["button"].append("")
            self.button_attrs.append(dict(attrs))

    def handle_endtag(self, tag):
        if tag == self.where:
            self.where = None

    def handle_data(self, data):
        if self.where == "button":
            self.texts["button"][-1] += data
        elif self.where == "p" and not self.texts["p"]:
            self.texts["p"] = data
        elif self.where == "textarea":
            self.texts["textarea"] += data


CGI_SCRIPT = """#!/bin/bash
# Runs the console program as a CGI program; its output goes to a file first
# (a Wine service it starts must not hold the web server's connection).
out="$(mktemp)"
"$ORQ_WINE_RUN" "$ORQ_CONSOLE_EXE" cgi >"$out" 2>/dev/null </dev/null
env | grep -E '^(GATEWAY_INTERFACE|REQUEST_METHOD|SCRIPT_NAME)=' | sort >"$ORQ_CGI_ENV"
cat "$out"
rm -f "$out"
"""

CHECK_PAGE = """<html><body>
<iframe id="page" src="/cgi-bin/orq.cgi" style="width:780px;height:560px"></iframe>
<pre id="result">not run</pre>
<script>
document.getElementById('page').onload = function () {
  var d = this.contentDocument, area = d.getElementById('bugReport');
  var button = d.querySelectorAll('button')[1];
  var before = getComputedStyle(area).visibility;
  button.click();
  document.getElementById('result').textContent = JSON.stringify({
    before: before, after: getComputedStyle(area).visibility,
    button: getComputedStyle(button).visibility, report: area.value, charset: d.characterSet});
};
</script></body></html>
"""


class Cgi(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # In the build tree: the system's temporary folder may not allow running programs.
        cls.root = tempfile.mkdtemp(prefix="orq-cgi-", dir=BUILD)
        os.makedirs(os.path.join(cls.root, "cgi-bin"))
        script = os.path.join(cls.root, "cgi-bin", "orq.cgi")
        with open(script, "w") as f:
            f.write(CGI_SCRIPT)
        os.chmod(script, 0o755)
        with open(os.path.join(cls.root, "check.html"), "w") as f:
            f.write(CHECK_PAGE)
        cls.env_file = os.path.join(cls.root, "cgi.env")
        os.environ.update(ORQ_WINE_RUN=WINE_RUN, ORQ_CONSOLE_EXE=EXE, ORQ_CGI_ENV=cls.env_file,
                          ORQ_TEST_TIMEOUT="60")
        root = cls.root

        class Handler(http.server.CGIHTTPRequestHandler):
            def __init__(self, *a, **k):
                super().__init__(*a, directory=root, **k)

            def log_message(self, *a):
                pass

        # The server runs CGI programs as "nobody" when it can; the Wine prefix
        # belongs to this user, so they run as this user.
        http.server.nobody_uid = os.getuid
        cls.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        cls.url = "http://127.0.0.1:%d" % cls.server.server_address[1]
        cls.thread = threading.Thread(target=cls.server.serve_forever, daemon=True)
        cls.thread.start()

    @classmethod
    def tearDownClass(cls):
        cls.server.shutdown()
        cls.server.server_close()
        shutil.rmtree(cls.root, ignore_errors=True)

    def fetch(self):
        import urllib.request
        with urllib.request.urlopen(self.url + "/cgi-bin/orq.cgi", timeout=90) as r:
            return r.headers, r.read()

    def test_response_and_page(self):
        # The program's own bytes, as a CGI program writes them.
        p = run(EXE, "cgi", timeout=60)
        self.assertEqual(p.returncode, 0)
        self.assertTrue(p.stdout.startswith(HEADER + "<html><head></head><body>\r\n"), p.stdout[:120])
        self.assertTrue(p.stdout.endswith("</textarea></td></tr></table></body></html>\r\n"))

        headers, body = self.fetch()
        with open(self.env_file) as f:
            self.assertIn("GATEWAY_INTERFACE=CGI/1.1", f.read())
        self.assertEqual(headers.get_content_type(), "text/html")
        self.assertEqual(headers.get_content_charset(), "windows-1252")
        page = body.decode("cp1252")
        parser = PageParser()
        parser.feed(page)
        parser.close()
        self.assertEqual(parser.texts["p"], "\xa0" + MESSAGE)
        self.assertEqual(parser.texts["button"], ["\xa0Continuar aplica\xe7\xe3o\xa0",
                                                  "\xa0Mostrar relat\xf3rio de erros\xa0"])
        self.assertIn("visibility:hidden", parser.textarea_attrs["style"])
        self.assertIn("readonly", parser.textarea_attrs)
        # The parser keeps the line break after the start tag that a browser drops.
        area = parser.texts["textarea"]
        self.assertTrue(area.startswith("\r\n"))
        self.assertEqual(area[2:].encode("cp1252"), REPORT.encode("latin-1"), "the report byte for byte")

    def chromium(self, *args):
        exe = shutil.which("chromium")
        if not exe:
            self.fail("chromium is not installed (scripts/setup.sh installs it)")
        profile = tempfile.mkdtemp(prefix="orq-chromium-")
        self.addCleanup(shutil.rmtree, profile, True)
        cmd = [exe, "--headless", "--disable-gpu", "--no-first-run", "--user-data-dir=" + profile,
               "--window-size=800,600"]
        if os.geteuid() == 0:
            cmd.append("--no-sandbox")  # Chromium refuses to run as root with its sandbox
        p = subprocess.run(cmd + list(args), stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=120,
                           start_new_session=True)
        return p.stdout.decode("utf-8", "replace")

    def test_page_in_a_browser(self):
        os.makedirs(SCREENS, exist_ok=True)
        shot = os.path.join(SCREENS, "cgi_page.png")
        if os.path.exists(shot):
            os.remove(shot)
        self.chromium("--screenshot=" + shot, self.url + "/cgi-bin/orq.cgi")
        self.assertTrue(os.path.exists(shot), "no screenshot")
        dom = self.chromium("--virtual-time-budget=10000", "--dump-dom", self.url + "/check.html")
        import json
        import re
        m = re.search(r'<pre id="result">(.*?)</pre>', dom, re.S)
        self.assertIsNotNone(m, dom[:500])
        result = json.loads(html.unescape(m.group(1)))
        self.assertEqual(result["before"], "hidden")
        self.assertEqual(result["after"], "visible", "the show button reveals the report")
        self.assertEqual(result["button"], "hidden", "and hides itself")
        self.assertEqual(result["charset"], "windows-1252")
        # A browser keeps the text area's text without its first line break, CR LF as LF.
        self.assertEqual(result["report"], REPORT.encode("latin-1").decode("cp1252").replace("\r\n", "\n"))
        self.chromium("--screenshot=" + os.path.join(SCREENS, "cgi_page_revealed.png"),
                      "--virtual-time-budget=10000", self.url + "/check.html")


if __name__ == "__main__":
    main()
