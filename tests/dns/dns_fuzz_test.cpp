// Fuzzing of the DNS reply reader: dnslib's replies mutated, placed so that
// the datagram's last byte is the last readable one before a PAGE_NOACCESS
// page, so any read beyond the datagram faults and fails the run. The
// corpus (corpus.txt) keeps inputs that once failed, replayed first.
#include <gtest/gtest.h>
#include <windows.h>

#include <fstream>
#include <sstream>

#include "dns_test_util.h"
#include "dns_vectors.h"

#include "PageEdge.h"

namespace {


const char* KindName(TDnsReplyKind k) {
    return k == DnsForeignReply ? "foreign" : k == DnsMalformedReply ? "malformed" : "read";
}

// The line of corpus.txt that replays this input.
std::string CorpusLine(const TDnsQuestion& q, const std::vector<uint8_t>& bytes) {
    std::ostringstream s;
    s << q.name << " " << q.type << " " << q.id << " : " << ToHex(bytes);
    return s.str();
}

// What every reading must keep, whatever the bytes.
void CheckInvariants(PageEdge& edge, const std::vector<uint8_t>& bytes, const TDnsQuestion& q, TDnsReply& r) {
    r = ParseDnsReply(edge.Place(bytes), bytes.size(), q);
    if (r.kind != DnsForeignReply) {
        ASSERT_GE(bytes.size(), 12u);
        ASSERT_TRUE(bytes[2] & 0x80);
        ASSERT_EQ((bytes[0] << 8) | bytes[1], q.id);
    }
    if (r.kind != DnsReadReply || r.rcode != 0) {
        ASSERT_TRUE(r.answers.empty() && r.authorities.empty() && !r.soaOnly);
        return;
    }
    for (const TDnsHost& h : r.answers) ASSERT_LE(h.name.size(), 253u);
    for (const std::string& n : r.authorities) ASSERT_LE(n.size(), 253u);
    ASSERT_FALSE(r.soaOnly && (!r.answers.empty() || !r.authorities.empty()));
    // The additional section is not read: bytes after it change nothing.
    std::vector<uint8_t> longer = bytes;
    longer.push_back(0xC0);
    longer.push_back(0x00);
    const TDnsReply again = ParseDnsReply(edge.Place(longer), longer.size(), q);
    ASSERT_EQ(again.kind, DnsReadReply);
    ASSERT_EQ(AnswersText(again), AnswersText(r));
    ASSERT_EQ(AuthoritiesText(again), AuthoritiesText(r));
}

void Mutate(TRandom& rnd, std::vector<uint8_t>& b) {
    static const uint8_t special[] = {0x00, 0x01, 0x3F, 0x40, 0x80, 0xC0, 0xC1, 0xFF};
    for (int m = 1 + rnd.Next() % 4; m > 0 && !b.empty(); --m) {
        const size_t at = rnd.Next() % b.size();
        switch (rnd.Next() % 7) {
        case 0: b[at] = (uint8_t)rnd.Next(); break;
        case 1: b[at] = special[rnd.Next() % sizeof special]; break;
        case 2: b.resize(at); break;  // truncated
        case 3: b.insert(b.begin() + at, (uint8_t)rnd.Next()); break;
        case 4: b.erase(b.begin() + at); break;
        case 5:  // a pointer to an earlier or later place
            if (at + 1 < b.size()) {
                const size_t target = rnd.Next() % (b.size() + 8);
                b[at] = (uint8_t)(0xC0 | (target >> 8));
                b[at + 1] = (uint8_t)target;
            }
            break;
        case 6:  // a count or a length field made large
            if (at + 1 < b.size()) b[at] = (uint8_t)(rnd.Next() % 2 ? 0xFF : 0x01);
            break;
        }
    }
    if (b.size() > kDnsMaxDatagram) b.resize(kDnsMaxDatagram);
}

TEST(DnsFuzz, CorpusOfOnceFailingInputs) {
    // One input a line: "qname qtype id : hex [= foreign|malformed|read]", "#" comments.
    const char* dir = getenv("ORQ_DNS_CORPUS");
    ASSERT_NE(dir, nullptr) << "ORQ_DNS_CORPUS is not set";
    std::ifstream in(std::string(dir) + "\\corpus.txt");
    ASSERT_TRUE(in.good()) << dir;
    PageEdge edge;
    ASSERT_TRUE(edge.ok());
    std::string line;
    int cases = 0;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        std::istringstream s(line);
        TDnsQuestion q;
        unsigned type = 0, id = 0;
        std::string colon, hex, eq, kind;
        s >> q.name >> type >> id >> colon >> hex >> eq >> kind;
        ASSERT_EQ(colon, ":") << line;
        q.type = (uint16_t)type;
        q.id = (uint16_t)id;
        const std::vector<uint8_t> bytes = FromHex(hex);
        TDnsReply r;
        CheckInvariants(edge, bytes, q, r);
        ASSERT_FALSE(HasFatalFailure()) << line;
        if (eq == "=") {
            EXPECT_EQ(KindName(r.kind), kind) << line;
        }
        ++cases;
    }
    EXPECT_GT(cases, 0);
}

TEST(DnsFuzz, MutatedDnslibReplies) {
    PageEdge edge;
    ASSERT_TRUE(edge.ok());
    TRandom rnd{0x5EED0026};
    const size_t seeds = sizeof kReplyVectors / sizeof kReplyVectors[0];
    size_t kinds[3] = {0, 0, 0};
    for (int i = 0; i < 400000; ++i) {
        const TReplyVector& v = kReplyVectors[rnd.Next() % seeds];
        std::vector<uint8_t> bytes = FromHex(v.hex);
        Mutate(rnd, bytes);
        const TDnsQuestion q = Question(v.qname, v.qtype, v.id);
        TDnsReply r;
        CheckInvariants(edge, bytes, q, r);
        if (HasFatalFailure()) {
            FAIL() << "add to corpus.txt: " << CorpusLine(q, bytes);
        }
        ++kinds[r.kind];
    }
    // The mutations reach every verdict, the reading of records included.
    EXPECT_GT(kinds[DnsForeignReply], 1000u);
    EXPECT_GT(kinds[DnsMalformedReply], 1000u);
    EXPECT_GT(kinds[DnsReadReply], 1000u);
}

TEST(DnsFuzz, RandomBytesBehindAGoodQuestion) {
    // A header and question that match, then random records: the reader must
    // stay inside whatever follows.
    PageEdge edge;
    ASSERT_TRUE(edge.ok());
    TRandom rnd{0xD0D0CACA};
    const TDnsQuestion q = Question("x.com", kDnsTypeMx, 0x0102);
    for (int i = 0; i < 200000; ++i) {
        TCraftedReply c("x.com", kDnsTypeMx, 0x0102, (uint16_t)(rnd.Next() % 4), (uint16_t)(rnd.Next() % 3));
        for (size_t n = rnd.Next() % 120; n > 0; --n) {
            const uint32_t x = rnd.Next();
            c.U8(x % 5 == 0 ? (0xC0 | (x >> 8) % 2) : x % 5 == 1 ? (x >> 8) % 64 : x >> 8);
        }
        TDnsReply r;
        CheckInvariants(edge, c.b, q, r);
        if (HasFatalFailure()) FAIL() << "add to corpus.txt: " << CorpusLine(q, c.b);
    }
}

}  // namespace
