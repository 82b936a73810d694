"""The ways of giving a program its own hosts file (dnspeers.namespace_way),
tried in chroots whose root is not a mount point, so that unshare cannot make
the namespace's mounts private: one whose /etc lies on a mount outside the
root, one whose /etc is a mount that shares with no peer, one whose /etc
mount shares with a peer. Each chroot is made inside a private mount
namespace of its own (a tmpfs with the chroot below its root), so none of it
shows on the machine. A way that is taken must show the bound file inside and
leave the mounts outside as they were."""
import json
import os
import shutil
import subprocess
import tempfile
import unittest

from orqtest import SOURCE_DIR, main

# The chroot: $0 the rig's folder, $1 "copy" or "bind" for /etc, $2 "shared"
# or "private" for the rig's mounts; then the command to run inside. Prints
# the outer mount table's line count before and after, around the command's
# output.
RIG = r'''
set -e
t="$0"; etc="$1"; propagation="$2"; src="$3"; shift 3
mount -t tmpfs orqrig "$t"
[ "$propagation" = shared ] && mount --make-shared "$t"
r="$t/root"
mkdir -p "$r/usr" "$r/tmp" "$r/dev" "$r/proc" "$r/etc" "$r$src"
for l in bin lib sbin lib32 lib64 libx32; do [ -L "/$l" ] && ln -s "usr/$l" "$r/$l"; done
mount --bind /usr "$r/usr"
mount --bind /tmp "$r/tmp"
mount --bind "$src" "$r$src"
mount --rbind /dev "$r/dev"
mount -t proc proc "$r/proc"
if [ "$etc" = copy ]; then cp -a /etc/. "$r/etc/"; else mount --bind /etc "$r/etc"; fi
[ "$propagation" = shared ] && mount --make-shared "$r/etc"
before=$(wc -l </proc/self/mountinfo)
hosts_before=$(md5sum <"$r/etc/hosts")
chroot "$r" "$@"
echo "mounts $before $(wc -l </proc/self/mountinfo)"
[ "$hosts_before" = "$(md5sum <"$r/etc/hosts")" ] && echo "hosts unchanged"
'''

# Inside the chroot: the chosen way, and what /etc/hosts reads through it.
PROBE = r'''
import json, subprocess, sys
sys.path.insert(0, sys.argv[1])
import dnspeers
prefix, problem = dnspeers.namespace_way()
seen = None
if prefix:
    with open("/tmp/" + sys.argv[2], "w") as f:
        f.write("127.26.99.1 bound.orq.test\n")
    seen = subprocess.run(prefix + ["sh", "-c", dnspeers._NAMESPACE_CMD, "/tmp/" + sys.argv[2], "/tmp/" + sys.argv[2],
                                    "cat", "/etc/hosts"], stdout=subprocess.PIPE, timeout=30).stdout.decode()
print(json.dumps({"prefix": prefix, "problem": problem, "seen": seen}))
'''

CASES = [
    # label, /etc, propagation, the way expected (None: none), a fragment of the reason
    ("etc on a mount outside the root", "copy", "private", None, "lies outside this root"),
    ("etc on a mount that shares with no peer", "bind", "private", "unchanged", None),
    ("etc on a mount shared with a peer", "bind", "shared", None, "shares its mounts with peer group"),
]


def rig_problem():
    if os.geteuid() != 0:
        return "making a chroot needs root"
    for tool in ("unshare", "chroot", "mount"):
        if not shutil.which(tool):
            return tool + " is not installed"
    p = subprocess.run(["unshare", "--mount", "--propagation", "private", "true"], stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT, timeout=30)
    if p.returncode != 0:
        return "no private mount namespace for the chroot: " + p.stdout.decode(errors="replace").strip()
    return None


class NamespaceWays(unittest.TestCase):
    def setUp(self):
        problem = rig_problem()
        if problem:
            self.skipTest(problem)

    def run_rig(self, etc, propagation):
        rig = tempfile.mkdtemp(prefix="orq-rig-")
        self.addCleanup(os.rmdir, rig)
        name = os.path.basename(rig) + ".hosts"
        self.addCleanup(lambda: os.path.exists("/tmp/" + name) and os.unlink("/tmp/" + name))
        lib = os.path.join(SOURCE_DIR, "tests", "dns")
        env = dict(os.environ, PYTHONPATH=os.path.join(SOURCE_DIR, "tests", "e2e", "lib"))
        p = subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c", RIG, rig, etc, propagation,
                            SOURCE_DIR, "/usr/bin/python3", "-c", PROBE, lib, name],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env, timeout=90)
        text = p.stdout.decode(errors="replace")
        self.assertEqual(p.returncode, 0, text)
        lines = text.strip().splitlines()
        result = json.loads(next(line for line in lines if line.startswith("{")))
        return result, lines

    def test_ways(self):
        for label, etc, propagation, way, reason in CASES:
            with self.subTest(label):
                result, lines = self.run_rig(etc, propagation)
                # unshare's own way never works in these chroots: its failure is part of every reason
                if way is None:
                    self.assertIsNone(result["prefix"], lines)
                    self.assertIn("cannot change root filesystem propagation", result["problem"])
                    self.assertIn(reason, result["problem"])
                else:
                    self.assertIsNone(result["problem"], lines)
                    self.assertEqual(result["prefix"][:2], ["unshare", "--mount"])
                    self.assertIn("--propagation", result["prefix"])
                    self.assertEqual(result["prefix"][result["prefix"].index("--propagation") + 1], way)
                    self.assertIn("bound.orq.test", result["seen"])
                counts = next(line for line in lines if line.startswith("mounts ")).split()
                self.assertEqual(counts[1], counts[2], "a mount made inside showed outside: %s" % lines)
                self.assertIn("hosts unchanged", lines)


if __name__ == "__main__":
    main()
