// Whether the machine is connected, as wininet sees it: asked anew every time.
#include "delivery/MailChannels.h"

bool IsInternetConnected() {
    HMODULE wininet = LoadLibraryA("wininet.dll");
    if (!wininet) return false;
    typedef BOOL(WINAPI * TGetConnectedState)(DWORD * flags, DWORD reserved);
    auto connected = (TGetConnectedState)(void*)GetProcAddress(wininet, "InternetGetConnectedState");
    DWORD flags = 0;
    bool result = connected && connected(&flags, 0);
    FreeLibrary(wininet);
    return result;
}
