// Loads mapi32.dll as the crash reporter's mailer will, sends one message with
// MAPISendMail and exits with its result.
#include <windows.h>
#include <stdio.h>

// This and the next struct are laid out by hand for MAPI, so field order and sizes are part of the
// call's contract.
struct MapiRecipDesc { ULONG ulReserved, ulRecipClass; LPSTR lpszName, lpszAddress; ULONG ulEIDSize; LPVOID lpEntryID; };
struct MapiMessage {
    ULONG ulReserved; LPSTR lpszSubject, lpszNoteText, lpszMessageType, lpszDateReceived, lpszConversationID;
    ULONG flFlags; MapiRecipDesc* lpOriginator; ULONG nRecipCount; MapiRecipDesc* lpRecips;
    ULONG nFileCount; void* lpFiles;
};
typedef ULONG(WINAPI* TSendMail)(ULONG_PTR, ULONG_PTR, MapiMessage*, ULONG, ULONG);

int main() {
    HMODULE m = LoadLibraryA("mapi32.dll");
    if (!m) { printf("no mapi32\n"); return 100; }
    TSendMail send = (TSendMail)(void*)GetProcAddress(m, "MAPISendMail");
    if (!send) { printf("no MAPISendMail\n"); return 101; }
    MapiRecipDesc to = {0, 1, (LPSTR) "Suporte", (LPSTR) "SMTP:suporte@example.com", 0, nullptr};
    // Zeroing leaves the originator null and the attachment count at zero, so only the fields set
    // below carry anything.
    MapiMessage msg = {};
    msg.lpszSubject = (LPSTR) "Relat\xf3rio";
    msg.lpszNoteText = (LPSTR) "corpo";
    msg.nRecipCount = 1;
    msg.lpRecips = &to;
    // Session, window and flags are all zero: MAPI uses a session for this call alone and has no
    // dialog to show.
    ULONG r = send(0, 0, &msg, 0, 0);
    printf("result %lu\n", r);
    return (int)r;
}
