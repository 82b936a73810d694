"""The exception box seen from outside: boxdemo.exe shows it for a fixed
report with the settings its arguments choose; the automation helper reads
its windows, presses its buttons and sends it real key presses.

The expected geometry is worked out here from the text extents that the
helper measures in the box's font, not taken from the box."""
import os
import subprocess
import time
import unittest

from orqtest import SOURCE_DIR, Auto, Program, main, screenshot, test_bin

BOX_CLASS = "rezEzudarWndClass"
FONT = ("MS Sans Serif", -12)
REPORT_FONT = "Courier New"
MESSAGE = "Falha de teste: divis\xe3o por zero"
SHOW, CONTINUE, RESTART, CLOSE = ("Mostrar relat\xf3rio de erros", "Continuar aplica\xe7\xe3o",
                                  "Reinicar aplica\xe7\xe3o", "Fechar aplica\xe7\xe3o")
MAIL, SAVE, PRINT = "Enviar relat\xf3rio", "Salvar relat\xf3rio", "Imprimir relat\xf3rio"
SCREENS = os.path.join(SOURCE_DIR, os.environ.get("ORQ_BUILD", "build"), "screens")
BS_OWNERDRAW, BS_DEFPUSHBUTTON, SS_NOPREFIX = 0xB, 0x1, 0x80
WS_EX_TOPMOST = 0x8
WM_NULL, WM_COMMAND, WM_SYSCOMMAND, SC_CLOSE = 0, 0x111, 0x112, 0xF060
VK_TAB, VK_RETURN, VK_ESCAPE = 9, 13, 27


def winpath(path):
    return "Z:" + path.replace("/", "\\")


def colours_on_screen(rect):
    """The number of distinct colours in a rectangle [x, y, w, h] of the test display."""
    display = os.environ.get("ORQ_TEST_DISPLAY") or os.environ.get("DISPLAY")
    x, y, w, h = rect
    p = subprocess.run(["import", "-display", display, "-window", "root", "-crop", "%dx%d+%d+%d" % (w, h, x, y),
                        "+repage", "-format", "%k", "info:"], stdout=subprocess.PIPE, timeout=30)
    return int(p.stdout.decode().strip() or 0)


def fixed_report():
    """The report of boxdemo.cpp."""
    r = ("date/time         : 2026-12-18, 20:15:00, 123ms\r\n"
         "computer name     : TESTE\r\n"
         "exception class   : Exception\r\n"
         "exception message : Falha de teste: divis\xe3o por zero.\r\n"
         "\r\n"
         "main thread ($2a):\r\n")
    for i in range(40):
        r += "%08x  Orq.exe   Unidade%02d.pas  %4d  +%d Rotina%02d\r\n" % (0x401000 + i * 0x40, i, 100 + i, i % 7, i)
    return r


class BoxCase(unittest.TestCase):
    """Starts boxdemo.exe (or another program) with arguments and finds its box."""

    auto = Auto()
    _metrics = None
    _extents = {}

    def setUp(self):
        self.dir = os.path.join(os.environ.get("TMPDIR", "/tmp"), "orq-box-%d-%s" % (os.getpid(), self.id().split(".")[-1]))
        os.makedirs(self.dir, exist_ok=True)
        self.log = os.path.join(self.dir, "box.log")
        self.addCleanup(self._remove_dir)

    def _remove_dir(self):
        for name in os.listdir(self.dir):
            os.remove(os.path.join(self.dir, name))
        os.rmdir(self.dir)

    def start(self, *args, exe="boxdemo.exe", env=None):
        extra = {"ORQ_BOX_LOG": winpath(self.log)}
        extra.update(env or {})
        self.exe = test_bin(exe)
        prog = Program(self.exe, *args, env=extra, timeout=90)
        self.addCleanup(prog.stop)
        box = self.auto.wait(cls=BOX_CLASS, exe=self.exe, timeout_ms=30000)
        self.assertIsNotNone(box, "the box did not appear")
        # The window exists before it is laid out and shown: real key presses
        # sent before it has the foreground would go nowhere.
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and (self.auto.focus(box["hwnd"]) or {}).get("foreground") != box["hwnd"]:
            time.sleep(0.05)
        self.started = time.monotonic()
        return prog, box

    def notes(self):
        if not os.path.exists(self.log):
            return []
        with open(self.log, encoding="latin-1") as f:
            return [l for l in f.read().splitlines() if l]

    def children(self, box):
        """The box's descendants, with their rectangles relative to the box's client area."""
        rows = self.auto.tree(box["hwnd"])
        top = rows[0]
        for r in rows[1:]:
            parent = next((p for p in rows if p["hwnd"] == r["parent"]), top)
            r["at"] = [r["rect"][0] - parent["origin"][0], r["rect"][1] - parent["origin"][1], r["rect"][2], r["rect"][3]]
        return top, rows[1:]

    def buttons(self, box):
        _, kids = self.children(box)
        return {b["text"]: b for b in kids if b["class"].lower() == "button" and b["text"]}

    def extent(self, text):
        if text not in self._extents:
            code, rows = self.auto.call("extent", FONT[0], FONT[1], text)
            self.assertEqual(code, 0)
            self._extents[text] = rows[0]
        return self._extents[text]

    def width(self, caption):
        return self.extent(caption)["cx"] + 39 if caption else 0

    def wrapped(self, message, wrap):
        """Width and height of the message broken into lines at spaces, each
        line as many words as fit into wrap pixels. A broken line keeps the
        space it was broken at (DrawText measures it so)."""
        lines, line = [], ""
        for word in message.split(" "):
            candidate = line + " " + word if line else word
            if line and self.extent(candidate)["cx"] > wrap:
                lines.append(line + " ")
                line = word
            else:
                line = candidate
        lines.append(line)
        return max(self.extent(l)["cx"] for l in lines), len(lines) * self.extent(message)["cy"]

    def metrics(self):
        if BoxCase._metrics is None:
            BoxCase._metrics = self.auto.call("metrics")[1][0]
        return BoxCase._metrics

    def layout(self, message, mail="", save="", printc="", show=SHOW, cont=CONTINUE, restart=RESTART, close=CLOSE,
               icon=False, at_start=False):
        """The box's geometry from the text extents: window and client-relative rectangles."""
        wM, wS, wP, wSh = (self.width(c) for c in (mail, save, printc, show))
        wC, wR, wX = (self.width(c) for c in (cont, restart, close))
        wA = max(wC, wR, wX)
        n = sum(1 for c in (cont, restart, close) if c)
        column = n > 1 and any((mail, save, printc, show))
        rows = 2 if n == 1 else n
        min_width = wM + wS + wP + wSh + 14 + (wA if column else wC + wR + wX)
        reserve = (wA + 40 if column else 26) + (40 if icon else 0)
        tw, th = self.wrapped(message, max(min_width, 538) - reserve)
        W = max(min_width, reserve + tw)
        if at_start:
            W = max(W, 538)
        y0 = 31 if icon and th < 26 else th + 5
        if n == 3:
            if column:
                y0 = max(y0 - 26, 7)
            else:
                rows = 2
        want = {}
        x = 6
        for cap, w in ((mail, wM), (save, wS), (printc, wP), (show, wSh)):
            if cap:
                want[cap] = [x, y0 + 26 * (rows - 1), w - 4, 22]
                x += w
        if column:
            x = W - wA - 8
            if cont:
                want[cont] = [x, y0, wA - 4, 22]
            if restart:
                want[restart] = [x, y0 + (26 if cont else 0), wA - 4, 22]
            if close:
                want[close] = [x, y0 + 26 * (rows - 1), wA - 4, 22]
        else:
            x = W - wC - wR - wX - 8
            for cap, w in ((cont, wC), (restart, wR), (close, wX)):
                if cap:
                    want[cap] = [x, y0 + 26, w - 4, 22]
                    x += w
        b = y0 + 26 * rows + 8
        H = b + self.metrics()["cycaption"] + (403 if at_start else 0)
        text_at = [51 if icon else 11, 12 + (26 - th) // 2 if icon and th < 26 else 12, tw, th]
        W2 = max(W, 538)
        frames = [[6, b - 3, W2 - 17, 395], [5, b - 4, W2 - 17, 395]]
        return {"W": W, "H": H, "buttons": want, "text": text_at, "frames": frames, "edit": [7, 6, W2 - 30, 383],
                "collapsed": b + self.metrics()["cycaption"]}

    def check_layout(self, box, want, message, report=True):
        top, kids = self.children(box)
        m = self.metrics()
        self.assertEqual(top["rect"][2:], [want["W"], want["H"]], "window size")
        self.assertEqual(top["rect"][:2], [(m["cxscreen"] - want["W"]) // 2, (m["cyscreen"] - want["H"]) // 2],
                         "centred on the screen")
        buttons = {b["text"]: b["at"] for b in kids if b["class"].lower() == "button" and b["text"]}
        self.assertEqual(buttons, want["buttons"])
        text = [k for k in kids if k["class"].lower() == "static" and k["text"] == message]
        self.assertEqual(len(text), 1, "the message")
        self.assertEqual(text[0]["at"], want["text"], "the message's rectangle")
        frames = [k["at"] for k in kids if k["class"].lower() == "static" and not k["text"]]
        edits = [k for k in kids if k["class"].lower() == "edit"]
        if report:
            self.assertEqual(frames, want["frames"], "grey and white frames")
            self.assertEqual(len(edits), 1)
            self.assertEqual(edits[0]["at"], want["edit"])
            # A collapsed box lays its report out only when it is shown.
            expanded = top["rect"][3] != want["collapsed"]
            self.assertEqual(edits[0]["text"], fixed_report() if expanded else "",
                             "the field of an expanded box holds the report, a collapsed box's is empty")
        else:
            self.assertEqual(frames, [])
            self.assertEqual(edits, [])
        return top, kids

    def ended(self, prog, code, timeout=20):
        self.assertEqual(prog.wait(timeout), code)

    def focused(self, box):
        return self.auto.focus(box["hwnd"])["focus"]


class Layout(BoxCase):
    def test_default_box(self):
        prog, box = self.start()
        want = self.layout(MESSAGE + ".")
        top, kids = self.check_layout(box, want, MESSAGE + ".")
        self.assertEqual(top["text"], "boxdemo.exe")
        self.assertTrue(top["exstyle"] & WS_EX_TOPMOST)
        b = self.buttons(box)
        self.assertEqual({t: w["userdata"] for t, w in b.items()}, {SHOW: 3, CONTINUE: 4, RESTART: 5, CLOSE: 6})
        for t, w in b.items():
            self.assertEqual(w["style"] & 0xF, BS_OWNERDRAW, t)
        self.assertEqual(self.focused(box), b[CONTINUE]["hwnd"], "the focus button has the focus")
        os.makedirs(SCREENS, exist_ok=True)
        screenshot(os.path.join(SCREENS, "box_default.png"))
        # Showing the report: wider and taller, the action buttons moved by the change, no show button.
        self.assertTrue(self.auto.click(b[SHOW]["hwnd"]))
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and SHOW in self.buttons(box):
            time.sleep(0.1)
        top, kids = self.children(box)
        self.assertEqual(top["rect"][2:], [538, want["H"] + 403])
        moved = self.buttons(box)
        self.assertNotIn(SHOW, moved)
        for cap in (CONTINUE, RESTART, CLOSE):
            x, y, w, h = want["buttons"][cap]
            self.assertEqual(moved[cap]["at"], [x + 538 - want["W"], y, w, h], cap)
        self.assertTrue(any(k["class"].lower() == "edit" and k["visible"] for k in kids))
        self.assertIn(self.focused(box), [moved[c]["hwnd"] for c in (CONTINUE, RESTART, CLOSE)],
                      "the focus stays on a button")
        time.sleep(0.5)
        for cap in (CONTINUE, RESTART, CLOSE):
            # A face, a glyph and a caption: not the bare background of the grown box.
            self.assertGreater(colours_on_screen(moved[cap]["rect"]), 4, cap + " is painted where it moved")
        screenshot(os.path.join(SCREENS, "box_expanded.png"))
        self.assertTrue(self.auto.click(moved[CONTINUE]["hwnd"]))
        self.ended(prog, 0)
        self.assertEqual(self.notes(), ["returned"])

    def test_default_box_with_a_short_message(self):
        prog, box = self.start("short")
        want = self.layout("Erro.")
        self.check_layout(box, want, "Erro.")
        # What this Wine's fonts give: the figures of the default box.
        self.assertEqual((want["W"], want["H"]), (302, 112))

    def test_report_font_is_monospaced(self):
        # The prefix maps Courier New to Liberation Mono: the report keeps its columns.
        widths = {t: self.auto.call("extent", REPORT_FONT, -11, t)[1][0]["cx"] for t in ("iiiiiiii", "MMMMMMMM", "........")}
        self.assertEqual(len(set(widths.values())), 1, widths)

    def test_column_layout(self):
        prog, box = self.start("column")
        want = self.layout(MESSAGE + ".", mail=MAIL, save=SAVE, printc=PRINT)
        self.check_layout(box, want, MESSAGE + ".")
        self.assertEqual({t: w["userdata"] for t, w in self.buttons(box).items()},
                         {MAIL: 0, SAVE: 1, PRINT: 2, SHOW: 3, CONTINUE: 4, RESTART: 5, CLOSE: 6})

    def test_long_message_wraps_beside_the_action_column(self):
        message = ("Uma mensagem longa que n\xe3o cabe numa linha s\xf3 da caixa de erro e por isso tem de "
                   "ser quebrada em v\xe1rias linhas pela medida do texto.")
        prog, box = self.start("column", "longmsg")
        want = self.layout(message, mail=MAIL, save=SAVE, printc=PRINT)
        self.assertGreater(want["text"][3], self.extent(message)["cy"], "more than one line")
        self.check_layout(box, want, message)

    def test_row_layout(self):
        prog, box = self.start("row")
        want = self.layout("Erro.", show="", cont="", restart="")
        self.check_layout(box, want, "Erro.", report=False)
        # Only as wide as the button needs, not 538.
        self.assertLess(want["W"], 538)

    def test_big_icon(self):
        prog, box = self.start(exe="boxdemo_icon.exe")
        want = self.layout(MESSAGE + ".", icon=True)
        top, kids = self.check_layout(box, want, MESSAGE + ".")
        icon = [k for k in kids if k["class"].lower() == "button" and not k["text"]]
        self.assertEqual(len(icon), 1)
        self.assertEqual(icon[0]["at"], [9, 10, 32, 32])
        self.assertFalse(icon[0]["enabled"])

    def test_report_at_start(self):
        prog, box = self.start("atstart")
        want = self.layout(MESSAGE + ".", show="", at_start=True)
        self.check_layout(box, want, MESSAGE + ".")
        self.assertNotIn(SHOW, self.buttons(box))

    def test_markup_in_message_is_shown_as_it_is(self):
        prog, box = self.start("amp")
        message = "Dados & resultados <inv\xe1lidos>."
        want = self.layout(message)
        top, kids = self.check_layout(box, want, message)
        text = next(k for k in kids if k["text"] == message)
        self.assertTrue(text["style"] & SS_NOPREFIX)

    def test_thirty_character_caption(self):
        caption = "Fechar esta aplica\xe7\xe3o agora!!!"
        prog, box = self.start("caption30")
        want = self.layout(MESSAGE + ".", close=caption)
        self.check_layout(box, want, MESSAGE + ".")

    def test_hang_box_closes_when_the_main_thread_answers(self):
        prog, box = self.start("frozen")
        self.assertEqual(self.notes(), ["probe box=%d" % box["hwnd"]])
        _, kids = self.children(box)
        self.assertTrue(any(k["text"] == "The application seems to be frozen." for k in kids))
        # Other WM_NULL messages are nothing to it.
        self.assertTrue(self.auto.post(box["hwnd"], WM_NULL, 777, 0))
        self.assertTrue(self.auto.post(box["hwnd"], WM_NULL, 0, 777))
        time.sleep(0.5)
        self.assertIsNotNone(self.auto.info(box["hwnd"]))
        self.assertTrue(self.auto.post(box["hwnd"], WM_NULL, 777, 777))
        self.assertTrue(self.auto.gone(box["hwnd"]))
        self.ended(prog, 0)
        self.assertEqual(self.notes()[1:], ["returned"], "no action ran")


class Actions(BoxCase):
    def test_continue_restart_close(self):
        for cap, code, note in ((CONTINUE, 0, "returned"), (RESTART, 2, "restart"), (CLOSE, 1, "close")):
            with self.subTest(cap):
                prog, box = self.start()
                self.assertTrue(self.auto.click(self.buttons(box)[cap]["hwnd"]))
                self.ended(prog, code)
                self.assertEqual(self.notes()[-1], note)
                prog.stop()

    def test_cannot_continue(self):
        prog, box = self.start("cantcontinue")
        b = self.buttons(box)
        self.assertFalse(b[CONTINUE]["enabled"])
        self.assertEqual(b[CONTINUE]["userdata"], 7, "the cannot-continue glyph")
        self.assertEqual(self.focused(box), b[CLOSE]["hwnd"], "the focus went to close")
        # WM_CLOSE with focusButton 4 closes.
        self.assertTrue(self.auto.close(box["hwnd"]))
        self.ended(prog, 1)

    def test_wm_close_runs_the_focus_button(self):
        for args, code in (((), 0), (("focus=5",), 2), (("focus=6",), 1), (("focus=3",), 0),
                           (("focus=3", "noaction"), 1)):
            with self.subTest(args):
                prog, box = self.start(*args)
                self.assertTrue(self.auto.close(box["hwnd"]))
                self.ended(prog, code)
                prog.stop()

    def test_caption_close_is_ignored(self):
        prog, box = self.start()
        for command in (SC_CLOSE, SC_CLOSE | 2):
            self.assertTrue(self.auto.post(box["hwnd"], WM_SYSCOMMAND, command, 0))
        time.sleep(0.5)
        self.assertIsNone(prog.wait(0.1))
        self.assertIsNotNone(self.auto.info(box["hwnd"]))
        self.assertEqual(self.notes(), [])

    def test_save(self):
        saved = os.path.join(self.dir, "saved.txt")
        prog, box = self.start("save", env={"ORQ_BOX_SAVE_FILE": winpath(saved)})
        self.assertTrue(self.auto.click(self.buttons(box)[SAVE]["hwnd"]))
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and SAVE in self.buttons(box):
            time.sleep(0.1)
        self.assertNotIn(SAVE, self.buttons(box), "the save button goes after a save")
        with open(saved, "rb") as f:
            self.assertEqual(f.read().decode("latin-1"), fixed_report())
        self.assertEqual(self.notes(), ["save owner=%d automatic=0" % box["hwnd"]])
        self.assertIn(self.focused(box), [w["hwnd"] for w in self.buttons(box).values()], "a button has the focus")

    def test_failed_save_keeps_the_button_and_a_double_click_acts_once(self):
        prog, box = self.start("save", env={"ORQ_BOX_SAVE_FAIL": "1"})
        button = self.buttons(box)[SAVE]["hwnd"]
        # A double click: down, up, double-click, up.
        for msg in (0x201, 0x202, 0x203, 0x202):
            self.assertTrue(self.auto.post(button, msg, 1 if msg != 0x202 else 0, (5 << 16) | 5))
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and not self.notes():
            time.sleep(0.1)
        time.sleep(1.5)  # the press blink takes 0.4 s per press
        self.assertEqual(self.notes(), ["save owner=%d automatic=0 failed" % box["hwnd"]])
        self.assertIn(SAVE, self.buttons(box))

    def test_print_and_mail(self):
        prog, box = self.start("print", "mail")
        b = self.buttons(box)
        self.assertTrue(self.auto.click(b[PRINT]["hwnd"]))
        self.assertTrue(self.auto.click(b[MAIL]["hwnd"]))
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and len(self.notes()) < 2:
            time.sleep(0.1)
        length = len(fixed_report())
        self.assertEqual(self.notes(), ["print owner=%d length=%d" % (box["hwnd"], length),
                                        "mail owner=%d length=%d screenshot=0 silent=0" % (box["hwnd"], length)])
        self.assertEqual(set(self.buttons(box)), {MAIL, PRINT, SHOW, CONTINUE, RESTART, CLOSE}, "both stay")

    def test_copy_to_clipboard(self):
        prog, box = self.start("clipboard")
        code, rows = self.auto.call("clipboard")
        self.assertEqual(code, 0)
        self.assertEqual(rows[0]["text"], fixed_report())


def long_report(size):
    """The report of boxdemo.cpp with "reportsize=size"."""
    r, n = fixed_report(), 0
    while len(r) < size:
        r += "%08x  ORQ00110.bpl   Diagnostico.cpp  %4u  +0x%x Linha%06u\r\n" % (0x65300000 + n * 16, n % 9000, n % 16, n)
        n += 1
    return r + "fim do relat\xf3rio"


class ReportField(BoxCase):
    def test_the_field_holds_the_whole_report_and_scrolls_to_its_end(self):
        # Wine created a field with more than 32 KB of text empty and cut a
        # longer text set later to its length mod 64 KB.
        for label, size in (("8 KB", 8 * 1024), ("40 KB", 40 * 1024), ("206 KB", 206 * 1024), ("1 MB", 1 << 20)):
            with self.subTest(label):
                prog, box = self.start("reportsize=%d" % size)
                report = long_report(size)
                b = self.buttons(box)
                self.assertTrue(self.auto.click(b[SHOW]["hwnd"]))
                deadline = time.monotonic() + 10
                while time.monotonic() < deadline and SHOW in self.buttons(box):
                    time.sleep(0.1)
                _, kids = self.children(box)
                edits = [k for k in kids if k["class"].lower() == "edit"]
                self.assertEqual(len(edits), 1)
                text = edits[0]["text"]
                self.assertTrue(text == report, "the field holds %d of %d bytes" % (len(text), len(report)))
                field = self.auto.field(edits[0]["hwnd"])
                self.assertEqual(field["lines"], report.count("\n") + 1)
                self.assertGreater(field["first"], 0, "not scrolled")
                self.assertTrue(0 <= field["lasty"] < field["height"], field)
                if size == 1 << 20:
                    screenshot(os.path.join(SCREENS, "box_report_end.png"))
                self.assertTrue(self.auto.click(b[CONTINUE]["hwnd"]))
                self.ended(prog, 0)


class MessageLoop(BoxCase):
    def test_quit_message_ends_the_box_and_stays_for_the_thread(self):
        extra = {"ORQ_BOX_LOG": winpath(self.log)}
        with Program(test_bin("boxdemo.exe"), "quit", env=extra, timeout=60) as prog:
            self.assertEqual(prog.wait(30), 0)
        self.assertEqual(self.notes(), ["quit 3", "returned"])


class Keyboard(BoxCase):
    """Real key presses (SendInput) to the box, which has the foreground."""

    def press(self, *keys):
        self.assertEqual(self.auto.call("input", *keys)[0], 0)

    def test_escape_runs_the_focus_button(self):
        prog, box = self.start()
        self.press(VK_ESCAPE)
        self.ended(prog, 0)
        self.assertEqual(self.notes(), ["returned"])

    def test_tab_then_enter(self):
        prog, box = self.start()
        b = self.buttons(box)
        self.assertEqual(self.focused(box), b[CONTINUE]["hwnd"])
        self.press(VK_TAB)
        self.assertEqual(self.focused(box), b[RESTART]["hwnd"])
        self.press(VK_RETURN)
        self.ended(prog, 2)

    def test_shift_tab_wraps_to_close(self):
        prog, box = self.start()
        b = self.buttons(box)
        self.press("shift+%d" % VK_TAB, "shift+%d" % VK_TAB)
        self.assertEqual(self.focused(box), b[CLOSE]["hwnd"])
        self.press(VK_TAB)
        self.assertEqual(self.focused(box), b[SHOW]["hwnd"])
        self.press(VK_RETURN)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and SHOW in self.buttons(box):
            time.sleep(0.1)
        self.assertNotIn(SHOW, self.buttons(box), "Enter pressed the show button")
        self.press(VK_ESCAPE)
        self.ended(prog, 0)

    def test_keys_work_when_continuing_is_impossible(self):
        prog, box = self.start("cantcontinue")
        b = self.buttons(box)
        self.press(VK_TAB)
        self.assertEqual(self.focused(box), b[SHOW]["hwnd"], "Tab from close goes round to show")
        self.press("shift+%d" % VK_TAB)
        self.assertEqual(self.focused(box), b[CLOSE]["hwnd"])
        self.press(VK_RETURN)
        self.ended(prog, 1)

    def test_escape_when_continuing_is_impossible(self):
        prog, box = self.start("cantcontinue")
        self.press(VK_ESCAPE)
        self.ended(prog, 1)


class Countdown(BoxCase):
    def test_automatic_close(self):
        prog, box = self.start("autoclose", "seconds=3")
        b = self.buttons(box)
        self.assertEqual(self.focused(box), b[CLOSE]["hwnd"], "the automatic button is the focus button")
        time.sleep(1.5)
        os.makedirs(SCREENS, exist_ok=True)
        screenshot(os.path.join(SCREENS, "box_countdown.png"))
        self.ended(prog, 1, timeout=30)
        print("countdown of 3 s: the close action ran %.2f s after the box appeared" % (time.monotonic() - self.started))

    def test_automatic_continue(self):
        prog, box = self.start("autocontinue", "seconds=2")
        self.ended(prog, 0, timeout=30)
        self.assertEqual(self.notes(), ["returned"])

    def test_no_seconds_no_countdown(self):
        prog, box = self.start("autocontinue", "seconds=0")
        self.assertIsNone(prog.wait(3))
        self.assertIsNotNone(self.auto.info(box["hwnd"]))
        self.assertTrue(self.auto.close(box["hwnd"]))
        self.ended(prog, 0)

    def test_focus_change_stops_the_countdown_for_good(self):
        prog, box = self.start("autorestart", "seconds=2")
        self.assertEqual(self.auto.call("input", VK_TAB, "shift+%d" % VK_TAB)[0], 0)
        self.assertIsNone(prog.wait(4), "the countdown went on")
        self.assertEqual(self.focused(box), self.buttons(box)[RESTART]["hwnd"])
        self.assertTrue(self.auto.close(box["hwnd"]))
        self.ended(prog, 2)

    def test_plain_buttons_have_no_countdown(self):
        prog, box = self.start("plain", "autoclose", "seconds=1")
        for t, w in self.buttons(box).items():
            self.assertNotEqual(w["style"] & 0xF, BS_OWNERDRAW, t)
        self.assertIsNone(prog.wait(3))
        self.assertTrue(self.auto.close(box["hwnd"]))
        self.ended(prog, 1)


class Screens(BoxCase):
    """The box as a user sees it, caption included: in a Wine desktop of its
    own (the display has no window manager to draw captions). The pictures
    are for people to look at; the verdict is the program's ending."""

    def shoot(self, name, args, at, code, size="600x560"):
        extra = {"ORQ_BOX_LOG": winpath(self.log)}
        with Program("explorer", "/desktop=orqbox,%s" % size, test_bin("boxdemo.exe"), *args, env=extra,
                     timeout=60) as prog:
            time.sleep(at)
            os.makedirs(SCREENS, exist_ok=True)
            screenshot(os.path.join(SCREENS, name))
            self.assertEqual(prog.wait(30), 0, "the desktop ended")
        return self.notes()

    def test_screens(self):
        self.assertEqual(self.shoot("box_desktop_default.png", ["closeafter=3000"], 2, 0), ["returned"])
        os.remove(self.log)
        self.assertEqual(self.shoot("box_desktop_expanded.png", ["expand=1000", "closeafter=4000"], 3, 0),
                         ["returned"])
        os.remove(self.log)
        self.assertEqual(self.shoot("box_desktop_countdown.png", ["autoclose", "seconds=4"], 2.5, 0), ["close"])


if __name__ == "__main__":
    main()
