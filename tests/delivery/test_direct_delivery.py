"""Direct delivery end to end: MailBugReport of a program with its own settings
(only direct SMTP on) finds each recipient's mail exchanger with its own DNS
queries, from the root servers down, and delivers to aiosmtpd on that
exchanger's port 25. The DNS peers of tests/dns answer as root, top-level
domain and domain servers; the program runs with a hosts file that names
them (and the exchangers) by loopback addresses of this test's block."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "dns"))

from dnslib import QTYPE  # noqa: E402

from dnspeers import (ROOTS, QueryLog, ZoneServers, mx_answer, namespace_problem, ns_answer, qname_of,  # noqa: E402
                      referral, reply_to, run_with_hosts, soa_only)
from mailcase import APP, MailCase  # noqa: E402
from orqtest import main  # noqa: E402
from smtppeers import SmtpServer  # noqa: E402

PROBLEM = namespace_problem()
BLOCK = "127.30.1."
REPORT = "Relat\xf3rio\r\nExce\xe7\xe3o: EAccessViolation\r\n.\r\nfim\r\n"


def ip(n):
    return BLOCK + str(n)


def under(name, zone):
    return name == zone or name.endswith("." + zone)


class DirectDelivery(MailCase):
    """Roots refer com and org to their servers, those refer x.com and y.org to
    the domains' name servers, which answer NS and MX. x.com's exchanger is
    aiosmtpd; nothing listens at y.org's."""

    def setUp(self):
        if PROBLEM:
            self.skipTest("no private mount namespace for the test's hosts file: " + PROBLEM)
        super().setUp()
        self.log = QueryLog()
        self.hosts = {ROOTS[0]: ip(1), ROOTS[1]: ip(2), "a.gtld-servers.net": ip(11), "a0.org.afilias-nst.info": ip(13),
                      "ns1.x.com": ip(21), "ns1.y.org": ip(22), "mx.x.com": ip(31), "mx.y.org": ip(32)}

        def root(request):
            name = qname_of(request)
            if under(name, "com"):
                return referral(request, "com", ["a.gtld-servers.net"])
            if under(name, "org"):
                return referral(request, "org", ["a0.org.afilias-nst.info"])
            return soa_only(request, "", rcode=3)

        def tld(request):
            name = qname_of(request)
            if under(name, "x.com"):
                return referral(request, "x.com", ["ns1.x.com"], {"ns1.x.com": ip(21)})
            if under(name, "y.org"):
                return referral(request, "y.org", ["ns1.y.org"], {"ns1.y.org": ip(22)})
            return soa_only(request, "com", rcode=3)

        def domain(zone, exchanger):
            def answer(request):
                name, qtype = qname_of(request), request.q.qtype
                if name == zone and qtype == QTYPE.NS:
                    return ns_answer(request, zone, ["ns1." + zone])
                if name == zone and qtype == QTYPE.MX:
                    return mx_answer(request, zone, [(10, exchanger)])
                return reply_to(request, rcode=5)
            return answer

        self.zones = ZoneServers(self.log, [("root", [ip(1), ip(2)], root), ("tld", [ip(11), ip(13)], tld),
                                            ("x.com", [ip(21)], domain("x.com", "mx.x.com")),
                                            ("y.org", [ip(22)], domain("y.org", "mx.y.org"))])
        self.addCleanup(self.zones.stop)

    def mail_with_hosts(self, **params):
        code, out, err = run_with_hosts(self.hosts, ip(254), self.exe, self.params_file(params), timeout=90,
                                        env=self.env_with(), cwd=self.dir)
        self.assertEqual(code, 0, out + err)
        return self.parse(out)

    def test_each_recipient_through_its_exchanger(self):
        with SmtpServer(ip(31), 25) as server:
            out = self.mail_with_hosts(silent=True, mailViaDirectSmtp=True, mailAddress="ana@x.com; beto@y.org",
                                       mailSubject="Erros de %appname%", report=REPORT)
        sys.stderr.write("\nDNS queries as the peers received them:\n%s\nthe exchanger's transcript:\n  %s\n" %
                         (self.log.text(), "\n  ".join(server.transcript.lines)))
        # y.org's exchanger does not answer; x.com's took the mail.
        self.assertEqual(out["outcome"], 1)

        # One lookup per recipient, in list order, each from the roots down;
        # MX only at the domain's own servers.
        def lookup(zone):
            return [({"root"}, zone, "NS"), ({"tld"}, zone, "NS"), ({zone}, zone, "NS"), ({zone}, zone, "MX")]
        order = [(q["roles"], q["qname"], q["qtype"]) for q in self.log.queries()]
        self.assertEqual(order, lookup("x.com") + lookup("y.org"))
        # Both root servers are asked the first question; the referrals'
        # servers are asked by their names, resolved through the hosts file.
        self.assertEqual(self.log.queries()[0]["servers"], {ip(1), ip(2)})
        self.assertEqual(self.log.queries()[1]["servers"], {ip(11)})
        # Never recursion; every query has an ID of its own.
        self.assertTrue(all(e["rd"] == 0 for e in self.log.entries))
        self.assertEqual(len({e["id"] for e in self.log.entries}), len(order))

        self.assertEqual(len(server.envelopes), 1)
        env = server.envelopes[0]
        self.assertEqual(env.mail_from, "ana@x.com")
        self.assertEqual(env.rcpt_tos, ["ana@x.com"])
        head, body = env.original_content.split(b"\r\n\r\n", 1)
        self.assertIn(b"\r\nTO: <ana@x.com>\r\nFROM: rezEzudar <ana@x.com>\r\n", head)
        self.assertIn(("SUBJECT: =?ISO-8859-1?Q?Erros=20de=20%s?=" % APP).encode(), head)
        # The line holding only "." went over the wire doubled and came back whole.
        self.assertEqual(body, REPORT.encode("cp1252"))


if __name__ == "__main__":
    main()
