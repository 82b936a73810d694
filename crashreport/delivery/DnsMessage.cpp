// DNS query building, reply reading and the lookup's rules (RFC 1035).
#include "delivery/DnsMessage.h"

namespace {

const size_t kHeaderSize = 12;
const size_t kMaxLabel = 63;
const size_t kMaxNameText = 253;   // a name of 255 bytes on the wire
const size_t kMaxNameWire = 255;
const int kMaxPointerHops = 16;

uint16_t Get16(const uint8_t* p) { return (uint16_t)((p[0] << 8) | p[1]); }
void Put16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back((uint8_t)(v >> 8));
    out.push_back((uint8_t)v);
}

std::string WithoutTrailingDot(const std::string& name) {
    if (!name.empty() && name.back() == '.') return name.substr(0, name.size() - 1);
    return name;
}

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? (char)(c - 'A' + 'a') : c; }

bool SameName(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
    return true;
}

// Reads the name at offset. end: the offset just past the name where it
// stands (after its zero byte or its first pointer). text (may be null): the
// labels joined with ".", empty for the root. Each pointer must lead before
// the labels it follows, so the walk always moves towards the start and a
// loop cannot form; the hop limit bounds the work besides.
bool ReadDnsName(const uint8_t* bytes, size_t length, size_t offset, size_t& end, std::string* text) {
    size_t pos = offset;
    size_t segmentStart = offset;
    size_t wire = 0;
    int hops = 0;
    bool jumped = false;
    if (text) text->clear();
    for (;;) {
        if (pos >= length) return false;
        const uint8_t b = bytes[pos];
        if (b == 0) {
            if (!jumped) end = pos + 1;
            return wire + 1 <= kMaxNameWire;
        }
        if ((b & 0xC0) == 0xC0) {
            if (pos + 1 >= length) return false;
            const size_t target = ((size_t)(b & 0x3F) << 8) | bytes[pos + 1];
            if (target >= segmentStart || ++hops > kMaxPointerHops) return false;
            if (!jumped) end = pos + 2;
            jumped = true;
            pos = segmentStart = target;
            continue;
        }
        if (b & 0xC0) return false;  // 0x40 and 0x80: extended and reserved label types
        if (pos + 1 + b > length) return false;
        wire += 1 + b;
        if (wire + 1 > kMaxNameWire) return false;
        if (text) {
            if (!text->empty()) text->push_back('.');
            text->append(reinterpret_cast<const char*>(bytes + pos + 1), b);
        }
        pos += 1 + b;
    }
}

// Reads one section of count records from pos on; takes those of the
// queried type and class IN into hosts; notes an SOA of class IN.
bool ReadDnsRecords(const uint8_t* bytes, size_t length, size_t& pos, unsigned count, uint16_t type,
                 std::vector<TDnsHost>& hosts, bool& sawSoa) {
    for (unsigned i = 0; i < count; ++i) {
        size_t end = 0;
        if (!ReadDnsName(bytes, length, pos, end, nullptr)) return false;
        if (end + 10 > length) return false;
        const uint16_t rtype = Get16(bytes + end);
        const uint16_t rclass = Get16(bytes + end + 2);
        const size_t rdata = end + 10;
        const size_t rdlength = Get16(bytes + end + 8);
        if (rdata + rdlength > length) return false;
        pos = rdata + rdlength;
        if (rclass != kDnsClassIn) continue;
        if (rtype == kDnsTypeSoa) sawSoa = true;
        if (rtype != type) continue;
        TDnsHost host;
        host.preference = 0;
        size_t nameAt = rdata;
        if (type == kDnsTypeMx) {
            if (rdlength < 3) return false;
            host.preference = Get16(bytes + rdata);
            nameAt += 2;
        }
        // The name must end inside RDATA; what it points to lies before it.
        size_t nameEnd = 0;
        if (!ReadDnsName(bytes, rdata + rdlength, nameAt, nameEnd, &host.name)) return false;
        hosts.push_back(host);
    }
    return true;
}

}  // namespace

bool BuildDnsQuery(const std::string& name, uint16_t type, uint16_t id, std::vector<uint8_t>& out) {
    out.clear();
    const std::string n = WithoutTrailingDot(name);
    if (n.empty() || n.size() > kMaxNameText) return false;
    std::vector<uint8_t> q;
    q.reserve(kHeaderSize + n.size() + 6);
    Put16(q, id);
    Put16(q, 0);  // standard query, recursion not desired
    Put16(q, 1);  // QDCOUNT
    Put16(q, 0);
    Put16(q, 0);
    Put16(q, 0);
    size_t start = 0;
    for (;;) {
        size_t dot = n.find('.', start);
        if (dot == std::string::npos) dot = n.size();
        const size_t label = dot - start;
        if (label == 0 || label > kMaxLabel) return false;
        q.push_back((uint8_t)label);
        q.insert(q.end(), n.begin() + start, n.begin() + dot);
        if (dot == n.size()) break;
        start = dot + 1;
    }
    q.push_back(0);
    Put16(q, type);
    Put16(q, kDnsClassIn);
    out.swap(q);
    return true;
}

TDnsReply ParseDnsReply(const uint8_t* bytes, size_t length, const TDnsQuestion& query) {
    TDnsReply reply;
    reply.kind = DnsForeignReply;
    reply.rcode = 0;
    reply.soaOnly = false;
    if (!bytes || length < kHeaderSize) return reply;
    const bool isResponse = (bytes[2] & 0x80) != 0;
    if (!isResponse || Get16(bytes) != query.id || Get16(bytes + 4) != 1) return reply;

    // The question must be this query's, read from the reply itself.
    size_t pos = 0;
    std::string qname;
    if (!ReadDnsName(bytes, length, kHeaderSize, pos, &qname)) return reply;
    if (pos + 4 > length) return reply;
    if (!SameName(qname, WithoutTrailingDot(query.name)) || Get16(bytes + pos) != query.type ||
        Get16(bytes + pos + 2) != kDnsClassIn)
        return reply;
    pos += 4;

    reply.kind = DnsMalformedReply;
    reply.rcode = bytes[3] & 0x0F;
    std::vector<TDnsHost> answers, authorities;
    // Only an SOA in the authority section says the servers serve the name.
    bool sawSoa = false, soaInAnswers = false;
    if (!ReadDnsRecords(bytes, length, pos, Get16(bytes + 6), query.type, answers, soaInAnswers)) return reply;
    if (!ReadDnsRecords(bytes, length, pos, Get16(bytes + 8), query.type, authorities, sawSoa)) return reply;
    reply.kind = DnsReadReply;
    if (reply.rcode != 0) return reply;
    reply.answers.swap(answers);
    for (const TDnsHost& h : authorities) reply.authorities.push_back(h.name);
    reply.soaOnly = reply.answers.empty() && reply.authorities.empty() && sawSoa;
    return reply;
}

std::string MailDomainOf(const std::string& address) {
    std::string a = address;
    const size_t open = a.rfind('<');
    if (open != std::string::npos) {
        const size_t close = a.find('>', open + 1);
        a = a.substr(open + 1, close == std::string::npos ? std::string::npos : close - open - 1);
    }
    const size_t at = a.rfind('@');
    if (at != std::string::npos) a = a.substr(at + 1);
    if (!a.empty() && a.back() == '>') a.pop_back();  // "ana@x.com>" without its "<"
    const size_t first = a.find_first_not_of(" \t");
    if (first == std::string::npos) return std::string();
    a = a.substr(first, a.find_last_not_of(" \t") - first + 1);
    return WithoutTrailingDot(a);
}

std::string BaseDomainOf(const std::string& domain) {
    size_t pos = domain.size();
    for (int dots = 0; dots < 3; ++dots) {
        if (pos == 0) return domain;
        pos = domain.rfind('.', pos - 1);
        if (pos == std::string::npos) return domain;
    }
    return domain.substr(pos + 1);
}

std::string PickMailExchanger(const std::vector<TDnsHost>& exchangers) {
    const TDnsHost* best = nullptr;
    for (const TDnsHost& h : exchangers)
        if (!h.name.empty() && (!best || h.preference < best->preference)) best = &h;
    return best ? best->name : std::string();
}
