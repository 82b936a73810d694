// A wininet that answers InternetGetConnectedState with the environment
// variable ORQ_DOUBLE_CONNECTED ("0": not connected; anything else or unset:
// connected) and notes each question in the file named by ORQ_DOUBLE_LOG.
#include <windows.h>
#include <stdio.h>

extern "C" BOOL WINAPI InternetGetConnectedState(DWORD* flags, DWORD) {
    char path[MAX_PATH];
    if (GetEnvironmentVariableA("ORQ_DOUBLE_LOG", path, sizeof path)) {
        if (FILE* f = fopen(path, "ab")) {
            fprintf(f, "InternetGetConnectedState\n");
            fclose(f);
        }
    }
    if (flags) *flags = 0x01;  // INTERNET_CONNECTION_MODEM, say
    char value[8];
    return !(GetEnvironmentVariableA("ORQ_DOUBLE_CONNECTED", value, sizeof value) && value[0] == '0');
}
