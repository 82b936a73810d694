// Helpers shared by the DNS message tests: hex, the reader's results as
// text, and a small builder of hand-made replies.
#pragma once
#include <stdint.h>
#include <string>
#include <vector>

#include "delivery/DnsMessage.h"

inline std::vector<uint8_t> FromHex(const std::string& hex) {
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back((uint8_t)std::stoul(hex.substr(i, 2), nullptr, 16));
    return bytes;
}

inline std::string ToHex(const std::vector<uint8_t>& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (uint8_t b : bytes) {
        s.push_back(digits[b >> 4]);
        s.push_back(digits[b & 15]);
    }
    return s;
}

// "preference name" joined by "|", as the generated vectors give them.
inline std::string AnswersText(const TDnsReply& r) {
    std::string s;
    for (const TDnsHost& h : r.answers) s += (s.empty() ? "" : "|") + std::to_string(h.preference) + " " + h.name;
    return s;
}

inline std::string AuthoritiesText(const TDnsReply& r) {
    std::string s;
    for (const std::string& n : r.authorities) s += (s.empty() ? "" : "|") + n;
    return s;
}

// A reply built byte by byte: the header (response, authoritative, RCODE 0),
// one question of class IN, then whatever the test appends.
struct TCraftedReply {
    std::vector<uint8_t> b;

    TCraftedReply(const std::string& qname, uint16_t qtype, uint16_t id, uint16_t ancount, uint16_t nscount) {
        U16(id);
        U16(0x8400);
        U16(1);
        U16(ancount);
        U16(nscount);
        U16(0);
        Name(qname);
        U16(qtype);
        U16(kDnsClassIn);
    }
    size_t Here() const { return b.size(); }
    void U8(unsigned v) { b.push_back((uint8_t)v); }
    void U16(unsigned v) {
        U8(v >> 8);
        U8(v);
    }
    void Label(const std::string& text) {
        U8(text.size());
        b.insert(b.end(), text.begin(), text.end());
    }
    // Labels of a dotted name and the zero byte.
    void Name(const std::string& dotted) {
        size_t start = 0;
        while (start < dotted.size()) {
            size_t dot = dotted.find('.', start);
            if (dot == std::string::npos) dot = dotted.size();
            Label(dotted.substr(start, dot - start));
            start = dot + 1;
        }
        U8(0);
    }
    void Pointer(size_t offset) { U16(0xC000 | offset); }
    // TYPE, CLASS, TTL and RDLENGTH of a record whose owner was just written.
    void Fixed(uint16_t type, uint16_t rclass, uint16_t rdlength) {
        U16(type);
        U16(rclass);
        U16(0);
        U16(60);
        U16(rdlength);
    }
    // Sets the RDLENGTH of a record whose RDATA starts at rdata.
    void FixLength(size_t rdata) {
        const size_t n = b.size() - rdata;
        b[rdata - 2] = (uint8_t)(n >> 8);
        b[rdata - 1] = (uint8_t)n;
    }
};

inline TDnsQuestion Question(const std::string& name, uint16_t type, uint16_t id) {
    TDnsQuestion q;
    q.name = name;
    q.type = type;
    q.id = id;
    return q;
}
