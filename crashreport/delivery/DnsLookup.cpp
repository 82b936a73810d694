// The mail-exchanger lookup over Windows Sockets 1.1: non-recursive queries
// over UDP from two root servers down the referrals to the domain's name
// servers, then the MX query. The messages themselves are DnsMessage's.
#include "delivery/DnsLookup.h"

#include <windows.h>
#include <winsock.h>
#include <ntsecapi.h>

#include <vector>

#include "System.h"
#include "process/CrashNotes.h"
#include "delivery/DnsMessage.h"

namespace {

// Two of the published root servers; the system resolver gives their addresses.
const char* const kRootServers[] = {"a.root-servers.net", "m.root-servers.net"};
// The whole lookup ends by this time however the servers behave, so a dead
// or slow DNS does not hold the handling thread for minutes.
const DWORD kLookupMs = 30000;
// How long one query waits for the next reply that counts.
const DWORD kReplyWaitMs = 5000;
// Servers one query is sent to: the first that resolve, in list order.
const size_t kMaxServersPerQuery = 4;
const int kMaxReferralRounds = 10;

struct TDeadline {
    DWORD start;
    DWORD Left() const {
        const DWORD spent = GetTickCount() - start;  // unsigned: right across the tick count's wrap
        return spent >= kLookupMs ? 0 : kLookupMs - spent;
    }
};

typedef std::vector<std::string> TNames;

struct TQueryResult {
    std::vector<TDnsHost> answers;
    TNames authorities;
    bool soaOnly;
};

ULONG ResolveHostAddress(const std::string& host) {
    ULONG address = inet_addr(host.c_str());
    if (address != INADDR_NONE) return address;
    const hostent* entry = gethostbyname(host.c_str());
    if (!entry || entry->h_addrtype != AF_INET || entry->h_length != 4 || !entry->h_addr_list[0]) return INADDR_NONE;
    memcpy(&address, entry->h_addr_list[0], 4);
    return address;
}

// Sends the query to the servers and waits for the first reply with records.
// Only a datagram from one of the addresses asked, from port 53, that
// repeats the query's random ID and question is taken; anything else is
// skipped and does not shorten the wait of the servers still expected.
void ExchangeQuery(SOCKET s, const TDeadline& deadline, const std::string& name, const TNames& servers,
                   uint16_t type, TQueryResult& result) {
    TDnsQuestion question;
    question.name = name;
    question.type = type;
    if (!RtlGenRandom(&question.id, sizeof question.id)) return;
    std::vector<uint8_t> query;
    if (!BuildDnsQuery(name, type, question.id, query)) return;

    std::vector<ULONG> asked;
    for (const std::string& server : servers) {
        if (asked.size() >= kMaxServersPerQuery || deadline.Left() == 0) break;
        if (server.empty()) continue;
        const ULONG address = ResolveHostAddress(server);
        if (address == INADDR_NONE) continue;
        bool again = false;
        for (ULONG a : asked) again = again || a == address;
        if (again) continue;
        sockaddr_in to;
        memset(&to, 0, sizeof to);
        to.sin_family = AF_INET;
        to.sin_port = htons(53);
        to.sin_addr.s_addr = address;
        if (sendto(s, reinterpret_cast<const char*>(query.data()), (int)query.size(), 0,
                   reinterpret_cast<const sockaddr*>(&to), sizeof to) == (int)query.size())
            asked.push_back(address);
    }

    size_t expected = asked.size();
    DWORD waitFrom = GetTickCount();
    uint8_t buffer[kDnsMaxDatagram];
    while (expected > 0) {
        const DWORD waited = GetTickCount() - waitFrom;
        DWORD wait = waited >= kReplyWaitMs ? 0 : kReplyWaitMs - waited;
        if (deadline.Left() < wait) wait = deadline.Left();
        if (wait == 0) break;
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(s, &readable);
        timeval tv;
        tv.tv_sec = wait / 1000;
        tv.tv_usec = (wait % 1000) * 1000;
        if (select(0, &readable, nullptr, nullptr, &tv) != 1) break;
        sockaddr_in from;
        int fromLength = sizeof from;
        const int n = recvfrom(s, reinterpret_cast<char*>(buffer), sizeof buffer, 0,
                               reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (n == SOCKET_ERROR) {
            // Windows reports an earlier datagram's ICMP "port unreachable"
            // and an oversized datagram here: neither ends the wait for others.
            const int error = WSAGetLastError();
            if (error == WSAECONNRESET || error == WSAEMSGSIZE) continue;
            break;
        }
        bool fromAsked = false;
        for (ULONG a : asked) fromAsked = fromAsked || a == from.sin_addr.s_addr;
        if (!fromAsked || from.sin_port != htons(53)) continue;
        TDnsReply reply = ParseDnsReply(buffer, (size_t)n, question);
        if (reply.kind == DnsForeignReply) continue;
        if (reply.kind == DnsReadReply && reply.rcode == 0) {
            const bool usable = !reply.answers.empty() ||
                                (type == kDnsTypeNs && (!reply.authorities.empty() || reply.soaOnly));
            if (usable) {
                result.answers.swap(reply.answers);
                result.authorities.swap(reply.authorities);
                result.soaOnly = type == kDnsTypeNs && reply.soaOnly;
                break;
            }
        }
        --expected;  // a reply without records, an error or a malformed one
        waitFrom = GetTickCount();
    }
}

// One query over a socket of its own. result: empty when no server gave
// records in time.
void DnsQuery(const TDeadline& deadline, const std::string& name, const TNames& servers, uint16_t type,
              TQueryResult& result) {
    result.answers.clear();
    result.authorities.clear();
    result.soaOnly = false;
    if (deadline.Left() == 0) return;
    SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (s == INVALID_SOCKET) return;
    sockaddr_in local;
    memset(&local, 0, sizeof local);
    local.sin_family = AF_INET;
    if (bind(s, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        closesocket(s);
        return;
    }
    System::TryFinally([&] { ExchangeQuery(s, deadline, name, servers, type, result); }, [&] { closesocket(s); });
}

TNames NamesOf(const std::vector<TDnsHost>& hosts) {
    TNames names;
    for (const TDnsHost& h : hosts) names.push_back(h.name);
    return names;
}

// An NS query of name at servers: the name servers answered (or, when the
// reply holds only an SOA, the servers asked, which serve the name
// themselves) and those of the referral.
void NsQuery(const TDeadline& deadline, const std::string& name, const TNames& servers, TNames& answered,
             TNames& referred) {
    TQueryResult r;
    DnsQuery(deadline, name, servers, kDnsTypeNs, r);
    answered = r.soaOnly ? servers : NamesOf(r.answers);
    referred = r.authorities;
}

std::string MxQuery(const TDeadline& deadline, const std::string& name, const TNames& servers) {
    TQueryResult r;
    DnsQuery(deadline, name, servers, kDnsTypeMx, r);
    return PickMailExchanger(r.answers);
}

__attribute__((noinline)) void LookUpMailServer(const std::string& address, std::string& result) {
    TDeadline deadline;
    deadline.start = GetTickCount();
    const std::string domain = MailDomainOf(address);
    const std::string base = BaseDomainOf(domain);
    if (domain.empty()) return;

    TNames a, b, c;
    NsQuery(deadline, base, TNames(kRootServers, kRootServers + 2), a, b);
    if (b.empty()) return;  // no referral from the root
    TNames asked = b;
    NsQuery(deadline, base, asked, a, c);
    for (int round = 0; round < kMaxReferralRounds && a.empty() && !c.empty(); ++round) {
        asked = c;
        NsQuery(deadline, base, asked, a, b);
        c = b;
    }
    // The name servers of the last referral are taken as the domain's.
    if (a.empty() && !b.empty()) a = b;

    result = MxQuery(deadline, domain, a);
    if (result.empty() && domain != base) result = MxQuery(deadline, base, a);
}

}  // namespace

std::string FindMailServer(const std::string& address) {
    std::string result;
    WSADATA data;
    if (WSAStartup(MAKEWORD(1, 1), &data) != 0) return result;
    if (System::TryExcept([&] { LookUpMailServer(address, result); }, [](System::TObject*) { NoteSwallowedFault(npMailServerLookup); }))
        result.clear();
    WSACleanup();
    return result;
}
