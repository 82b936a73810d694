// The DNS query builder and reply reader against dnslib's packing, and
// hand-made replies that are forged, malformed or mixed.
#include <gtest/gtest.h>

#include "dns_test_util.h"
#include "dns_vectors.h"

namespace {

// ---- Query builder ------------------------------------------------------

TEST(DnsQuery, BytesAreDnslibsWithTheIdMasked) {
    // The vectors hold a zero ID. The real one is checked first, high byte before low byte, then
    // zeroed so that the rest can be compared as one string.
    for (const TQueryVector& v : kQueryVectors) {
        std::vector<uint8_t> out;
        ASSERT_TRUE(BuildDnsQuery(v.name, v.type, 0xBEEF, out)) << v.label;
        ASSERT_GE(out.size(), 2u);
        EXPECT_EQ(out[0], 0xBE) << v.label;
        EXPECT_EQ(out[1], 0xEF) << v.label;
        out[0] = out[1] = 0;
        EXPECT_EQ(ToHex(out), v.hex) << v.label;
        EXPECT_LE(out.size(), kDnsMaxDatagram) << v.label;
    }
}

TEST(DnsQuery, NamesThatCannotBeAQueryGiveNone) {
    const std::string label63(63, 'a'), label64(64, 'a');
    // 63 + 1 + 63 + 1 + 63 + 1 + 62 = 254 characters, one more than a name may have, while each
    // label keeps within 63. Only the total length can be the reason for refusal.
    const std::string name254 = label63 + "." + label63 + "." + label63 + "." + std::string(62, 'e');
    struct {
        const char* label;
        std::string name;
    } cases[] = {
        {"empty", ""},
        {"only a dot", "."},
        {"two trailing dots", "x.com.."},
        {"leading dot", ".x.com"},
        {"empty label inside", "x..com"},
        {"label of 64", label64 + ".com"},
        {"name of 254", name254},
        {"name of 600", std::string(300, 'a') + "." + std::string(299, 'b')},
    };
    for (const auto& c : cases) {
        // Five bytes put in beforehand show that a refused name empties the buffer and doesn't
        // just leave it alone.
        std::vector<uint8_t> out(5, 0xAA);
        EXPECT_FALSE(BuildDnsQuery(c.name, kDnsTypeMx, 1, out)) << c.label;
        EXPECT_TRUE(out.empty()) << c.label;
    }
}

// ---- Replies packed by dnslib -------------------------------------------

TEST(DnsReply, DnslibRepliesReadAsTheirRecordsSay) {
    for (const TReplyVector& v : kReplyVectors) {
        const std::vector<uint8_t> bytes = FromHex(v.hex);
        const TDnsReply r = ParseDnsReply(bytes.data(), bytes.size(), Question(v.qname, v.qtype, v.id));
        // Fatal, since the members below say nothing about the records unless the reply was read.
        ASSERT_EQ(r.kind, DnsReadReply) << v.label;
        EXPECT_EQ(r.rcode, v.rcode) << v.label;
        EXPECT_EQ(AnswersText(r), v.answers) << v.label;
        EXPECT_EQ(AuthoritiesText(r), v.authorities) << v.label;
        EXPECT_EQ(r.soaOnly, v.soaOnly) << v.label;
    }
}

const TReplyVector& Vector(const char* label) {
    for (const TReplyVector& v : kReplyVectors)
        if (std::string(v.label) == label) return v;
    // A function that returns a value can't use a fatal assertion, so a wrong label is recorded as
    // a failure and the first vector serves as a valid reference to return.
    ADD_FAILURE() << "no vector " << label;
    return kReplyVectors[0];
}

TEST(DnsReply, OnlyTheAnswerToThisQueryIsTaken) {
    const TReplyVector& v = Vector("exchangers 20 and 10");
    const std::vector<uint8_t> good = FromHex(v.hex);
    // The encoded name takes seven bytes: 01 x 03 c o m 00. QTYPE is then at 19 and QCLASS at 21,
    // whose low byte, at 22, is the one patched.
    const size_t qclassAt = 12 + 7 + 2;  // after "x.com" and QTYPE
    struct {
        const char* label;
        size_t patchAt;  // SIZE_MAX: none
        uint8_t value;
        size_t length;   // 0: all
        TDnsQuestion query;
        TDnsReplyKind kind;
    } cases[] = {
        {"the answer itself", SIZE_MAX, 0, 0, Question("x.com", kDnsTypeMx, v.id), DnsReadReply},
        {"query name in capitals", SIZE_MAX, 0, 0, Question("X.COM", kDnsTypeMx, v.id), DnsReadReply},
        {"query name with its trailing dot", SIZE_MAX, 0, 0, Question("x.com.", kDnsTypeMx, v.id), DnsReadReply},
        {"no reply flag", 2, 0x04, 0, Question("x.com", kDnsTypeMx, v.id), DnsForeignReply},
        {"another ID", SIZE_MAX, 0, 0, Question("x.com", kDnsTypeMx, (uint16_t)(v.id + 1)), DnsForeignReply},
        {"no question", 5, 0, 0, Question("x.com", kDnsTypeMx, v.id), DnsForeignReply},
        {"two questions", 5, 2, 0, Question("x.com", kDnsTypeMx, v.id), DnsForeignReply},
        {"another name", SIZE_MAX, 0, 0, Question("y.com", kDnsTypeMx, v.id), DnsForeignReply},
        {"a longer name", SIZE_MAX, 0, 0, Question("x.com.br", kDnsTypeMx, v.id), DnsForeignReply},
        {"another type", SIZE_MAX, 0, 0, Question("x.com", kDnsTypeNs, v.id), DnsForeignReply},
        {"class CH", qclassAt + 1, 3, 0, Question("x.com", kDnsTypeMx, v.id), DnsForeignReply},
        {"shorter than a header", SIZE_MAX, 0, 11, Question("x.com", kDnsTypeMx, v.id), DnsForeignReply},
        {"cut inside the question", SIZE_MAX, 0, 16, Question("x.com", kDnsTypeMx, v.id), DnsForeignReply},
        {"cut inside the question's type", SIZE_MAX, 0, 20, Question("x.com", kDnsTypeMx, v.id), DnsForeignReply},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> bytes = good;
        // One byte is enough for each forgery: 0x04 at offset 2 clears the top bit, which marks a
        // reply, and offset 5 is the low byte of the question count.
        if (c.patchAt != SIZE_MAX) bytes[c.patchAt] = c.value;
        // The two cuts in the question fall at 16, inside the name (12 to 18), and at 20, after
        // the first byte of QTYPE.
        const TDnsReply r = ParseDnsReply(bytes.data(), c.length ? c.length : bytes.size(), c.query);
        EXPECT_EQ(r.kind, c.kind) << c.label;
        if (r.kind != DnsReadReply) {
            EXPECT_TRUE(r.answers.empty() && r.authorities.empty() && !r.soaOnly) << c.label;
        }
    }
}

TEST(DnsReply, EveryCutOfAReplyIsForeignOrMalformedNeverRead) {
    // No additional section here: every byte belongs to what is read.
    const TReplyVector& v = Vector("equal preferences");
    const std::vector<uint8_t> bytes = FromHex(v.hex);
    const TDnsQuestion q = Question(v.qname, v.qtype, v.id);
    // The question ends at 23 for a name of seven encoded bytes. With 22 bytes the reply can't be
    // matched to the query and is foreign; with 23 it matches, but its counted records are
    // missing, so it is malformed.
    const size_t questionEnd = 12 + 7 + 4;
    // The full length is left out: there the reply is whole and would be read.
    for (size_t n = 0; n < bytes.size(); ++n) {
        const TDnsReply r = ParseDnsReply(bytes.data(), n, q);
        EXPECT_EQ(r.kind, n < questionEnd ? DnsForeignReply : DnsMalformedReply) << "cut at " << n;
        EXPECT_TRUE(r.answers.empty()) << "cut at " << n;
    }
}

TEST(DnsReply, RcodeOtherThanZeroGivesNoRecords) {
    const TReplyVector& v = Vector("exchangers 20 and 10");
    std::vector<uint8_t> bytes = FromHex(v.hex);
    for (uint8_t rcode : {1, 2, 3, 5}) {
        // The RCODE is the low half of byte 3; the mask keeps the flags in the high half. The
        // records stay in the datagram, so their absence from the result comes from the RCODE
        // alone.
        bytes[3] = (uint8_t)((bytes[3] & 0xF0) | rcode);
        const TDnsReply r = ParseDnsReply(bytes.data(), bytes.size(), Question("x.com", kDnsTypeMx, v.id));
        EXPECT_EQ(r.kind, DnsReadReply);
        EXPECT_EQ(r.rcode, rcode);
        EXPECT_TRUE(r.answers.empty() && r.authorities.empty() && !r.soaOnly);
    }
}

// ---- Hand-made replies --------------------------------------------------

const uint16_t kId = 0x4242;
const size_t kQuestionName = 12;  // "x.com" of the question
// Offset 12 holds the length byte 1, 13 the x, and 14 the length byte 3 of "com". A pointer has to
// lead to a length byte, not to the first letter.
const size_t kCom = 14;           // its "com"
const size_t kRecords = 12 + 7 + 4;

// The name and ID match those the crafted replies are built with, so a reply isn't refused as
// foreign before its records are looked at.
TDnsReply Read(const TCraftedReply& c, uint16_t type = kDnsTypeMx) {
    return ParseDnsReply(c.b.data(), c.b.size(), Question("x.com", type, kId));
}

// One MX record owned by the question's name whose exchanger is written by
// body (after the preference); RDLENGTH fitted to what body wrote.
template <class Body> TCraftedReply OneMx(Body body) {
    TCraftedReply c("x.com", kDnsTypeMx, kId, 1, 0);
    c.Pointer(kQuestionName);
    // The zero is a placeholder for RDLENGTH. The position taken right after it is the start of
    // RDATA, from which FixLength works out the real length once body is done.
    c.Fixed(kDnsTypeMx, kDnsClassIn, 0);
    const size_t rdata = c.Here();
    c.U16(10);
    body(c);
    c.FixLength(rdata);
    return c;
}

TEST(DnsReply, CompressionPointersThatLeadBackAreFollowed) {
    // Exchanger "mx" + pointer to "com", owner a pointer to the question.
    TCraftedReply c = OneMx([](TCraftedReply& c) {
        c.Label("mx");
        c.Label("x");
        // The pointer ends the name, with no zero byte after it: the one that closes the
        // question's name closes this one too.
        c.Pointer(kCom);
    });
    TDnsReply r = Read(c);
    ASSERT_EQ(r.kind, DnsReadReply);
    EXPECT_EQ(AnswersText(r), "10 mx.x.com");
}

TEST(DnsReply, PointerChainsOfSixteenHopsAreFollowedSeventeenAreNot) {
    // A record of an unknown type holds a chain of pointers, each to the one
    // before it, the first to the question's name; the exchanger points to
    // the chain's last link. Hops: the chain's links and the exchanger's own.
    for (int links : {1, 15, 16}) {
        // Two answers are counted: the record of type 99 that carries the chain and the MX record
        // that uses it. The first must be skipped by its length, yet its bytes stay reachable by
        // pointer.
        TCraftedReply c("x.com", kDnsTypeMx, kId, 2, 0);
        c.Pointer(kQuestionName);
        c.Fixed(99, kDnsClassIn, 0);
        const size_t rdata = c.Here();
        size_t previous = kQuestionName, last = 0;
        for (int i = 0; i < links; ++i) {
            last = c.Here();
            // Each link points to a lower offset, so the chain breaks no rule on direction and its
            // length alone decides.
            c.Pointer(previous);
            previous = last;
        }
        c.FixLength(rdata);
        c.Pointer(kQuestionName);
        c.Fixed(kDnsTypeMx, kDnsClassIn, 0);
        const size_t mx = c.Here();
        c.U16(5);
        c.Pointer(last);
        c.FixLength(mx);
        const TDnsReply r = Read(c);
        // With 15 links the exchanger takes 15 + 1 = 16 hops and is read; with 16 it takes 17 and
        // is refused. The owner names' pointers come on top of the 16, so the limit holds for each
        // name, not for the whole reply.
        if (links + 1 <= 16) {
            ASSERT_EQ(r.kind, DnsReadReply) << links;
            EXPECT_EQ(AnswersText(r), "5 x.com") << links;
        } else {
            EXPECT_EQ(r.kind, DnsMalformedReply) << links;
        }
    }
}

TEST(DnsReply, MalformedRecordsMakeAReplyWithoutRecords) {
    struct TCase {
        const char* label;
        TCraftedReply reply;
    };
    std::vector<TCase> cases;
    {   // the owner name is a pointer to itself
        TCraftedReply c("x.com", kDnsTypeMx, kId, 1, 0);
        c.Pointer(kRecords);
        // RDLENGTH 4 is right for the preference and a pointer, two bytes each, so the owner name
        // is the only fault in the record.
        c.Fixed(kDnsTypeMx, kDnsClassIn, 4);
        c.U16(10);
        c.Pointer(kQuestionName);
        cases.push_back({"owner points to itself", c});
    }
    {   // the owner name points forward, into its own fixed fields
        TCraftedReply c("x.com", kDnsTypeMx, kId, 1, 0);
        // The owner pointer fills 23 and 24 and the type 25 and 26, so 27 is the high byte of the
        // class, a zero. Followed, it would read as an empty name; only the ban on pointing
        // forward makes this malformed.
        c.Pointer(kRecords + 4);
        c.Fixed(kDnsTypeMx, kDnsClassIn, 4);
        c.U16(10);
        c.Pointer(kQuestionName);
        cases.push_back({"owner points forward", c});
    }
    cases.push_back({"exchanger: a label, then a pointer back to its own start", OneMx([](TCraftedReply& c) {
        // This pointer does lead to an earlier offset, so a check against the pointer's own
        // position wouldn't stop it: the name would read a.a.a without end.
        const size_t start = c.Here();
        c.Label("a");
        c.Pointer(start);
    })});
    cases.push_back({"exchanger points to itself", OneMx([](TCraftedReply& c) { c.Pointer(c.Here()); })});
    cases.push_back({"exchanger label type 0x40", OneMx([](TCraftedReply& c) {
        // The top two bits are 01 and the low six give 1. A reader that masked them off would take
        // this for the valid label "a"; 0x81 below does the same with 10.
        c.U8(0x41);
        c.U8('a');
        c.U8(0);
    })});
    cases.push_back({"exchanger label type 0x80", OneMx([](TCraftedReply& c) {
        c.U8(0x81);
        c.U8('a');
        c.U8(0);
    })});
    cases.push_back({"exchanger of 257 bytes", OneMx([](TCraftedReply& c) {
        // Four labels of 1 + 63 bytes and the zero byte make 257, over the limit of 255 for an
        // encoded name.
        for (int i = 0; i < 4; ++i) c.Label(std::string(63, 'a' + i));
        c.U8(0);
    })});
    cases.push_back({"exchanger of 256 bytes through a pointer", OneMx([](TCraftedReply& c) {
        // labels of 63, 63, 63 and 56 with their length bytes (249), then "x.com" (7)
        c.Label(std::string(63, 'a'));
        c.Label(std::string(63, 'b'));
        c.Label(std::string(63, 'c'));
        c.Label(std::string(56, 'd'));
        // Only 249 + 2 = 251 bytes are written here, within the limit. The name gets too long when
        // the seven bytes behind the pointer are added, so the length has to be counted across
        // jumps.
        c.Pointer(kQuestionName);
    })});
    {   // RDLENGTH of an MX record too short for a preference and a name
        TCraftedReply c("x.com", kDnsTypeMx, kId, 1, 0);
        c.Pointer(kQuestionName);
        // Two bytes hold the preference alone; even an empty name would need a third.
        c.Fixed(kDnsTypeMx, kDnsClassIn, 2);
        c.U16(10);
        cases.push_back({"MX RDLENGTH of 2", c});
    }
    {   // the exchanger runs past its RDLENGTH (the bytes are there)
        TCraftedReply c("x.com", kDnsTypeMx, kId, 1, 0);
        c.Pointer(kQuestionName);
        // The preference, the label and the pointer take 2 + 3 + 2 = 7 bytes. The five declared
        // end just before the pointer, so the name must be held to RDATA and not merely to the
        // datagram.
        c.Fixed(kDnsTypeMx, kDnsClassIn, 5);
        c.U16(10);
        c.Label("mx");
        c.Pointer(kQuestionName);
        cases.push_back({"exchanger longer than RDATA", c});
    }
    {   // RDLENGTH beyond the datagram
        TCraftedReply c("x.com", kDnsTypeMx, kId, 1, 0);
        c.Pointer(kQuestionName);
        c.Fixed(kDnsTypeMx, kDnsClassIn, 0xFFFF);
        c.U16(10);
        c.Pointer(kQuestionName);
        cases.push_back({"RDLENGTH of 65535", c});
    }
    {   // a skipped record's RDLENGTH one past the end
        TCraftedReply c("x.com", kDnsTypeMx, kId, 1, 0);
        c.Pointer(kQuestionName);
        c.Fixed(16, kDnsClassIn, 4);
        c.Label("abc");
        // The label wrote 03 a b c, the four bytes declared; without the last one, three remain. A
        // record that is only skipped must have its length checked as well.
        c.b.pop_back();
        cases.push_back({"TXT record cut short", c});
    }
    {   // more records counted than present
        TCraftedReply c = OneMx([](TCraftedReply& c) { c.Pointer(kQuestionName); });
        // Byte 7 is the low byte of ANCOUNT. Each push_back stores a copy, so the further changes
        // to c don't touch the cases already added.
        c.b[7] = 2;
        cases.push_back({"ANCOUNT 2 with one record", c});
        c.b[6] = c.b[7] = 0xFF;
        cases.push_back({"ANCOUNT 65535 with one record", c});
        c.b[6] = 0;
        c.b[7] = 1;
        // ANCOUNT is back to 1, which the record satisfies, and byte 9, the low byte of NSCOUNT,
        // now asks for an authority record that isn't there.
        c.b[9] = 1;
        cases.push_back({"NSCOUNT 1 with no record", c});
    }
    {   // an owner name without its end
        TCraftedReply c("x.com", kDnsTypeMx, kId, 1, 0);
        c.Label("x");
        cases.push_back({"owner without its zero byte", c});
    }
    {   // a pointer's second byte missing
        TCraftedReply c("x.com", kDnsTypeMx, kId, 1, 0);
        c.U8(0xC0);
        cases.push_back({"half a pointer", c});
    }
    for (const TCase& c : cases) {
        const TDnsReply r = Read(c.reply);
        EXPECT_EQ(r.kind, DnsMalformedReply) << c.label;
        // In "ANCOUNT 2 with one record" the first MX record is complete, and still it must not be
        // reported: one bad record discards those read before it.
        EXPECT_TRUE(r.answers.empty() && r.authorities.empty() && !r.soaOnly) << c.label;
    }
}

TEST(DnsReply, OnlyRecordsOfTheQueriedTypeAndClassInAreTaken) {
    // NS query: an A and a CNAME in the answers, an NS of class CH and an
    // SOA in the authority, then one NS of class IN.
    TCraftedReply c("x.com", kDnsTypeNs, kId, 2, 3);
    c.Pointer(kQuestionName);
    c.Fixed(1, kDnsClassIn, 4);
    c.U16(0x0A00);
    c.U16(0x0001);
    c.Pointer(kQuestionName);
    c.Fixed(5, kDnsClassIn, 2);
    c.Pointer(kQuestionName);
    c.Pointer(kQuestionName);
    // The authority section starts here, after the two counted answers. This record has the
    // queried type and differs only in its class, 3.
    c.Fixed(kDnsTypeNs, 3, 0);
    size_t rdata = c.Here();
    c.Name("chaos.x.com");
    c.FixLength(rdata);
    c.Pointer(kCom);
    c.Fixed(kDnsTypeSoa, kDnsClassIn, 0);
    rdata = c.Here();
    c.Name("a.b");
    c.Name("c.d");
    // The five 32-bit numbers that close an SOA, each written as a zero high half and a low half
    // from 0 to 4. The comma keeps both writes in the loop.
    for (int i = 0; i < 5; ++i) c.U16(0), c.U16(i);
    c.FixLength(rdata);
    c.Pointer(kQuestionName);
    c.Fixed(kDnsTypeNs, kDnsClassIn, 0);
    rdata = c.Here();
    c.Label("ns1");
    c.Pointer(kQuestionName);
    c.FixLength(rdata);
    const TDnsReply r = Read(c, kDnsTypeNs);
    ASSERT_EQ(r.kind, DnsReadReply);
    EXPECT_EQ(AnswersText(r), "");
    EXPECT_EQ(AuthoritiesText(r), "ns1.x.com");
    EXPECT_FALSE(r.soaOnly);  // there is an NS beside the SOA
    // The same bytes asked as MX: nothing of type MX anywhere, an SOA.
    std::vector<uint8_t> asMx = c.b;
    // Offset 20 is the low byte of QTYPE; the high byte is zero for both types. The question must
    // change with the query, or the reply would be foreign.
    asMx[12 + 7 + 1] = kDnsTypeMx;
    const TDnsReply m = ParseDnsReply(asMx.data(), asMx.size(), Question("x.com", kDnsTypeMx, kId));
    ASSERT_EQ(m.kind, DnsReadReply);
    EXPECT_TRUE(m.answers.empty() && m.authorities.empty());
    // The NS record of class IN is still in the bytes, but it isn't of the queried type now, so it
    // no longer keeps soaOnly from being set.
    EXPECT_TRUE(m.soaOnly);
}

// ---- Lookup rules -------------------------------------------------------

TEST(DnsRules, MailDomainOfAnAddressItem) {
    // The last bracketed part counts, and in it the text after the last @, so an @ in a quoted
    // name or local part does no harm. A bracket without its partner, outer blanks and a trailing
    // dot are dropped. Without an @ the whole item is the domain; with nothing after it the result
    // is empty.
    struct {
        const char* address;
        const char* domain;
    } cases[] = {
        {"ana@x.com", "x.com"},
        {"Nome <ana@x.com>", "x.com"},
        {"\"a@b.org\" <ana@x.com>", "x.com"},
        {"Nome <outro@y.org> <ana@x.com>", "x.com"},
        {"\"Silva, <Ana>\" <ana@x.com>", "x.com"},
        {"ana@x.com>", "x.com"},
        {"<ana@x.com", "x.com"},
        {"ana.maria@mail.x.com.br", "mail.x.com.br"},
        {"\"a@b\"@x.com", "x.com"},
        {"ana@x.com.", "x.com"},
        {"  ana@x.com  ", "x.com"},
        {"x.com", "x.com"},
        {"ana@", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(MailDomainOf(c.address), c.domain) << c.address;
}

TEST(DnsRules, BaseDomainIsTheLastThreeLabels) {
    // Labels are counted from the right: mail.x.com.br loses "mail", while a domain of three
    // labels or fewer comes back unchanged, the empty one included.
    struct {
        const char* domain;
        const char* base;
    } cases[] = {
        {"a.b.c.d.e", "c.d.e"}, {"mail.x.com.br", "x.com.br"}, {"x.com.br", "x.com.br"},
        {"x.com", "x.com"},     {"localhost", "localhost"},    {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(BaseDomainOf(c.domain), c.base) << c.domain;
}

TEST(DnsRules, LowestPreferenceFirstTiesInReplyOrder) {
    // An exchanger with an empty name says that the domain takes no mail. It is passed over even
    // when its preference 0 is the lowest, so 10 wins against it; alone, it gives the same empty
    // result as no exchangers at all. Among equal preferences the first in the reply is kept.
    struct {
        const char* label;
        std::vector<TDnsHost> exchangers;
        const char* pick;
    } cases[] = {
        {"20 then 10", {{"backup.x.com", 20}, {"primary.x.com", 10}}, "primary.x.com"},
        {"10 then 20", {{"primary.x.com", 10}, {"backup.x.com", 20}}, "primary.x.com"},
        {"ties keep reply order", {{"b.x.com", 5}, {"a.x.com", 5}, {"c.x.com", 5}}, "b.x.com"},
        {"preference 0 and 65535", {{"last.x.com", 65535}, {"first.x.com", 0}}, "first.x.com"},
        {"no mail passed over", {{"", 0}, {"mx.x.com", 10}}, "mx.x.com"},
        {"only no mail", {{"", 0}}, ""},
        {"none", {}, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(PickMailExchanger(c.exchangers), c.pick) << c.label;
}

}  // namespace
