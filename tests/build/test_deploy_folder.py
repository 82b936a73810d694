"""The deploy folder: Orq.exe and its packages, runnable as they are."""
import os
import unittest

from orqtest import DEPLOY_DIR, PACKAGES, main, pe_imports, pe_subsystem

SYSTEM_DLLS = {"kernel32.dll", "user32.dll", "gdi32.dll", "advapi32.dll", "comdlg32.dll", "wsock32.dll",
               "msvcrt.dll", "shell32.dll", "comctl32.dll", "ole32.dll", "oleaut32.dll", "version.dll"}
OURS = {p.lower() for p in PACKAGES}


class DeployFolder(unittest.TestCase):
    def test_executable_and_every_package_are_there(self):
        for name in ["Orq.exe"] + PACKAGES:
            self.assertTrue(os.path.isfile(os.path.join(DEPLOY_DIR, name)), name)

    def test_imports_are_system_libraries_and_our_packages_only(self):
        # libgcc and libstdc++ are linked in: nothing else needs to be installed.
        for name in ["Orq.exe"] + PACKAGES:
            imports = set(pe_imports(os.path.join(DEPLOY_DIR, name)))
            self.assertFalse(imports - SYSTEM_DLLS - OURS, f"{name} imports {sorted(imports - SYSTEM_DLLS - OURS)}")

    def test_executable_is_a_window_program(self):
        self.assertEqual(pe_subsystem(os.path.join(DEPLOY_DIR, "Orq.exe")), 2)  # IMAGE_SUBSYSTEM_WINDOWS_GUI

    def test_packages_import_each_other_in_layers(self):
        expected = {
            "Orq.exe": {"_rtl.bpl", "_vcl.bpl", "_db.bpl", "_ger.bpl", "_frm.bpl", "_brx.bpl", "_lib.bpl"},
            "_vcl.bpl": {"_rtl.bpl"},
            "_db.bpl": {"_rtl.bpl", "_vcl.bpl"},
            "_lib.bpl": {"_rtl.bpl"},
            "_brx.bpl": {"_rtl.bpl"},
            "_frm.bpl": {"_rtl.bpl", "_vcl.bpl", "_db.bpl", "_brx.bpl"},
            "_ger.bpl": {"_rtl.bpl", "_vcl.bpl", "_brx.bpl"},
            "ORQ00110.bpl": {"_rtl.bpl", "_vcl.bpl", "_brx.bpl", "_frm.bpl"},
        }
        for name, needed in expected.items():
            imports = set(pe_imports(os.path.join(DEPLOY_DIR, name)))
            self.assertTrue({n.lower() for n in needed} <= imports, f"{name} imports {sorted(imports & OURS)}")
        self.assertFalse(OURS & set(pe_imports(os.path.join(DEPLOY_DIR, "_rtl.bpl"))), "_rtl.bpl is the ground")


if __name__ == "__main__":
    main()
