// A recording Simple MAPI: MAPISendMail writes what it was asked to the file
// named by the environment variable ORQ_DOUBLE_LOG and answers with the code in
// ORQ_DOUBLE_RESULT (default 0, success). No mail goes anywhere.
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
}  // namespace

extern "C" ULONG WINAPI MAPISendMail(ULONG_PTR session, ULONG_PTR uiParam, MapiMessage* msg, ULONG flags, ULONG) {
    char path[MAX_PATH];
    if (GetEnvironmentVariableA("ORQ_DOUBLE_LOG", path, sizeof path)) {
        if (FILE* f = fopen(path, "ab")) {
            fprintf(f, "MAPISendMail session=%lu ui=%lu flags=%lu\n", (unsigned long)session,
                    (unsigned long)uiParam, (unsigned long)flags);
            if (msg) {
                fprintf(f, "subject=%s\nbody=%s\n", Or(msg->lpszSubject), Or(msg->lpszNoteText));
                for (ULONG i = 0; i < msg->nRecipCount; ++i)
                    fprintf(f, "recip=%lu %s <%s>\n", msg->lpRecips[i].ulRecipClass,
                            Or(msg->lpRecips[i].lpszName), Or(msg->lpRecips[i].lpszAddress));
                for (ULONG i = 0; i < msg->nFileCount; ++i)
                    fprintf(f, "file=%s as %s\n", Or(msg->lpFiles[i].lpszPathName), Or(msg->lpFiles[i].lpszFileName));
            }
            fclose(f);
        }
    }
    char code[16];
    return GetEnvironmentVariableA("ORQ_DOUBLE_RESULT", code, sizeof code) ? strtoul(code, nullptr, 0) : 0;
}
