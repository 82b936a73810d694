"""Orq.exe's main window: its geometry, code label, titles and help file,
the menu and tool bar built from the menu dataset, the version block and
icon, and LoadBPL("ORQ00110") on every activation (seen through the
recording double of _brx.bpl)."""
import os
import struct

from orqtest import DEPLOY_DIR, main, screenshot
from shellcase import HELP, SCREENS, TITLE, ShellTest

WM_SYSCOMMAND, SC_KEYMENU, WM_CANCELMODE = 0x112, 0xF100, 0x1F
EXPECTED_LOAD = "LoadBPL ORQ00110 title=%s help=%s" % (TITLE, HELP)


class MainWindow(ShellTest):
    def test_window_label_titles_status_and_tool_bar(self):
        prog, form = self.start_main_window()
        self.assertEqual(form["rect"], [415, 186, 531, 341])
        self.assertTrue(form["visible"])
        label = self.child(form["hwnd"], "ORQ00000", cls="static")
        self.assertTrue(label["visible"])
        apps = self.auto.find(cls="TApplication", pid=form["pid"])
        self.assertEqual([a["text"] for a in apps], [TITLE], "the task-bar window's title")
        self.assertEqual(form["owner"], apps[0]["hwnd"])
        buttons = [w["text"] for w in self.auto.tree(form["hwnd"]) if w["class"].lower() == "button"]
        self.assertEqual(buttons, ["Painel do m\xf3dulo", "Falhas do programa"])
        status = [w["text"] for w in self.auto.tree(form["hwnd"]) if "M\xf3dulo: ORQ - Orquelia" in w["text"]]
        self.assertEqual(len(status), 1, "the status panel")
        self.assertRegex(status[0], r"Usu\xe1rio: \S+ .*\d\d/\d\d/\d{4}$")
        self.assertNotIn("Usu\xe1rio: -", status[0])
        self.assertTrue(self.auto.close(form["hwnd"]))
        self.assertEqual(prog.wait(30), 0)

    def test_framework_start_comes_before_the_title_and_help_file(self):
        prog, form = self.start_main_window()
        loads = self.copy.wait_notes(lambda n: EXPECTED_LOAD in n)
        loads = [n for n in loads if n.startswith("LoadBPL")]
        # The framework's start-up loads the module package before the main block names the application.
        self.assertTrue(loads[0].startswith("LoadBPL ORQ00110 title="), loads)
        self.assertNotEqual(loads[0], EXPECTED_LOAD)
        self.assertTrue(loads[0].endswith(" help="), loads)
        self.assertIn(EXPECTED_LOAD, loads[1:])
        self.assertTrue(self.auto.close(form["hwnd"]))
        self.assertEqual(prog.wait(30), 0)
        self.assertEqual(self.copy.notes()[-1], "final title=%s help=%s" % (TITLE, HELP))

    def test_every_activation_loads_the_module_package_again(self):
        prog, form = self.start_main_window()
        self.copy.wait_notes(lambda n: EXPECTED_LOAD in n)
        panel_button = self.child(form["hwnd"], "Painel do m\xf3dulo", cls="button")
        self.assertTrue(self.auto.click(panel_button["hwnd"]))
        panel = self.auto.wait(cls="TfrmOrq00111", pid=form["pid"])
        self.assertIsNotNone(panel, "the module panel did not open")
        for round in range(2):
            self.assertTrue(self.auto.activate(panel["hwnd"]))
            self.assertEqual(self.auto.focus(form["hwnd"])["active"], panel["hwnd"])
            before = len(self.copy.loads())
            self.assertTrue(self.auto.activate(form["hwnd"]))
            notes = self.copy.wait_notes(lambda n: len([x for x in n if x.startswith("LoadBPL")]) > before)
            loads = [n for n in notes if n.startswith("LoadBPL")]
            self.assertEqual(loads[before:], [EXPECTED_LOAD], "round %d" % round)
        self.assertTrue(self.auto.close(form["hwnd"]))
        self.assertEqual(prog.wait(30), 0)

    def test_module_panel_shows_what_the_framework_prepared(self):
        prog, form = self.start_main_window()
        self.assertTrue(self.auto.click(self.child(form["hwnd"], "Painel do m\xf3dulo", cls="button")["hwnd"]))
        panel = self.auto.wait(cls="TfrmOrq00111", text="Painel do m\xf3dulo", pid=form["pid"])
        self.assertIsNotNone(panel)
        texts = [w["text"] for w in self.auto.tree(panel["hwnd"])]
        self.assertIn("22 - ORQ - Orquelia", texts)
        self.assertIn("4.09.111", texts)   # read back from the executable's version block
        self.assertIn("Z:" + self.copy.dir.replace("/", "\\") + "\\", texts)
        self.assertTrue(self.auto.close(form["hwnd"]))
        self.assertEqual(prog.wait(30), 0)

    def test_menu_opens_from_the_menu_bar_and_its_items_open_screens(self):
        prog, form = self.start_main_window()
        self.assertTrue(self.auto.post(form["hwnd"], WM_SYSCOMMAND, SC_KEYMENU, ord("o")))
        popup = self.auto.wait(cls="#32768", pid=form["pid"])
        self.assertIsNotNone(popup, "the Orquelia menu did not open")
        screenshot(os.path.join(SCREENS, "main_window_menu.png"))
        self.assertTrue(self.auto.post(form["hwnd"], WM_CANCELMODE))
        self.assertTrue(self.auto.gone(popup["hwnd"]))
        # Diagnostico (Alt+D), then its item Falhas do programa (F).
        self.assertTrue(self.auto.post(form["hwnd"], WM_SYSCOMMAND, SC_KEYMENU, ord("d")))
        popup = self.auto.wait(cls="#32768", pid=form["pid"])
        self.assertIsNotNone(popup, "the Diagnostico menu did not open")
        self.assertTrue(self.auto.keys(popup["hwnd"], ord("F")))
        diag = self.auto.wait(cls="TfrmOrq00112", text="Diagn\xf3stico de falhas", pid=form["pid"])
        self.assertIsNotNone(diag, "the menu item did not open the diagnostics screen")
        # Ajuda (Alt+J), Sobre o Nimbo3x: the about box with the executable's version.
        self.assertTrue(self.auto.post(form["hwnd"], WM_SYSCOMMAND, SC_KEYMENU, ord("j")))
        popup = self.auto.wait(cls="#32768", pid=form["pid"])
        self.assertIsNotNone(popup, "the Ajuda menu did not open")
        self.assertTrue(self.auto.keys(popup["hwnd"], ord("S")))
        box = self.wait_box(form["pid"], "Sobre o Nimbo3x")
        self.assertEqual(self.box_text(box), "Nimbo3x\r\n\r\nVers\xe3o 4.09.111\r\nM\xf3dulo ORQ - Orquelia")
        self.press_ok(box)
        self.assertTrue(self.auto.close(form["hwnd"]))
        self.assertEqual(prog.wait(30), 0)


def version_block(data):
    """The VS_VERSIONINFO tree of a PE file's bytes: (key, value bytes, children)."""
    key = "VS_VERSION_INFO".encode("utf-16-le")
    start = data.find(key) - 6
    assert start >= 0, "no version block"

    def node(pos):
        length, value_length, kind = struct.unpack_from("<HHH", data, pos)
        end = data.find(b"\0\0", pos + 6)
        while (end - pos - 6) % 2:
            end = data.find(b"\0\0", end + 1)
        name = data[pos + 6:end].decode("utf-16-le")
        p = (end + 2 + 3) & ~3
        size = value_length * 2 if kind == 1 else value_length
        value = data[p:p + size]
        p = (p + size + 3) & ~3
        children = []
        while p < pos + length:
            child, p = node(p)
            children.append(child)
        return (name, value, children), (pos + length + 3) & ~3

    return node(start)[0]


class Resources(ShellTest):
    record = False

    def test_version_block(self):
        with open(os.path.join(DEPLOY_DIR, "Orq.exe"), "rb") as f:
            name, fixed, children = version_block(f.read())
        sig, _, fms, fls, pms, pls = struct.unpack_from("<6I", fixed)
        self.assertEqual(sig, 0xFEEF04BD)
        self.assertEqual((fms >> 16, fms & 0xFFFF, fls >> 16, fls & 0xFFFF), (4, 9, 111, 0))
        self.assertEqual((pms, pls), (fms, fls))
        parts = {c[0]: c for c in children}
        tables = parts["StringFileInfo"][2]
        self.assertEqual([t[0] for t in tables], ["041604E4"])
        strings = {s[0]: s[1].decode("utf-16-le").rstrip("\0") for s in tables[0][2]}
        for k, v in {"FileVersion": "4.09.111", "ProductVersion": "4.09.111", "CompanyName": "Brolvex",
                     "ProductName": "Nimbo3x", "FileDescription": "Nimbo3x"}.items():
            self.assertEqual(strings.get(k), v, k)
        self.assertIn("\u2122", strings["LegalCopyright"])
        self.assertIn("Brolvex", strings["LegalCopyright"])
        translation = parts["VarFileInfo"][2][0]
        self.assertEqual(translation[0], "Translation")
        self.assertEqual(struct.unpack("<HH", translation[1]), (0x0416, 1252))

    def test_icon_is_32_by_32_with_16_colours(self):
        icon = os.path.join(os.path.dirname(DEPLOY_DIR), "cmake", "generated", "resources", "Orquelia.ico")
        with open(icon, "rb") as f:
            data = f.read()
        self.assertEqual(struct.unpack_from("<HHH", data), (0, 1, 1))
        w, h, colours, _, planes, bits, size, offset = struct.unpack_from("<BBBBHHII", data, 6)
        self.assertEqual((w, h, colours, planes, bits), (32, 32, 16, 1, 4))
        self.assertEqual(offset + size, len(data))
        header = struct.unpack_from("<IiiHH", data, offset)
        self.assertEqual(header, (40, 32, 64, 1, 4))
        mask = data[offset + 40 + 64 + 32 * 16:]
        self.assertEqual(len(mask), 32 * 4)
        self.assertTrue(any(b == 0xFF for b in mask) and any(b != 0xFF for b in mask), "a picture with a transparent edge")
        with open(os.path.join(DEPLOY_DIR, "Orq.exe"), "rb") as f:
            self.assertIn(data[offset:offset + size], f.read(), "Orq.exe does not carry this icon")


if __name__ == "__main__":
    main()
