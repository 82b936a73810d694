"""Writes dns_vectors.h: DNS queries and replies as dnslib packs them, with
what a reader must find in each reply (taken from dnslib's own records, not
from parsing the bytes). The unit tests compare the query builder with these
queries and read these replies; the fuzz test mutates the replies.

usage: make_dns_vectors.py OUTPUT
"""
import sys

from dnslib import CLASS, CNAME, MX, NS, QTYPE, RR, SOA, A, DNSHeader, DNSQuestion, DNSRecord

LONG = "a" * 63
# 63 + 63 + 63 + 61 characters and three dots: 253, the longest name.
LONGEST = ".".join(["b" * 63, "c" * 63, "d" * 63, "e" * 61])

QUERIES = [
    ("plain NS", "x.com", QTYPE.NS),
    ("plain MX", "x.com", QTYPE.MX),
    ("letter case kept, one trailing dot dropped", "Mail.X.Com.", QTYPE.MX),
    ("five labels", "a.b.c.d.e", QTYPE.NS),
    ("one label", "localdomain", QTYPE.MX),
    ("label of 63", LONG + ".com", QTYPE.NS),
    ("name of 253", LONGEST, QTYPE.MX),
    ("digits and hyphens", "mx-01.9x.com.br", QTYPE.MX),
]


def soa(zone):
    return RR(zone, QTYPE.SOA, rdata=SOA("ns1." + zone, "hostmaster." + zone, (2024010101, 3600, 600, 86400, 300)),
              ttl=300)


def reply(qname, qtype, rid, rcode=0, aa=True, qcase=None):
    return DNSRecord(DNSHeader(id=rid, qr=1, aa=int(aa), rd=0, rcode=rcode),
                     q=DNSQuestion(qcase or qname, qtype))


def replies():
    out = []

    r = reply("x.com", QTYPE.NS, 0x1001, aa=False)
    for n in ("a.gtld-servers.net", "b.gtld-servers.net"):
        r.add_auth(RR("com", QTYPE.NS, rdata=NS(n), ttl=172800))
    r.add_ar(RR("a.gtld-servers.net", QTYPE.A, rdata=A("192.5.6.30")))
    out.append(("root referral", "x.com", QTYPE.NS, r))

    r = reply("x.com", QTYPE.NS, 0x1002, aa=False)
    for n in ("ns1.x.com", "ns2.x.com"):
        r.add_auth(RR("x.com", QTYPE.NS, rdata=NS(n), ttl=172800))
    for n, ip in (("ns1.x.com", "10.0.0.1"), ("ns2.x.com", "10.0.0.2")):
        r.add_ar(RR(n, QTYPE.A, rdata=A(ip)))
    out.append(("referral with glue", "x.com", QTYPE.NS, r))

    r = reply("x.com", QTYPE.NS, 0x1003)
    for n in ("ns1.x.com", "ns2.x.com"):
        r.add_answer(RR("x.com", QTYPE.NS, rdata=NS(n)))
    out.append(("name servers answered", "x.com", QTYPE.NS, r))

    r = reply("x.com", QTYPE.MX, 0x1004)
    r.add_answer(RR("x.com", QTYPE.MX, rdata=MX("mx2.x.com", 20)))
    r.add_answer(RR("x.com", QTYPE.MX, rdata=MX("mx1.x.com", 10)))
    r.add_auth(RR("x.com", QTYPE.NS, rdata=NS("ns1.x.com")))
    r.add_ar(RR("mx1.x.com", QTYPE.A, rdata=A("10.0.0.25")))
    out.append(("exchangers 20 and 10", "x.com", QTYPE.MX, r))

    r = reply("www.x.com", QTYPE.MX, 0x1005)
    r.add_answer(RR("www.x.com", QTYPE.CNAME, rdata=CNAME("x.com")))
    r.add_answer(RR("x.com", QTYPE.MX, rdata=MX("mail.elsewhere.org", 5)))
    out.append(("a CNAME before the exchanger", "www.x.com", QTYPE.MX, r))

    r = reply("mail.x.com", QTYPE.NS, 0x1006)
    r.add_auth(soa("x.com"))
    out.append(("only an SOA", "mail.x.com", QTYPE.NS, r))

    r = reply("nowhere.x.com", QTYPE.MX, 0x1007, rcode=3)
    r.add_auth(soa("x.com"))
    out.append(("no such name", "nowhere.x.com", QTYPE.MX, r))

    r = reply("x.com", QTYPE.MX, 0x1008)
    for n in ("mxa.x.com", "mxb.x.com", "mxc.x.com"):
        r.add_answer(RR("x.com", QTYPE.MX, rdata=MX(n, 10)))
    out.append(("equal preferences", "x.com", QTYPE.MX, r))

    r = reply("x.com", QTYPE.MX, 0x1009, qcase="X.COM")
    r.add_answer(RR("X.COM", QTYPE.MX, rdata=MX("MX.X.COM", 1)))
    out.append(("question in capitals", "x.com", QTYPE.MX, r))

    r = reply("x.com", QTYPE.MX, 0x100A)
    r.add_answer(RR("x.com", QTYPE.MX, rclass=CLASS.CH, rdata=MX("chaos.x.com", 1)))
    r.add_answer(RR("x.com", QTYPE.MX, rdata=MX("mx.x.com", 30)))
    out.append(("a record of class CH", "x.com", QTYPE.MX, r))

    r = reply(LONGEST, QTYPE.MX, 0x100B)
    r.add_answer(RR(LONGEST, QTYPE.MX, rdata=MX(LONGEST, 1)))
    r.add_answer(RR(LONGEST, QTYPE.MX, rdata=MX(LONG + ".org", 2)))
    out.append(("longest names", LONGEST, QTYPE.MX, r))

    r = reply("x.com", QTYPE.MX, 0x100C)
    r.add_answer(RR("x.com", QTYPE.MX, rdata=MX(".", 0)))
    out.append(("no mail", "x.com", QTYPE.MX, r))

    r = reply("x.com", QTYPE.NS, 0x100D, aa=False)
    r.add_answer(RR("x.com", QTYPE.A, rdata=A("10.1.1.1")))
    r.add_auth(soa("x.com"))
    r.add_auth(RR("x.com", QTYPE.NS, rdata=NS("ns9.x.com")))
    out.append(("an A in the answers, an SOA beside the NS", "x.com", QTYPE.NS, r))
    return out


def name_of(label):
    text = str(label)
    return text[:-1] if text.endswith(".") else text


def expected(record, qtype):
    taken = lambda rr: rr.rtype == qtype and rr.rclass == CLASS.IN
    rcode = record.header.rcode
    answers, authorities, soa_only = [], [], False
    if rcode == 0:
        for rr in record.rr:
            if taken(rr):
                name = name_of(rr.rdata.label)
                pref = rr.rdata.preference if qtype == QTYPE.MX else 0
                answers.append("%d %s" % (pref, name))
        authorities = [name_of(rr.rdata.label) for rr in record.auth if taken(rr)]
        soa_only = not answers and not authorities and any(
            rr.rtype == QTYPE.SOA and rr.rclass == CLASS.IN for rr in record.auth)
    return rcode, "|".join(answers), "|".join(authorities), soa_only


def c_string(s):
    return '"' + s.replace("\\", "\\\\").replace('"', '\\"') + '"'


def main():
    lines = ["// Generated by tests/dns/make_dns_vectors.py from dnslib's packing: do not edit.",
             "#pragma once", "#include <stdint.h>", "",
             "struct TQueryVector { const char* label; const char* name; uint16_t type; const char* hex; };",
             "static const TQueryVector kQueryVectors[] = {"]
    for label, name, qtype in QUERIES:
        packed = DNSRecord(DNSHeader(id=0, rd=0), q=DNSQuestion(name, qtype)).pack()
        lines.append("    {%s, %s, %d, %s}," % (c_string(label), c_string(name), qtype, c_string(packed.hex())))
    lines += ["};", "",
              "// answers: \"preference name\" joined by \"|\"; authorities: names joined by \"|\".",
              "struct TReplyVector {",
              "    const char* label; const char* qname; uint16_t qtype; uint16_t id; const char* hex;",
              "    int rcode; const char* answers; const char* authorities; bool soaOnly;",
              "};",
              "static const TReplyVector kReplyVectors[] = {"]
    for label, qname, qtype, record in replies():
        rcode, answers, authorities, soa_only = expected(record, qtype)
        lines.append("    {%s, %s, %d, 0x%04x, %s, %d, %s, %s, %s}," % (
            c_string(label), c_string(qname), qtype, record.header.id, c_string(record.pack().hex()), rcode,
            c_string(answers), c_string(authorities), "true" if soa_only else "false"))
    lines += ["};", ""]
    with open(sys.argv[1], "w") as f:
        f.write("\n".join(lines))


if __name__ == "__main__":
    main()
