// The SMTP exchange over a blocking TCP socket. The texts (replies, message)
// are SmtpText's; this file only moves them.
#include "delivery/SmtpClient.h"

#include <winsock.h>

#include "System.h"
#include "delivery/DnsLookup.h"
#include "delivery/MailTexts.h"
#include "delivery/SmtpText.h"
#include "delivery/SmtpTls.h"
#include "dozEduva.h"
#include "report/FileNames.h"
#include "verUduzore.h"

namespace {

// One connection: its socket, its TLS session once that is up, and what was
// received beyond the last reply.
struct TSmtpLink : TSmtpSink {
    SOCKET Socket;
    TTlsSession* Tls = nullptr;
    std::string Pending;
    explicit TSmtpLink(SOCKET s) : Socket(s) {}

    // Pieces of at most 1024 bytes (over TLS one record each); each send
    // advances by what it took.
    bool Send(const std::string& text) override {
        size_t at = 0;
        while (at < text.size()) {
            size_t left = text.size() - at;
            size_t piece = left < 1024 ? left : 1024;
            if (Tls) {
                if (!TlsSend(*Tls, Socket, text.data() + at, piece)) return false;
                at += piece;
                continue;
            }
            int n = send(Socket, text.data() + at, (int)piece, 0);
            if (n <= 0) return false;
            at += (size_t)n;
        }
        return true;
    }
};

bool SmtpSendText(TSmtpLink& link, const std::string& text) {
    return link.Send(text);
}

// Waits up to ms for the socket to become readable (writable with forWrite);
// a failed connect shows in the except set.
bool WaitSocket(SOCKET s, DWORD ms, bool forWrite) {
    fd_set ready, failed;
    FD_ZERO(&ready);
    FD_ZERO(&failed);
    FD_SET(s, &ready);
    FD_SET(s, &failed);
    timeval tv;
    tv.tv_sec = (long)(ms / 1000);
    tv.tv_usec = (long)(ms % 1000) * 1000;
    int r = forWrite ? select(0, nullptr, &ready, &failed, &tv) : select(0, &ready, nullptr, &failed, &tv);
    return r > 0 && FD_ISSET(s, &ready) && !FD_ISSET(s, &failed);
}

// Up to size bytes of the server's text within ms: > 0 bytes, otherwise
// the connection gave nothing (closed, failed, time out).
int ReceiveText(TSmtpLink& link, char* buffer, int size, DWORD ms) {
    if (link.Tls) return TlsReceive(*link.Tls, link.Socket, buffer, size, ms);
    if (!WaitSocket(link.Socket, ms, false)) return -1;
    return recv(link.Socket, buffer, size, 0);
}

// What the EHLO reply offers.
struct TSmtpOffers {
    bool AuthLogin = false;
    bool StartTls = false;
};

// Reads one whole reply within one deadline. True when every line carries
// the expected code; offers (when given) notes what the reply offers.
bool SmtpReadReply(TSmtpLink& link, const std::string& expected, TSmtpOffers* offers) {
    DWORD start = GetTickCount();
    for (;;) {
        TSmtpReplyScan scan = ScanSmtpReply(link.Pending, expected);
        if (scan.State == srBroken) return false;
        if (scan.State == srComplete) {
            link.Pending.erase(0, scan.Length);
            if (offers && scan.AuthLogin) offers->AuthLogin = true;
            if (offers && scan.StartTls) offers->StartTls = true;
            return scan.CodeMatches;
        }
        DWORD spent = GetTickCount() - start;
        if (spent >= SmtpReplyTimeoutMs) return false;
        char buffer[1024];
        int n = ReceiveText(link, buffer, sizeof buffer, SmtpReplyTimeoutMs - spent);
        if (n <= 0) return false;
        link.Pending.append(buffer, (size_t)n);
    }
}

// Sends command + CR LF (nothing when command is empty: the greeting) and
// reads the reply.
bool SmtpCommand(TSmtpLink& link, const std::string& command, const std::string& expected,
                 TSmtpOffers* offers = nullptr) {
    if (!command.empty() && !SmtpSendText(link, command + "\r\n")) return false;
    return SmtpReadReply(link, expected, offers);
}

// The IPv4 address of a host name or dotted address, INADDR_NONE when none.
u_long HostAddress(const std::string& host) {
    u_long address = inet_addr(host.c_str());
    if (address != INADDR_NONE) return address;
    hostent* h = gethostbyname(host.c_str());
    if (!h || h->h_addrtype != AF_INET || !h->h_addr_list || !h->h_addr_list[0]) return INADDR_NONE;
    return *reinterpret_cast<u_long*>(h->h_addr_list[0]);
}

// connect without blocking, given up after SmtpConnectTimeoutMs: a peer that
// never accepts would otherwise hold the caller (the handling thread, with
// every other thread frozen) for minutes. The socket is blocking again after.
bool ConnectWithTimeout(SOCKET s, u_long address, uint16_t port) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = address;
    to.sin_port = htons(port);
    u_long nonBlocking = 1;
    if (ioctlsocket(s, FIONBIO, &nonBlocking) != 0) return false;
    bool ok = connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    if (!ok && WSAGetLastError() == WSAEWOULDBLOCK && WaitSocket(s, SmtpConnectTimeoutMs, true)) {
        int error = 0;
        int size = sizeof error;
        ok = getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &size) == 0 && error == 0;
    }
    u_long blocking = 0;
    if (ioctlsocket(s, FIONBIO, &blocking) != 0) ok = false;
    return ok;
}

struct TDelivery {
    std::string Sender, Recipients, Subject, Body, Attachments, Server, Account, Password;
    uint32_t Port;
};

// EHLO, or HELO when EHLO is refused (then nothing is offered). False when
// both are refused.
bool Greet(TSmtpLink& link, const std::string& computer, TSmtpOffers& offers) {
    offers = TSmtpOffers();
    if (SmtpCommand(link, "EHLO " + computer, "250", &offers)) return true;
    offers = TSmtpOffers();
    return SmtpCommand(link, "HELO " + computer, "250");
}

// The port of TLS from the first byte ("submissions").
const uint16_t kImplicitTlsPort = 465;
// The whole TLS handshake, the certificate check included.
const DWORD kTlsHandshakeMs = 20000;

// Steps from the connection to QUIT over an open socket (closed by the
// caller, who also gives back the TLS session).
bool DeliverOver(TSmtpLink& link, TTlsSession& tls, TDelivery d) {
    if (d.Server.empty()) d.Server = FindMailServer(d.Recipients);
    if (d.Server.empty()) return false;
    u_long address = HostAddress(d.Server);
    if (address == INADDR_NONE) return false;
    uint16_t port = (uint16_t)(d.Port & 0xFFFF);
    if (!ConnectWithTimeout(link.Socket, address, port)) return false;
    if (port == kImplicitTlsPort) {
        if (!TlsHandshake(tls, link.Socket, d.Server, kTlsHandshakeMs)) return false;
        link.Tls = &tls;
    }
    if (!SmtpCommand(link, "", "220")) return false;

    std::string computer = GetComputerNameStr();
    TSmtpOffers offers;
    if (!Greet(link, computer, offers)) return false;
    if (offers.StartTls && !link.Tls) {
        // Once the server offers TLS nothing else goes out in clear: a refused
        // STARTTLS, a failed handshake or a certificate that does not pass
        // ends the delivery through this server.
        if (!SmtpCommand(link, "STARTTLS", "220")) {
            SmtpCommand(link, "QUIT", "221");
            return false;
        }
        // Bytes after the 220 came in clear: never taken as the server's.
        link.Pending.clear();
        if (!TlsHandshake(tls, link.Socket, d.Server, kTlsHandshakeMs)) return false;
        link.Tls = &tls;
        // What the server offers is asked again, under TLS.
        if (!Greet(link, computer, offers)) {
            SmtpCommand(link, "QUIT", "221");
            return false;
        }
    }
    bool authLogin = offers.AuthLogin;

    int count = FormatAddressList(d.Recipients);
    // Without a sender the mail comes from its (first) recipient.
    if (d.Sender.empty()) d.Sender = verUduzore::SubStr(d.Recipients, 1, ',');

    bool delivered = false;
    bool proceed = true;
    if (!d.Account.empty() || !d.Password.empty()) {
        proceed = authLogin && SmtpCommand(link, "AUTH LOGIN", "334") &&
                  SmtpCommand(link, dozEduva::Encode(d.Account), "334") &&
                  SmtpCommand(link, dozEduva::Encode(d.Password), "235");
    }
    if (proceed) proceed = SmtpCommand(link, "MAIL FROM:" + BracketAddress(d.Sender, false), "250");
    if (proceed) {
        int accepted = 0;
        for (int i = 1; i <= count; ++i)
            if (SmtpCommand(link, "RCPT TO:" + BracketAddress(verUduzore::SubStr(d.Recipients, i, ','), false), "250"))
                ++accepted;
        proceed = accepted > 0;
    }
    if (proceed && d.Subject.empty() && d.Body.empty()) {
        delivered = SmtpCommand(link, "RSET", "250");
        proceed = false;
    }
    if (proceed && SmtpCommand(link, "DATA", "354")) {
        if (!SmtpWriteMessage(link, SmtpDateText(), d.Recipients, d.Sender, d.Subject, d.Body, d.Attachments)) {
            // Leave without the end of data: the server drops the unfinished
            // transaction, and a broken mail is never delivered.
            return false;
        }
        // The mail is delivered once its end of data is accepted.
        delivered = SmtpSendText(link, SmtpEndOfData) && SmtpReadReply(link, "250", nullptr);
    }
    // A server that does not answer QUIT as it should has the mail all the same.
    SmtpCommand(link, "QUIT", "221");
    return delivered;
}

bool SmtpDeliver(const TDelivery& d) {
    SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
    if (s == INVALID_SOCKET) return false;
    bool result = false;
    TSmtpLink link(s);
    TTlsSession tls;
    System::TryExcept([&] { result = DeliverOver(link, tls, d); }, [&](System::TObject*) { result = false; });
    TlsShutdown(tls, s);
    TlsRelease(tls);
    closesocket(s);
    return result;
}

bool SendGuarded(const TDelivery& d) {
    if (!d.Server.empty()) return SmtpDeliver(d);
    std::string list = d.Recipients;
    int n = FormatAddressList(list);
    bool any = false;
    for (int i = 1; i <= n; ++i) {
        TDelivery one = d;
        one.Recipients = verUduzore::SubStr(list, i, ',');
        // Every recipient gets its own try, also after a success.
        if (SmtpDeliver(one)) any = true;
    }
    return any;
}

}  // namespace

bool SendSmtpMail(const std::string& sender, const std::string& recipients, const std::string& subject,
                  const std::string& body, const std::string& attachments, const std::string& server,
                  const std::string& account, const std::string& password, uint32_t port) {
    if (recipients.empty()) return false;
    WSADATA data;
    if (WSAStartup(MAKEWORD(1, 1), &data) != 0) return false;
    bool result = false;
    TDelivery d{sender, recipients, subject, body, attachments, server, account, password, port};
    System::TryExcept([&] { result = SendGuarded(d); }, [&](System::TObject*) { result = false; });
    WSACleanup();
    return result;
}
