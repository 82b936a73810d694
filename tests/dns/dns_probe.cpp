// Looks up the mail exchanger of each address given, in order, and prints
// one line per address: the address, the exchanger found (or nothing) and
// the milliseconds the lookup took, separated by tabs.
#include <windows.h>
#include <stdio.h>

#include "delivery/DnsLookup.h"

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const DWORD start = GetTickCount();
        const std::string server = FindMailServer(argv[i]);
        printf("%s\t%s\t%lu\n", argv[i], server.c_str(), (unsigned long)(GetTickCount() - start));
        fflush(stdout);
    }
    return argc > 1 ? 0 : 2;
}
