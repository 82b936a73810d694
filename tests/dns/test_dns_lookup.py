"""FindMailServer end to end under Wine against DNS servers on loopback: the
referral chain from the root servers down, forged replies that must be
ignored and malformed replies that must count as replies without records.
dns_probe.exe prints what the lookup found; the peers' logs show the queries.
"""
import os
import sys
import unittest

from dnslib import QTYPE, DNSHeader, DNSQuestion, DNSRecord

from dnspeers import (PeerCase, ROOTS, QueryLog, RawPeer, ZoneServers, block, mx_answer, namespace_problem, ns_answer,
                      qname_of, referral, reply_to, run_probe, soa_only)
from orqtest import main

PROBLEM = namespace_problem()
VERBOSE = os.environ.get("ORQ_DNS_LOG") == "1"



def under(name, zone):
    return name == zone or name.endswith("." + zone)


class LookupCase(PeerCase):
    pass


class ReferralChain(LookupCase):
    """Root servers refer to the .com servers, those to x.com's, which answer
    NS and MX (preferences 20 and 10, in that order)."""
    BLOCK = 10

    def setUp(self):
        super().setUp()
        if PROBLEM:
            return
        ip = self.ip
        self.hosts = {ROOTS[0]: ip(1), ROOTS[1]: ip(2), "a.gtld-servers.net": ip(11), "b.gtld-servers.net": ip(12),
                      "ns1.x.com": ip(21), "ns2.x.com": ip(22)}
        tld = ["a.gtld-servers.net", "b.gtld-servers.net"]
        ns = ["ns1.x.com", "ns2.x.com"]

        def root(request):
            if under(qname_of(request), "com"):
                return referral(request, "com", tld, {"a.gtld-servers.net": ip(11)})
            return soa_only(request, "", rcode=3)

        def com(request):
            if under(qname_of(request), "x.com"):
                return referral(request, "x.com", ns, {"ns1.x.com": ip(21), "ns2.x.com": ip(22)})
            return soa_only(request, "com", rcode=3)

        def x_com(request):
            name, qtype = qname_of(request), request.q.qtype
            if name == "x.com" and qtype == QTYPE.NS:
                return ns_answer(request, "x.com", ns)
            if name == "x.com" and qtype == QTYPE.MX:
                return mx_answer(request, "x.com", [(20, "mx2.x.com"), (10, "mx1.x.com")])
            if name == "dept.x.com" and qtype == QTYPE.MX:
                return mx_answer(request, "dept.x.com", [(5, "mxd.x.com")])
            if under(name, "x.com"):
                return soa_only(request, "x.com")  # the name is in x.com's own zone, no NS of its own
            return reply_to(request, rcode=5)

        self.peers.append(ZoneServers(self.log, [("root", [ip(1), ip(2)], root), ("tld", [ip(11), ip(12)], com),
                                                 ("domain", [ip(21), ip(22)], x_com)]))

    def test_chain_from_the_roots_to_the_lowest_preference(self):
        rows = self.probe(self.hosts, "ana@x.com", "Ana Silva <ana@X.com>")
        self.assertEqual(rows[0][1], "mx1.x.com")  # preference 10, the second record
        self.assertEqual(rows[1][1], "mx1.x.com")
        queries = self.log.queries()
        order = [(q["roles"], q["qname"].lower(), q["qtype"]) for q in queries]
        one = [({"root"}, "x.com", "NS"), ({"tld"}, "x.com", "NS"), ({"domain"}, "x.com", "NS"),
               ({"domain"}, "x.com", "MX")]
        self.assertEqual(order, one + one)
        # Recursion is never asked for; every query has its own ID and goes
        # to each server of its list once.
        self.assertTrue(all(e["rd"] == 0 for e in self.log.entries))
        ids = [e["id"] for e in self.log.entries]
        self.assertEqual(len(set(ids)), len(queries))
        self.assertEqual(len(ids), 2 * len(queries))
        # The display name's letter case reaches the query as written.
        self.assertEqual(queries[4]["qname"], "X.com")

    def test_four_labels_ns_under_three_mx_full_then_base(self):
        # dept.x.com has no NS of its own: x.com's servers answer with only an
        # SOA, so they are the servers asked for the MX records.
        rows = self.probe(self.hosts, "ana@mail.dept.x.com")
        self.assertEqual(rows[0][1], "mxd.x.com")
        order = [(q["roles"], q["qname"], q["qtype"]) for q in self.log.queries()]
        self.assertEqual(order, [({"root"}, "dept.x.com", "NS"), ({"tld"}, "dept.x.com", "NS"),
                                 ({"domain"}, "dept.x.com", "NS"), ({"domain"}, "mail.dept.x.com", "MX"),
                                 ({"domain"}, "dept.x.com", "MX")])

    def test_one_root_server_down(self):
        # Nothing listens at the first root's address; the second answers.
        hosts = dict(self.hosts)
        hosts[ROOTS[0]] = self.ip(3)
        rows = self.probe(hosts, "ana@x.com")
        self.assertEqual(rows[0][1], "mx1.x.com")

    def test_no_domain_no_query(self):
        rows = self.probe(self.hosts, "ana@", "")
        self.assertEqual([r[1] for r in rows], ["", ""])
        self.assertEqual(self.log.entries, [])


class ForgedReplies(LookupCase):
    """Before the root server's genuine referral, replies that name a rogue
    server arrive: another ID, another sender, another port, no reply flag,
    another question. The rogue server must never be asked."""
    BLOCK = 11

    def setUp(self):
        super().setUp()
        if PROBLEM:
            return
        ip = self.ip
        root, other, rogue = ip(1), ip(98), ip(99)
        # Both root names lead to one address: the query goes there once.
        self.hosts = {ROOTS[0]: root, ROOTS[1]: root, "a.gtld-servers.net": ip(11), "ns1.x.com": ip(21),
                      "ns.rogue.net": rogue}

        def forge(peer, address, request, client):
            evil = referral(request, "com", ["ns.rogue.net"], {"ns.rogue.net": rogue})
            genuine = referral(request, "com", ["a.gtld-servers.net"])
            wrong_id = evil.pack()
            wrong_id = bytes([wrong_id[0] ^ 0x5A, wrong_id[1]]) + wrong_id[2:]
            peer.send(root, wrong_id, client)
            peer.send(other, evil.pack(), client)            # from another address
            peer.send(root, evil.pack(), client, port=5353)  # from another port
            no_qr = bytearray(evil.pack())
            no_qr[2] &= 0x7F
            peer.send(root, bytes(no_qr), client)
            # (a reply shares its request's question object: build a new one)
            other_question = DNSRecord(DNSHeader(id=request.header.id, qr=1, rd=0),
                                       q=DNSQuestion("rogue.com", QTYPE.NS))
            other_question.add_auth(evil.auth[0])
            peer.send(root, other_question.pack(), client)
            peer.send(root, genuine.pack(), client)

        self.rogue_log = QueryLog()
        self.peers.append(RawPeer(self.log, "root", [root], forge, extra=[other, (root, 5353)]))

        def rogue_zone(request):
            if request.q.qtype == QTYPE.MX:
                return mx_answer(request, str(request.q.qname), [(0, "mail.rogue.net")])
            return ns_answer(request, str(request.q.qname), ["ns.rogue.net"])

        def com(request):
            return referral(request, "x.com", ["ns1.x.com"])

        def x_com(request):
            if request.q.qtype == QTYPE.MX:
                return mx_answer(request, "x.com", [(10, "mx1.x.com")])
            return ns_answer(request, "x.com", ["ns1.x.com"])

        self.peers.append(ZoneServers(self.rogue_log, [("rogue", [rogue], rogue_zone)]))
        self.peers.append(ZoneServers(self.log, [("tld", [ip(11)], com), ("domain", [ip(21)], x_com)]))

    def test_forged_replies_are_skipped(self):
        rows = self.probe(self.hosts, "ana@x.com")
        self.assertEqual(rows[0][1], "mx1.x.com")
        self.assertEqual(self.rogue_log.entries, [])
        order = [(q["roles"], q["qtype"]) for q in self.log.queries()]
        self.assertEqual(order, [({"root"}, "NS"), ({"tld"}, "NS"), ({"domain"}, "NS"), ({"domain"}, "MX")])


class MalformedReplies(LookupCase):
    """x.com has four name servers on one raw peer. Three answer each query
    with a malformed datagram (a pointer loop, a truncated reply, an RDLENGTH
    past the end), then the fourth with the genuine records: the malformed
    ones count as replies without records and the lookup still finds the
    exchanger. y.com's two servers send only malformed replies."""
    BLOCK = 12

    def setUp(self):
        super().setUp()
        if PROBLEM:
            return
        ip = self.ip
        ns = ["ns%d.x.com" % i for i in range(1, 5)]
        self.ns_addresses = [ip(21 + i) for i in range(4)]
        self.hosts = {ROOTS[0]: ip(1), ROOTS[1]: ip(2), "a.gtld-servers.net": ip(11), "ns1.y.com": ip(31),
                      "ns2.y.com": ip(32)}
        self.hosts.update(zip(ns, self.ns_addresses))

        def root(request):
            return referral(request, "com", ["a.gtld-servers.net"])

        def com(request):
            if under(qname_of(request), "y.com"):
                return referral(request, "y.com", ["ns1.y.com", "ns2.y.com"])
            return referral(request, "x.com", ns)

        self.peers.append(ZoneServers(self.log, [("root", [ip(1), ip(2)], root), ("tld", [ip(11)], com)]))

        pending = {}

        def malformed(request):
            good = (mx_answer(request, "x.com", [(20, "mx2.x.com"), (10, "mx1.x.com")])
                    if request.q.qtype == QTYPE.MX else ns_answer(request, "x.com", ns)).pack()
            records = 12 + len(request.q.qname.label) + sum(len(l) for l in request.q.qname.label) + 1 + 4
            loop = bytearray(good[:records])
            loop[7] = 1
            loop += bytes([0xC0, records])      # owner name: a pointer to itself
            loop += b"\x00\x0f\x00\x01\x00\x00\x00\x3c\x00\x04\x00\x0a\xc0\x0c"
            truncated = good[:len(good) - 3]
            oversized = bytearray(good)
            # RDLENGTH of the first record (after its 2-byte pointer owner) made 0x3FFF
            oversized[records + 2 + 8] = 0x3F
            oversized[records + 2 + 9] = 0xFF
            return [bytes(loop), truncated, bytes(oversized)], good

        def x_servers(peer, address, request, client):
            # Once all four have the query, three malformed replies, then the good one.
            key = request.header.id
            pending.setdefault(key, set()).add(address)
            if len(pending[key]) < len(self.ns_addresses):
                return
            bad, good = malformed(request)
            for a, data in zip(self.ns_addresses, bad):
                peer.send(a, data, client)
            peer.send(self.ns_addresses[3], good, client)

        def y_servers(peer, address, request, client):
            bad, _ = malformed(request)
            for data in bad:
                peer.send(address, data, client)

        self.peers.append(RawPeer(self.log, "domain", self.ns_addresses, x_servers))
        self.peers.append(RawPeer(self.log, "y", [ip(31), ip(32)], y_servers))

    def test_malformed_replies_count_without_records(self):
        rows = self.probe(self.hosts, "ana@x.com", "ana@y.com")
        self.assertEqual(rows[0][1], "mx1.x.com")
        self.assertEqual(rows[1][1], "")
        queries = self.log.queries()
        x = [q for q in queries if q["roles"] == {"domain"}]
        self.assertEqual([q["qtype"] for q in x], ["NS", "MX"])
        for q in x:
            self.assertEqual(q["servers"], set(self.ns_addresses))
        # y.com: both its servers answered the NS query only with malformed
        # replies, so the lookup ends there, without waiting for more.
        y = [(q["qname"], q["qtype"], q["servers"]) for q in queries if q["roles"] == {"y"}]
        self.assertEqual(y, [("y.com", "NS", {self.ip(31), self.ip(32)})])


if __name__ == "__main__":
    main()
