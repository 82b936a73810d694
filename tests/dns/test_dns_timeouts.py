"""FindMailServer against DNS servers that do not answer, or answer late:
silent root servers, a referral to more servers than one query asks, and a
referral chain whose every server answers late, which the lookup's one
deadline cuts short. The peers' logs show which queries went out.
"""
import os
import sys
import unittest

from dnspeers import PeerCase, ROOTS, QueryLog, RawPeer, ZoneServers, block, namespace_problem, referral, run_probe
from orqtest import main

PROBLEM = namespace_problem()
VERBOSE = os.environ.get("ORQ_DNS_LOG") == "1"



class TimeoutCase(PeerCase):
    PROBE_TIMEOUT = 150


def silent(peer, address, request, client):
    pass


class SilentRoots(TimeoutCase):
    BLOCK = 13

    def test_no_reply_gives_an_empty_result(self):
        self.peers.append(RawPeer(self.log, "root", [self.ip(1), self.ip(2)], silent))
        rows = self.probe({ROOTS[0]: self.ip(1), ROOTS[1]: self.ip(2)}, "ana@x.com")
        self.assertEqual(rows[0][1], "")
        queries = self.log.queries()
        self.assertEqual([(q["roles"], q["qtype"]) for q in queries], [({"root"}, "NS")])
        self.assertEqual(queries[0]["servers"], {self.ip(1), self.ip(2)})


class ManyServers(TimeoutCase):
    """The root refers to six silent servers: each query asks only the first four."""
    BLOCK = 14

    def test_a_query_asks_at_most_four_servers(self):
        ip = self.ip
        names = ["t%d.gtld-servers.net" % i for i in range(1, 7)]
        addresses = [ip(10 + i) for i in range(1, 7)]
        hosts = {ROOTS[0]: ip(1), ROOTS[1]: ip(2)}
        hosts.update(zip(names, addresses))
        self.peers.append(ZoneServers(self.log, [("root", [ip(1), ip(2)], lambda r: referral(r, "com", names))]))
        self.peers.append(RawPeer(self.log, "tld", addresses, silent))
        rows = self.probe(hosts, "ana@x.com")
        self.assertEqual(rows[0][1], "")
        queries = self.log.queries()
        # NS at the referral's servers in vain; they are then taken as the
        # domain's own servers for the MX query.
        self.assertEqual([(q["roles"], q["qtype"]) for q in queries],
                         [({"root"}, "NS"), ({"tld"}, "NS"), ({"tld"}, "MX")])
        for q in queries[1:]:
            self.assertEqual(q["servers"], set(addresses[:4]))


class LateReferralChain(TimeoutCase):
    """Every server answers 4 s late with a referral to the next level's
    server. Followed to its end the chain makes 13 queries (the root, the
    second step, ten referral rounds, the MX query), over 50 s; the lookup's
    deadline of 30 s ends it before."""
    BLOCK = 15
    LEVELS = 13
    DELAY = 4.0

    def test_the_deadline_ends_the_lookup(self):
        ip = self.ip
        level_names = ["ns.l%d.example" % k for k in range(1, self.LEVELS + 1)]
        level_addresses = [ip(20 + k) for k in range(1, self.LEVELS + 1)]
        hosts = {ROOTS[0]: ip(1), ROOTS[1]: ip(1)}
        hosts.update(zip(level_names, level_addresses))
        next_level = {ip(1): level_names[0]}
        next_level.update({a: level_names[min(k + 1, self.LEVELS - 1)] for k, a in enumerate(level_addresses)})

        def late(peer, address, request, client):
            peer.send_later(self.DELAY, address, referral(request, "x.com", [next_level[address]]).pack(), client)

        self.peers.append(RawPeer(self.log, "level", [ip(1)] + level_addresses, late))
        rows = self.probe(hosts, "ana@x.com")
        self.assertEqual(rows[0][1], "")
        queries = self.log.queries()
        self.assertGreaterEqual(len(queries), 3)  # the chain was being followed
        self.assertLess(len(queries), 13)         # and was ended before its end
        self.assertTrue(all(q["qtype"] == "NS" for q in queries))
        if VERBOSE:
            sys.stderr.write("late chain: %d queries, lookup %d ms\n" % (len(queries), rows[0][2]))


if __name__ == "__main__":
    main()
