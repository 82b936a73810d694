"""DNS peers on loopback for the mail-exchanger lookup tests, and the run of
dns_probe.exe with the test's own host names.

- Zone servers: dnslib's DNSServer with one resolver per role (root, top-level
  domain, the domain), each answering from a function of the request.
- RawPeer: plain UDP sockets on port 53 of some addresses that send whatever
  bytes a test wants (forged, malformed, late), from wherever it wants.
- run_with_hosts, run_probe: a Windows program (dns_probe.exe) under Wine in a private mount namespace
  (namespace_way says how it is made here, or why it cannot be) whose
  /etc/hosts maps the test's server names to its loopback addresses, and
  whose /etc/resolv.conf names a loopback address where nothing answers, so
  no name ever leaves the machine. The persistent wineserver stays outside.

Every address is 127.x.y.z; each test takes its own 127.26.N.0/24 block.
"""
import os
import select
import socket
import subprocess
import sys
import tempfile
import threading
import unittest
import time

from dnslib import CLASS, MX, NS, QTYPE, RR, SOA, A, DNSHeader, DNSRecord
from dnslib.server import BaseResolver, DNSLogger, DNSServer

from orqtest import WINE_RUN, test_bin, wine_env

ROOTS = ("a.root-servers.net", "m.root-servers.net")


def block(n):
    """The address prefix of a test's own block."""
    return "127.26.%d." % n


class QueryLog:
    """Every query any peer of a test received: role, server address, name,
    type, RD bit, ID, in arrival order."""

    def __init__(self):
        self.entries = []
        self.lock = threading.Lock()

    def add(self, role, server, record):
        with self.lock:
            self.entries.append({"role": role, "server": server, "qname": str(record.q.qname).rstrip("."),
                                 "qtype": QTYPE[record.q.qtype], "rd": record.header.rd, "id": record.header.id,
                                 "at": time.monotonic()})

    def queries(self):
        """One row per distinct query (ID) in order of first arrival: (roles, name, type), where roles
        is the set of roles it was sent to."""
        rows, by_id = [], {}
        with self.lock:
            for e in self.entries:
                if e["id"] not in by_id:
                    by_id[e["id"]] = {"roles": set(), "qname": e["qname"], "qtype": e["qtype"], "servers": set()}
                    rows.append(by_id[e["id"]])
                by_id[e["id"]]["roles"].add(e["role"])
                by_id[e["id"]]["servers"].add(e["server"])
        return rows

    def text(self):
        with self.lock:
            t0 = self.entries[0]["at"] if self.entries else 0
            return "\n".join("%7.3f s  %-8s %-12s %-5s %-24s RD=%d ID=%04x" % (
                e["at"] - t0, e["role"], e["server"], e["qtype"], e["qname"], e["rd"], e["id"]) for e in self.entries)


# ---- Replies ----------------------------------------------------------------

def reply_to(request, aa=True, rcode=0):
    return request.reply(ra=0, aa=int(aa)) if rcode == 0 else _with_rcode(request, aa, rcode)


def _with_rcode(request, aa, rcode):
    r = request.reply(ra=0, aa=int(aa))
    r.header.rcode = rcode
    return r


def referral(request, zone, servers, glue=None):
    """A referral of zone to servers (names), with glue addresses when given."""
    r = reply_to(request, aa=False)
    for n in servers:
        r.add_auth(RR(zone, QTYPE.NS, rdata=NS(n), ttl=3600))
    for n, ip in (glue or {}).items():
        r.add_ar(RR(n, QTYPE.A, rdata=A(ip), ttl=3600))
    return r


def soa_only(request, zone, rcode=0):
    r = reply_to(request, rcode=rcode)
    r.add_auth(RR(zone, QTYPE.SOA, rdata=SOA("ns1." + zone, "hostmaster." + zone, (1, 3600, 600, 86400, 300))))
    return r


def ns_answer(request, zone, servers):
    r = reply_to(request)
    for n in servers:
        r.add_answer(RR(zone, QTYPE.NS, rdata=NS(n), ttl=3600))
    return r


def mx_answer(request, name, exchangers):
    """exchangers: (preference, host) in the order they go into the reply."""
    r = reply_to(request)
    for pref, host in exchangers:
        r.add_answer(RR(name, QTYPE.MX, rdata=MX(host, pref), ttl=3600))
    return r


def qname_of(request):
    return str(request.q.qname).rstrip(".").lower()


# ---- Zone servers (dnslib) ------------------------------------------------

class _RoleResolver(BaseResolver):
    def __init__(self, role, address, answer, log):
        self.role, self.address, self.answer, self.log = role, address, answer, log

    def resolve(self, request, handler):
        self.log.add(self.role, self.address, request)
        return self.answer(request)


class ZoneServers:
    """dnslib servers: for each (role, addresses, answer(request) -> DNSRecord)
    one DNSServer per address, port 53."""

    def __init__(self, log, roles):
        self.servers = []
        quiet = DNSLogger(log="-recv,-send,-request,-reply,-truncated,-error,-data", logf=lambda *a: None)
        try:
            for role, addresses, answer in roles:
                for a in addresses:
                    s = DNSServer(_RoleResolver(role, a, answer, log), address=a, port=53, logger=quiet)
                    s.start_thread()
                    self.servers.append(s)
        except Exception:
            self.stop()
            raise

    def stop(self):
        for s in self.servers:
            s.stop()
            s.server.server_close()
        self.servers = []


# ---- Raw peer -------------------------------------------------------------

class RawPeer:
    """UDP sockets on (address, port) pairs. on_query(peer, address, data, client)
    is called in the peer's thread for each datagram that parses as a query;
    peer.send(from_address, data, client, port=53) sends from any of its sockets."""

    def __init__(self, log, role, addresses, on_query, extra=()):
        self.log, self.role, self.on_query = log, role, on_query
        self.sockets = {}
        self.timers = []
        self.stopping = threading.Event()
        try:
            for a in list(addresses) + list(extra):
                addr, port = a if isinstance(a, tuple) else (a, 53)
                s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                s.bind((addr, port))
                self.sockets[(addr, port)] = s
        except Exception:
            self.stop()
            raise
        self.listening = [self.sockets[(a, 53)] for a in addresses]
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while not self.stopping.is_set():
            ready, _, _ = select.select(self.listening, [], [], 0.1)
            for s in ready:
                try:
                    data, client = s.recvfrom(4096)
                except OSError:
                    continue
                try:
                    record = DNSRecord.parse(data)
                except Exception:
                    continue
                address = s.getsockname()[0]
                self.log.add(self.role, address, record)
                self.on_query(self, address, record, client)

    def send(self, from_address, data, client, port=53):
        self.sockets[(from_address, port)].sendto(data, client)

    def send_later(self, seconds, from_address, data, client):
        t = threading.Timer(seconds, lambda: self.stopping.is_set() or self.send(from_address, data, client))
        t.daemon = True
        self.timers.append(t)
        t.start()

    def stop(self):
        self.stopping.set()
        for t in self.timers:
            t.cancel()
        if getattr(self, "thread", None):
            self.thread.join(timeout=5)
        for s in self.sockets.values():
            s.close()
        self.sockets = {}


# ---- The probe in its own namespace ---------------------------------------

_NAMESPACE_CMD = 'mount --bind "$0" /etc/hosts && mount --bind "$1" /etc/resolv.conf && shift && exec "$@"'
_BOUND = ("/etc/hosts", "/etc/resolv.conf")


def _mount_of(path):
    """(mount id, optional fields) of the mount that holds path (after its
    links), from this process's mount table; (id, None) when that mount is
    not in the table (it lies outside this process's root, as a chroot's
    outer file system does)."""
    fd = os.open(path, os.O_RDONLY)
    try:
        with open("/proc/self/fdinfo/%d" % fd) as f:
            mnt_id = next(line.split()[1] for line in f if line.startswith("mnt_id:"))
    finally:
        os.close(fd)
    with open("/proc/self/mountinfo") as f:
        for line in f:
            fields = line.split()
            if fields[0] == mnt_id:
                return mnt_id, fields[6:fields.index("-")]
    return mnt_id, None


def _unshared_problem():
    """Why a bind mount over the bound files, made in a new mount namespace
    that keeps the mounts' propagation, could show outside it (None when it
    cannot: every mount holding them is in the table and shares with no peer)."""
    for path in _BOUND:
        mnt_id, optional = _mount_of(path)
        if optional is None:
            return "the mount holding %s (id %s) lies outside this root" % (path, mnt_id)
        shared = [o for o in optional if o.startswith("shared:")]
        if shared:
            return "the mount holding %s shares its mounts with peer group %s" % (path, shared[0][7:])
    return None


def _try(way):
    """Binds a hosts file over both files in the namespace the way makes;
    None when that worked, or what went wrong."""
    outer, inner = way
    with tempfile.NamedTemporaryFile("w", suffix=".hosts") as f:
        f.write("127.0.0.1 localhost\n")
        f.flush()
        try:
            p = subprocess.run(outer + ["sh", "-c", _NAMESPACE_CMD, f.name, f.name] + inner + ["true"],
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=30)
        except (OSError, subprocess.TimeoutExpired) as e:
            return "%s: %s" % (" ".join(outer), e)
    if p.returncode != 0:
        return "%s: %s" % (" ".join(outer), p.stdout.decode(errors="replace").strip().replace("\n", "; "))
    return None


_WAY = None


def namespace_way():
    """How a program gets a private /etc/hosts and /etc/resolv.conf here:
    ((outer, inner), None), or (None, why none of the ways works). A
    program runs as outer + ["sh", "-c", _NAMESPACE_CMD, hosts, resolv] +
    inner + its command line (see namespace_command). Asked once per process.

    First a mount namespace whose mounts are all made private (unshare's
    default; needs root). Where the root is not a mount point (a chroot), its
    propagation cannot change: then a namespace that keeps the propagation as
    it is, but only where the mounts holding both files share with no one, so
    that a bind mount there stays inside the namespace. Last, for a user
    without that right, a user namespace of its own that owns the mount
    namespace: mounts made there never reach the machine's (its copies of
    shared mounts are slaves), and an inner user namespace runs the program
    as the user it was, so that Wine finds its prefix and its server. Nothing
    of the machine's own files or mounts is touched by any of them."""
    global _WAY
    if _WAY is None:
        _WAY = _choose_way()
    return _WAY


def namespace_command(hosts_path, resolv_path, *command):
    """The command line that runs command with the two files bound over
    /etc/hosts and /etc/resolv.conf; raises AssertionError where no way works."""
    way, problem = namespace_way()
    if problem:
        raise AssertionError("no private mount namespace for the hosts file: " + problem)
    outer, inner = way
    return outer + ["sh", "-c", _NAMESPACE_CMD, hosts_path, resolv_path] + inner + list(command)


def _choose_way():
    for path in _BOUND:
        if not os.path.exists(path):
            return None, "%s does not exist to bind over" % path
    private = (["unshare", "--mount", "--propagation", "private"], [])
    first = _try(private)
    if first is None:
        return private, None
    if "cannot change root filesystem propagation" in first:
        first += " (the root is not a mount point, as in a chroot)"
    problems = [first]
    unsafe = _unshared_problem()
    if unsafe:
        problems.append("a namespace with unchanged propagation is not safe here: " + unsafe)
    else:
        unchanged = (["unshare", "--mount", "--propagation", "unchanged"], [])
        second = _try(unchanged)
        if second is None:
            return unchanged, None
        problems.append(second)
    own = (["unshare", "--user", "--map-root-user", "--mount", "--propagation", "unchanged"],
           ["unshare", "--user", "--map-user=%d" % os.geteuid(), "--map-group=%d" % os.getegid()])
    third = _try(own)
    if third is None:
        return own, None
    problems.append(third)
    return None, "; ".join(problems)


def namespace_problem():
    """Why no private hosts file can be had here (None when it can)."""
    return namespace_way()[1]


def run_with_hosts(hosts, dead_resolver, exe, *args, timeout=120, env=None, cwd=None):
    """Runs a Windows program to its end with hosts ({name: address}) as the
    system's hosts file and dead_resolver as its only name server, in a
    private mount namespace; env: variables to add, cwd: its working folder.
    Returns (exit code, stdout, stderr)."""
    with tempfile.TemporaryDirectory(prefix="orq-dns-") as d:
        hosts_path = os.path.join(d, "hosts")
        with open(hosts_path, "w") as f:
            f.write("127.0.0.1 localhost\n")
            for name, address in hosts.items():
                f.write("%s %s\n" % (address, name))
        resolv_path = os.path.join(d, "resolv.conf")
        with open(resolv_path, "w") as f:
            f.write("nameserver %s\noptions timeout:1 attempts:1\n" % dead_resolver)
        # Output to files, as orqtest.run explains.
        with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
            cmd = namespace_command(hosts_path, resolv_path, WINE_RUN, exe, *args)
            p = subprocess.run(cmd, env=wine_env(env, timeout), cwd=cwd, stdout=out, stderr=err,
                               timeout=timeout + 15)
            out.seek(0)
            err.seek(0)
            return p.returncode, out.read().decode("latin-1"), err.read().decode("latin-1")


def run_probe(hosts, addresses, dead_resolver, timeout=120):
    """dns_probe.exe for the addresses (see run_with_hosts); returns
    [(address, exchanger, milliseconds)]."""
    code, text, errors = run_with_hosts(hosts, dead_resolver, test_bin("dns_probe.exe"), *addresses,
                                        timeout=timeout)
    if code != 0:
        raise AssertionError("dns_probe.exe ended with %d: %s %s" % (code, text, errors))
    rows = []
    for line in text.splitlines():
        parts = line.rstrip("\r").split("\t")
        if len(parts) == 3:
            rows.append((parts[0], parts[1], int(parts[2])))
    return rows


class PeerCase(unittest.TestCase):
    """A test with DNS peers in its own 127.26.BLOCK.0/24 block, skipped where
    no private mount namespace can be made; the peers stop with the test."""
    BLOCK = None
    PROBE_TIMEOUT = 120

    def setUp(self):
        problem = namespace_problem()
        if problem:
            self.skipTest("no private mount namespace for the test's hosts file: " + problem)
        self.p = block(self.BLOCK)
        self.log = QueryLog()
        self.peers = []
        # A cleanup, not tearDown: it also runs when a later peer of setUp fails.
        self.addCleanup(self._stop_peers)

    def _stop_peers(self):
        for p in reversed(self.peers):
            p.stop()

    def ip(self, n):
        return self.p + str(n)

    def probe(self, hosts, *addresses):
        rows = run_probe(hosts, addresses, dead_resolver=self.ip(254), timeout=self.PROBE_TIMEOUT)
        if os.environ.get("ORQ_DNS_LOG") == "1":
            sys.stderr.write("\n%s query log:\n%s\n%s\n" % (self.id(), self.log.text(), rows))
        self.assertEqual([r[0] for r in rows], list(addresses))
        return rows
