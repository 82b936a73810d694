// The DNS messages of the mail-exchanger lookup, over bytes only: building a
// query datagram, reading a reply datagram, and the rules that turn an
// address into the names to look up and the records into a mail exchanger.
// Nothing here touches the network, allocates beyond its results, or raises.
#pragma once
#include <stddef.h>
#include <stdint.h>
#include <string>
#include <vector>

const uint16_t kDnsTypeNs = 2;
const uint16_t kDnsTypeSoa = 6;
const uint16_t kDnsTypeMx = 15;
const uint16_t kDnsClassIn = 1;
// A reply over UDP is read into a buffer of this size.
const size_t kDnsMaxDatagram = 512;

// ---- Query --------------------------------------------------------------

// What a reply must repeat to be taken as the answer to a query: its ID and
// its question (the name is compared without regard to letter case).
struct TDnsQuestion {
    std::string name;  // as given to BuildDnsQuery
    uint16_t type;
    uint16_t id;
};

// Builds the datagram of a standard query for name with the given type and
// ID: recursion not desired, one question of class IN, the name's letter case
// kept. One trailing dot of name is dropped. A name that cannot be a query
// (empty, an empty label, a label over 63 bytes, over 253 bytes in all)
// gives false and an empty out.
bool BuildDnsQuery(const std::string& name, uint16_t type, uint16_t id, std::vector<uint8_t>& out);

// ---- Reply --------------------------------------------------------------

enum TDnsReplyKind : uint8_t {
    // Not the answer to this query (no reply flag, another ID, another
    // question) or too short to tell: skipped, it does not count as a reply.
    DnsForeignReply,
    // The answer to this query, but its records cannot be read within the
    // datagram: counts as a reply without records.
    DnsMalformedReply,
    // The answer to this query, read.
    DnsReadReply,
};

// One host name taken from a record; preference only for MX records.
struct TDnsHost {
    std::string name;
    uint16_t preference;
};

struct TDnsReply {
    TDnsReplyKind kind;
    uint8_t rcode;
    // Only for a read reply with RCODE 0 (otherwise empty and false):
    // the answer section's records of the queried type and class IN, in reply
    // order (the name servers of an NS query, the exchangers of an MX query);
    std::vector<TDnsHost> answers;
    // the authority section's records of the queried type and class IN;
    std::vector<std::string> authorities;
    // no such records in either section but an SOA of class IN in the
    // authority section: the servers asked serve the name themselves.
    bool soaOnly;
};

// Reads the reply datagram (bytes, length) to query. Never reads outside
// the datagram: counts and lengths are checked against it, compression
// pointers are followed only backwards and at most 16 times per name, and
// a name over 255 bytes or with a label type other than length or pointer
// makes the reply malformed. Records of other types or classes are skipped.
TDnsReply ParseDnsReply(const uint8_t* bytes, size_t length, const TDnsQuestion& query);

// ---- Lookup rules -------------------------------------------------------

// The mail domain of an address item: the address inside the last "<...>"
// when there is one, then its part after the last "@" (all of it without
// one); a ">" left at its end, blanks around it and one trailing dot are
// dropped.
std::string MailDomainOf(const std::string& address);
// The last three labels of domain (all of it when it has at most three).
std::string BaseDomainOf(const std::string& domain);
// The exchanger to use first: the lowest preference, the earlier record
// among equal ones; empty names (no mail) are passed over. Empty when none.
std::string PickMailExchanger(const std::vector<TDnsHost>& exchangers);
