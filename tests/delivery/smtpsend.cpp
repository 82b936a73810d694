// Sends one mail with SendSmtpMail. argv[1] names a parameter file of lines
// "name hex-bytes" (code page 1252 texts, written by the test): sender,
// recipients, subject, body, attachments, server, account, password, port,
// and "stored 1" when the password is the stored (enciphered) form, which is
// deciphered as the installation does. Prints "result 0|1" and "elapsed_ms N".
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>

#include <map>
#include <string>

#include "delivery/SmtpClient.h"
#include "delivery/SmtpPassword.h"

namespace {

std::string FromHex(const char* hex) {
    std::string out;
    for (; hex[0] && hex[1]; hex += 2) {
        char pair[3] = {hex[0], hex[1], 0};
        out += (char)strtoul(pair, nullptr, 16);
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    FILE* f = fopen(argv[1], "rb");
    if (!f) return 3;
    std::map<std::string, std::string> p;
    static char line[1 << 20];
    while (fgets(line, sizeof line, f)) {
        char* blank = strchr(line, ' ');
        if (!blank) continue;
        *blank = 0;
        char* end = blank + 1 + strcspn(blank + 1, "\r\n");
        *end = 0;
        p[line] = FromHex(blank + 1);
    }
    fclose(f);
    std::string password = p["password"];
    if (p["stored"] == "1") password = DecipherSmtpPassword(password, p["account"], p["server"]);
    uint32_t port = (uint32_t)strtoul(p["port"].c_str(), nullptr, 10);
    DWORD start = GetTickCount();
    bool ok = SendSmtpMail(p["sender"], p["recipients"], p["subject"], p["body"], p["attachments"], p["server"],
                           p["account"], password, port);
    printf("result %d\nelapsed_ms %lu\n", ok ? 1 : 0, (unsigned long)(GetTickCount() - start));
    return 0;
}
