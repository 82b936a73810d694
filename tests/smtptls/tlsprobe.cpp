// TLS from the first byte to host:port with the given server name, through
// the SMTP client's TLS layer: "tlsprobe address port name". Prints
// "status 0x..." (0 when the handshake and the certificate check passed) and,
// after a success, the first line the server sends ("line ...").
#include <windows.h>
#include <winsock.h>
#include <stdio.h>
#include <stdlib.h>

#include "delivery/SmtpTls.h"

int main(int argc, char** argv) {
    if (argc != 4) return 2;
    WSADATA data;
    if (WSAStartup(MAKEWORD(1, 1), &data) != 0) return 3;
    SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = inet_addr(argv[1]);
    to.sin_port = htons((u_short)atoi(argv[2]));
    if (connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return 4;
    TTlsSession tls;
    bool ok = TlsHandshake(tls, s, argv[3], 20000);
    printf("status 0x%08lx chain 0x%08lx\n", (unsigned long)tls.Status, tls.ChainErrors);
    if (ok) {
        char buffer[512];
        int n = TlsReceive(tls, s, buffer, sizeof buffer - 1, 7000);
        buffer[n > 0 ? n : 0] = 0;
        printf("line %s\n", buffer);
        TlsShutdown(tls, s);
    }
    TlsRelease(tls);
    closesocket(s);
    WSACleanup();
    fflush(stdout);
    return ok ? 0 : 1;
}
