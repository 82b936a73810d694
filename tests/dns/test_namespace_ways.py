"""The ways of giving a program its own hosts file (dnspeers.namespace_way),
tried in chroots whose root is not a mount point, so that unshare cannot make
the namespace's mounts private: one whose /etc lies on a mount outside the
root, one whose /etc is a mount that shares with no peer, one whose /etc
mount shares with a peer; and, outside any chroot, as a user without the
right to mount (nobody), which only a user namespace of its own serves. Each
chroot is made inside a private mount namespace of its own (a tmpfs with the
chroot below its root), so none of it shows on the machine. A way that is
taken must show the bound file inside, run the command as the user that
asked, and leave the mounts outside as they were."""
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

# Inside the chroot (or as another user): the chosen way, and what /etc/hosts
# and the user id read through it.
PROBE = r'''
import json, subprocess, sys
sys.path.insert(0, sys.argv[1])
import dnspeers
way, problem = dnspeers.namespace_way()
seen = None
if way:
    path = "/tmp/" + sys.argv[2]
    with open(path, "w") as f:
        f.write("127.26.99.1 bound.orq.test\n")
    seen = subprocess.run(dnspeers.namespace_command(path, path, "sh", "-c", "cat /etc/hosts; id -u"),
                          stdout=subprocess.PIPE, timeout=30).stdout.decode()
print(json.dumps({"outer": way and way[0], "problem": problem, "seen": seen}))
'''

NOBODY = 65534

CASES = [
    # label, where (a chroot: /etc, propagation; or "user": as nobody, outside), the way expected
    # (the option that tells it; None: none), a fragment of the reason
    ("etc on a mount outside the root", ("copy", "private"), None, "lies outside this root"),
    ("etc on a mount that shares with no peer", ("bind", "private"), "unchanged", None),
    ("etc on a mount shared with a peer", ("bind", "shared"), None, "shares its mounts with peer group"),
    ("a user without the right to mount", "user", "--user", None),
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

    def probe_files(self):
        rig = tempfile.mkdtemp(prefix="orq-rig-")
        self.addCleanup(os.rmdir, rig)
        name = os.path.basename(rig) + ".hosts"
        self.addCleanup(lambda: os.path.exists("/tmp/" + name) and os.unlink("/tmp/" + name))
        return rig, name

    def result_of(self, p):
        text = p.stdout.decode(errors="replace")
        self.assertEqual(p.returncode, 0, text)
        lines = text.strip().splitlines()
        return json.loads(next(line for line in lines if line.startswith("{"))), lines

    def run_rig(self, etc, propagation):
        rig, name = self.probe_files()
        lib = os.path.join(SOURCE_DIR, "tests", "dns")
        env = dict(os.environ, PYTHONPATH=os.path.join(SOURCE_DIR, "tests", "e2e", "lib"))
        p = subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c", RIG, rig, etc, propagation,
                            SOURCE_DIR, "/usr/bin/python3", "-c", PROBE, lib, name],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env, timeout=90)
        return self.result_of(p)

    def run_as_nobody(self):
        """The probe as nobody, outside any chroot; the same mount count and
        hosts file lines as the rig prints."""
        _, name = self.probe_files()
        lib = os.path.join(SOURCE_DIR, "tests", "dns")
        env = dict(os.environ, PYTHONPATH=os.path.join(SOURCE_DIR, "tests", "e2e", "lib"), HOME="/tmp")
        before, hosts = mounts(), open("/etc/hosts", "rb").read()
        p = subprocess.run(["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups",
                            "/usr/bin/python3", "-c", PROBE, lib, name],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env, timeout=90)
        result, lines = self.result_of(p)
        lines += ["mounts %d %d" % (before, mounts())]
        if hosts == open("/etc/hosts", "rb").read():
            lines.append("hosts unchanged")
        return result, lines

    def test_ways(self):
        for label, where, way, reason in CASES:
            with self.subTest(label):
                if where == "user":
                    problem = nobody_problem()
                    if problem:
                        self.skipTest(problem)
                    result, lines = self.run_as_nobody()
                else:
                    result, lines = self.run_rig(*where)
                if way is None:
                    # unshare's own way never works in these chroots: its failure is part of every reason
                    self.assertIsNone(result["outer"], lines)
                    self.assertIn("cannot change root filesystem propagation", result["problem"])
                    self.assertIn(reason, result["problem"])
                else:
                    self.assertIsNone(result["problem"], lines)
                    self.assertEqual(result["outer"][0], "unshare")
                    self.assertIn(way, result["outer"])
                    seen = result["seen"].splitlines()
                    self.assertIn("127.26.99.1 bound.orq.test", seen)
                    # the program runs as the user that asked
                    self.assertEqual(seen[-1], str(NOBODY if where == "user" else 0))
                counts = next(line for line in lines if line.startswith("mounts ")).split()
                self.assertEqual(counts[1], counts[2], "a mount made inside showed outside: %s" % lines)
                self.assertIn("hosts unchanged", lines)


def mounts():
    with open("/proc/self/mountinfo") as f:
        return sum(1 for _ in f)


def nobody_problem():
    """Why nobody cannot have a user namespace here (None when it can)."""
    p = subprocess.run(["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups",
                        "unshare", "--user", "--map-root-user", "true"], stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT, timeout=30)
    if p.returncode != 0:
        return "no user namespace for an unprivileged user here: " + p.stdout.decode(errors="replace").strip()
    return None


if __name__ == "__main__":
    main()
