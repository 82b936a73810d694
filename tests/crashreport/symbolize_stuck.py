#!/usr/bin/env python3
"""Names the frames of a stuck lock stress cycle: reads the stress test's (or
its benchmark's) output and adds, to each frame line in the test program,
the routine, file and line that the cross addr2line finds for it.
    symbolize_stuck.py PROGRAM.exe < output"""
import re
import subprocess
import sys


def main():
    exe = sys.argv[1]
    lines = sys.stdin.read().splitlines()
    frame = re.compile(r"^(?:\d+: )?\s+([0-9a-f]{8}) test program\+")
    addresses = [frame.match(l).group(1) for l in lines if frame.match(l)]
    names = {}
    if addresses:
        out = subprocess.run(["i686-w64-mingw32-addr2line", "-f", "-C", "-e", exe] + ["0x" + a for a in addresses],
                             capture_output=True, text=True, check=True).stdout.splitlines()
        for i, a in enumerate(addresses):
            names[a] = "%s (%s)" % (out[2 * i], out[2 * i + 1].rsplit("/", 1)[-1])
    for l in lines:
        m = frame.match(l)
        print(l + ("  " + names[m.group(1)] if m else ""))


if __name__ == "__main__":
    main()
