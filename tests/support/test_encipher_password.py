"""The build's password tool: what it prints deciphers back, and it refuses
what the setting cannot hold. (Deciphering on the Windows side is tested by
support_dozEduva with texts this tool enciphered.)"""
import importlib.util
import os
import subprocess
import sys
import unittest

from orqtest import main

SOURCE_DIR = os.environ.get("ORQ_SOURCE_DIR", os.path.abspath(os.path.join(os.path.dirname(__file__), "../..")))
TOOL = os.path.join(SOURCE_DIR, "scripts/encipher_password.py")

spec = importlib.util.spec_from_file_location("encipher_password", TOOL)
tool = importlib.util.module_from_spec(spec)
spec.loader.exec_module(tool)


def run_tool(password, *args):
    env = {k: v for k, v in os.environ.items() if k != "ORQ_SMTP_PASSWORD"}
    if password is not None:
        env["ORQ_SMTP_PASSWORD"] = password
    return subprocess.run([sys.executable, TOOL, *args], env=env, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, text=True, timeout=30)


def parse_literal(text):
    assert text.startswith('"') and text.endswith('"'), text
    return bytes.fromhex(text[1:-1].replace("\\x", ""))


class CommandLine(unittest.TestCase):
    def decipher(self, data, server, account):
        return tool.decrypt(tool.decrypt(data, server, tool.SMTP_SERVER_NUMBER), account, tool.SMTP_ACCOUNT_NUMBER)

    def test_the_printed_literal_deciphers_to_the_password(self):
        cases = [("s3cr\xe9t \u20ac", "smtp.example.com", "orquelia"), ("x" * 75, "", ""), ("", "a", "b")]
        for password, server, account in cases:
            p = run_tool(password, "--server", server, "--account", account)
            self.assertEqual(p.returncode, 0, p.stderr)
            data = parse_literal(p.stdout.strip())
            self.assertEqual(len(data), len(password.encode("cp1252")))
            self.assertEqual(self.decipher(data, server.encode("cp1252"), account.encode("cp1252")),
                             password.encode("cp1252"))
            if password:
                self.assertNotIn(password.encode("cp1252"), data)

    def test_hex_format_and_other_numbers(self):
        p = run_tool("senha", "--server", "s", "--account", "a", "--format", "hex",
                     "--server-number", "7", "--account-number", "0x10")
        self.assertEqual(p.returncode, 0, p.stderr)
        data = bytes.fromhex(p.stdout.strip())
        self.assertEqual(tool.decrypt(tool.decrypt(data, b"s", 7), b"a", 16), b"senha")

    def test_refusals(self):
        for label, password, args in [
                ("no password in the environment", None, []),
                ("longer than the setting", "x" * 76, []),
                ("not code page 1252", "\u4e2d", []),
                ("account not code page 1252", "p", ["--account", "\u4e2d"]),
        ]:
            full = ["--server", "s", "--account", "a"] + args
            p = run_tool(password, *full)
            self.assertEqual(p.returncode, 2, label)
            self.assertEqual(p.stdout, "", label)
            self.assertIn("encipher_password:", p.stderr, label)


class Cipher(unittest.TestCase):
    def test_round_trip_for_every_byte_and_key_length(self):
        text = bytes(range(256))
        for key_len in range(0, 70, 3):
            key = bytes((i * 7 + 3) & 0xFF for i in range(key_len))
            for number in (0, (1 << 64) - 1, tool.SMTP_ACCOUNT_NUMBER):
                c = tool.encrypt(text, key, number)
                self.assertEqual(len(c), len(text))
                self.assertNotEqual(c, text)
                self.assertEqual(tool.decrypt(c, key, number), text)


if __name__ == "__main__":
    main()
