// A recording Simple MAPI: MAPISendMail writes what it was asked to the file
// named by the environment variable ORQ_DOUBLE_LOG and answers with the code in
// ORQ_DOUBLE_RESULT (default 0, success). No mail goes anywhere.
// It also records whether the parent window was topmost during the call, and
// on request waits ORQ_DOUBLE_WAIT_MS milliseconds inside the call; with
// ORQ_DOUBLE_WATCH naming a file mapping whose first 32 bits a thread of the
// caller counts up, it records how far that count moved during the wait (so a
// test sees which threads run while MAPI has the call).
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>

namespace {
struct MapiRecipDesc { ULONG ulReserved, ulRecipClass; LPSTR lpszName, lpszAddress; ULONG ulEIDSize; LPVOID lpEntryID; };
struct MapiFileDesc { ULONG ulReserved, flFlags, nPosition; LPSTR lpszPathName, lpszFileName; LPVOID lpFileType; };
struct MapiMessage {
    ULONG ulReserved; LPSTR lpszSubject, lpszNoteText, lpszMessageType, lpszDateReceived, lpszConversationID;
    ULONG flFlags; MapiRecipDesc* lpOriginator; ULONG nRecipCount; MapiRecipDesc* lpRecips;
    ULONG nFileCount; MapiFileDesc* lpFiles;
};
const char* Or(const char* s) { return s ? s : ""; }

void WaitAndWatch(FILE* f) {
    char text[64];
    if (!GetEnvironmentVariableA("ORQ_DOUBLE_WAIT_MS", text, sizeof text)) return;
    DWORD ms = strtoul(text, nullptr, 0);
    volatile LONG* counter = nullptr;
    HANDLE mapping = nullptr;
    if (GetEnvironmentVariableA("ORQ_DOUBLE_WATCH", text, sizeof text)) {
        mapping = OpenFileMappingA(FILE_MAP_READ, FALSE, text);
        if (mapping) counter = (volatile LONG*)MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, sizeof(LONG));
    }
    LONG before = counter ? *counter : 0;
    Sleep(ms);
    if (counter) {
        fprintf(f, "watched_moved=%ld\n", (long)(*counter - before));
        UnmapViewOfFile((void*)counter);
    }
    if (mapping) CloseHandle(mapping);
}
}  // namespace

extern "C" ULONG WINAPI MAPISendMail(ULONG_PTR session, ULONG_PTR uiParam, MapiMessage* msg, ULONG flags, ULONG) {
    char path[MAX_PATH];
    if (GetEnvironmentVariableA("ORQ_DOUBLE_LOG", path, sizeof path)) {
        if (FILE* f = fopen(path, "ab")) {
            fprintf(f, "MAPISendMail session=%lu ui=%lu flags=%lu\n", (unsigned long)session,
                    (unsigned long)uiParam, (unsigned long)flags);
            if (uiParam)
                fprintf(f, "owner_topmost=%d\n",
                        (GetWindowLongA((HWND)uiParam, GWL_EXSTYLE) & WS_EX_TOPMOST) ? 1 : 0);
            if (msg) {
                fprintf(f, "subject=%s\nbody=%s\n", Or(msg->lpszSubject), Or(msg->lpszNoteText));
                for (ULONG i = 0; i < msg->nRecipCount; ++i)
                    fprintf(f, "recip=%lu %s <%s>\n", msg->lpRecips[i].ulRecipClass,
                            Or(msg->lpRecips[i].lpszName), Or(msg->lpRecips[i].lpszAddress));
                for (ULONG i = 0; i < msg->nFileCount; ++i)
                    fprintf(f, "file=%s as %s position=%ld flags=%lu\n", Or(msg->lpFiles[i].lpszPathName),
                            Or(msg->lpFiles[i].lpszFileName), (long)msg->lpFiles[i].nPosition,
                            (unsigned long)msg->lpFiles[i].flFlags);
            }
            WaitAndWatch(f);
            fclose(f);
        }
    }
    char code[16];
    return GetEnvironmentVariableA("ORQ_DOUBLE_RESULT", code, sizeof code) ? strtoul(code, nullptr, 0) : 0;
}
