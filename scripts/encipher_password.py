#!/usr/bin/env python3
"""Enciphers the SMTP password for the crash reporter's settings.

The password comes from an environment variable (ORQ_SMTP_PASSWORD unless
--password-env names another), never from a file or the command line. The
output is the enciphered password as a C string literal of \\x escapes, ready
for the smtpPassword setting, e.g.

    ORQ_SMTP_PASSWORD=... scripts/encipher_password.py --server smtp.example.com --account orq

or from a CMake cache variable, at configure time:

    execute_process(COMMAND ${CMAKE_COMMAND} -E env ORQ_SMTP_PASSWORD=${ORQ_SMTP_PASSWORD}
                    ${ORQ_PYTHON} scripts/encipher_password.py --server ... --account ...
                    OUTPUT_VARIABLE literal OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)

Exit code 0 with the literal on standard output; 2 with a message on
standard error when the variable is not set, the password is longer than the
setting's 75 characters or a text is not code page 1252.

The cipher is the one of dozEduva (packages/brx/dozEduva/Cipher.cpp): the
settings' password is enciphered with the account and the second number, then
with the server and the first number; the crash reporter deciphers it in the
opposite order. It keeps the password from a casual reader of the binary and
no more. Texts are code page 1252.
"""
import argparse
import os
import sys

MASK = (1 << 64) - 1
GOLDEN = 0x9E3779B97F4A7C15
# The defaults are dozEduva::SmtpServerNumber and dozEduva::SmtpAccountNumber.
SMTP_SERVER_NUMBER = 0x6F72714D61696C31
SMTP_ACCOUNT_NUMBER = 0x1D3A5C7E92B4F608
PASSWORD_CAPACITY = 75  # the setting is a string[75]


def _mix(z):
    z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & MASK
    z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & MASK
    return z ^ (z >> 31)


def _seed(key, number):
    s = _mix((number & MASK) ^ GOLDEN)
    for k in key:
        s = _mix(s ^ k)
    return _mix(s ^ len(key))


def _step(s):
    s = _mix((s + GOLDEN) & MASK)
    return s, s >> 56


def encrypt(text, key, number):
    """dozEduva::Encrypt over bytes: returns the enciphered bytes."""
    s = _seed(key, number)
    out = bytearray()
    for b in text:
        s, k = _step(s)
        c = b ^ k
        out.append(c)
        s ^= c
    return bytes(out)


def decrypt(text, key, number):
    """dozEduva::Decrypt over bytes, for checking the tool itself."""
    s = _seed(key, number)
    out = bytearray()
    for c in text:
        s, k = _step(s)
        out.append(c ^ k)
        s ^= c
    return bytes(out)


def encipher_smtp_password(password, account, server,
                           server_number=SMTP_SERVER_NUMBER, account_number=SMTP_ACCOUNT_NUMBER):
    """The stored form: deciphering with (server, first) then (account, second) gives it back."""
    return encrypt(encrypt(password, account, account_number), server, server_number)


def c_literal(data):
    return '"' + "".join("\\x%02x" % b for b in data) + '"'


def main(argv=None):
    ap = argparse.ArgumentParser(description="Encipher the SMTP password for the crash-report settings.")
    ap.add_argument("--server", required=True, help="the smtpServer setting")
    ap.add_argument("--account", required=True, help="the smtpAccount setting")
    ap.add_argument("--password-env", default="ORQ_SMTP_PASSWORD",
                    help="environment variable that holds the password (default ORQ_SMTP_PASSWORD)")
    ap.add_argument("--server-number", type=lambda v: int(v, 0), default=SMTP_SERVER_NUMBER)
    ap.add_argument("--account-number", type=lambda v: int(v, 0), default=SMTP_ACCOUNT_NUMBER)
    ap.add_argument("--format", choices=["c", "hex"], default="c",
                    help="c: a C string literal (default); hex: plain hexadecimal digits")
    args = ap.parse_args(argv)

    if args.password_env not in os.environ:
        print("encipher_password: %s is not set" % args.password_env, file=sys.stderr)
        return 2
    try:
        password = os.environ[args.password_env].encode("cp1252")
        server = args.server.encode("cp1252")
        account = args.account.encode("cp1252")
    except UnicodeEncodeError as e:
        print("encipher_password: not code page 1252: %s" % e, file=sys.stderr)
        return 2
    if len(password) > PASSWORD_CAPACITY:
        print("encipher_password: the password has %d characters, the setting holds %d"
              % (len(password), PASSWORD_CAPACITY), file=sys.stderr)
        return 2
    data = encipher_smtp_password(password, account, server, args.server_number, args.account_number)
    print(c_literal(data) if args.format == "c" else data.hex())
    return 0


if __name__ == "__main__":
    sys.exit(main())
