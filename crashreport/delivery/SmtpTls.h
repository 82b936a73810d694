// TLS under an SMTP connection through the system's own TLS (SChannel in
// secur32.dll, loaded when first needed and kept): the handshake with the
// server's certificate checked, records in and out, and the closing alert.
// The SMTP client moves its texts through TlsSend and TlsReceive unchanged.
#pragma once
#include <windows.h>
#include <winsock.h>
#ifndef SECURITY_WIN32
#define SECURITY_WIN32
#endif
#include <security.h>

#include <string>

// One TLS session over a connected socket. Plain data: fill it with
// TlsHandshake, give it back with TlsRelease (also after a failure, also when
// the handshake never ran).
struct TTlsSession {
    bool HaveCredentials = false;
    bool HaveContext = false;
    bool Up = false;              // handshake done and certificate accepted
    bool Closed = false;          // the peer sent its closing alert
    CredHandle Credentials;
    CtxtHandle Context;
    std::string ServerName;
    unsigned long Header = 0, Trailer = 0, MaxMessage = 0;  // record sizes
    std::string Received;  // bytes from the socket not yet decrypted
    std::string Plain;     // decrypted bytes not yet handed out
    // Why the last step failed: a SECURITY_STATUS of SChannel, a
    // CERT_E_/TRUST_E_ code of the certificate check, or a WSA error.
    long Status = 0;
    // The error bits of the server's certificate chain (CERT_TRUST_*), as
    // the system built it.
    unsigned long ChainErrors = 0;
};

// TLS from the first byte on: the handshake with serverName (host name as the
// certificate must carry it; also sent as the server name indication), then
// the check of the server's certificate: a chain to a root the system trusts,
// valid now, for server authentication, issued to serverName. Every wait for
// the server ends within timeoutMs in all. False (Status says why) when the
// handshake or the check fails or secur32/crypt32 are missing; the session
// must not be used then. Never raises.
bool TlsHandshake(TTlsSession& tls, SOCKET s, const std::string& serverName, DWORD timeoutMs);

// Sends text encrypted, in records of at most the session's record size.
bool TlsSend(TTlsSession& tls, SOCKET s, const char* data, size_t size);

// Hands out decrypted bytes: what is already held, else waits up to
// timeoutMs for records. > 0: bytes copied into buffer; 0: the peer closed
// the session or the connection; -1: time out or failure.
int TlsReceive(TTlsSession& tls, SOCKET s, char* buffer, int size, DWORD timeoutMs);

// Sends the closing alert when the session is up (a failure is of no
// consequence: the socket is closed next).
void TlsShutdown(TTlsSession& tls, SOCKET s);

// Gives back the context and the credentials.
void TlsRelease(TTlsSession& tls);
