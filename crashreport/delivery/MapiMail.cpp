// Channel 3: Simple MAPI.
#include <vector>

#include "System.h"
#include "process/CrashHelpers.h"
#include "process/Threads.h"
#include "delivery/MailChannels.h"
#include "delivery/MailTexts.h"
#include "verUduzore.h"

namespace {

// The Simple MAPI records, 32-bit layout of the Windows SDK.
struct TMapiRecipDesc {
    ULONG ulReserved, ulRecipClass;
    LPSTR lpszName, lpszAddress;
    ULONG ulEIDSize;
    LPVOID lpEntryID;
};
struct TMapiFileDesc {
    ULONG ulReserved, flFlags, nPosition;
    LPSTR lpszPathName, lpszFileName;
    LPVOID lpFileType;
};
struct TMapiMessage {
    ULONG ulReserved;
    LPSTR lpszSubject, lpszNoteText, lpszMessageType, lpszDateReceived, lpszConversationID;
    ULONG flFlags;
    TMapiRecipDesc* lpOriginator;
    ULONG nRecipCount;
    TMapiRecipDesc* lpRecips;
    ULONG nFileCount;
    TMapiFileDesc* lpFiles;
};
// The pointer type must carry WINAPI: a callee with another calling convention would leave the
// 32-bit stack unbalanced.
typedef ULONG(WINAPI* TMapiSendMail)(ULONG_PTR session, ULONG_PTR uiParam, TMapiMessage* message, ULONG flags,
                                     ULONG reserved);

constexpr ULONG MapiTo = 1;
constexpr ULONG MapiLogonUi = 0x1;
constexpr ULONG MapiDialog = 0x8;
constexpr ULONG MapiSuccess = 0;
constexpr ULONG MapiUserAbort = 1;

// The result starts as ~0, which is neither MapiSuccess nor MapiUserAbort, so a call that faults
// ends as NotSent in SendMapiMail.
ULONG CallSendMail(TMapiSendMail send, HWND owner, TMapiMessage* message, ULONG flags) {
    ULONG result = ~0ul;
    // The mail program's code may fault; the threads must be frozen again all the same.
    System::TryExcept([&] { result = send(0, (ULONG_PTR)owner, message, flags, 0); },
                      [&](System::TObject*) { result = ~0ul; });
    return result;
}

}  // namespace

MailOutcome SendMapiMail(const std::string& recipients, const std::string& subject, const std::string& body,
                         const std::string& attachments, HWND owner, bool silent) {
    // LoadLibraryA needs the loader lock itself, so this test has to come before it; at this point
    // no thread has been thawed yet.
    if (LoaderLockHeld()) return NotSent;
    HMODULE mapi = LoadLibraryA("mapi32.dll");
    TMapiSendMail send = mapi ? (TMapiSendMail)(void*)GetProcAddress(mapi, "MAPISendMail") : nullptr;
    if (!send) return NotSent;

    std::string names = recipients;
    // The list is rewritten in canonical form before it is split: "a@x; b@y" becomes "a@x,b@y"
    // with a count of 2, and SubStr counts its items from 1.
    int recipCount = FormatAddressList(names);
    std::vector<std::string> items;
    for (int i = 1; i <= recipCount; ++i) items.push_back(verUduzore::SubStr(names, i, ','));
    std::string files = attachments;
    verUduzore::FormatSubStrs(files, '|');
    int fileCount = verUduzore::SubStrCount(files, '|');
    std::vector<std::string> paths;
    for (int i = 1; i <= fileCount; ++i) paths.push_back(verUduzore::SubStr(files, i, '|'));

    // From here on items and paths must not grow or change: the records hold bare pointers into
    // their strings, which have to stay valid until MAPISendMail returns.
    std::vector<TMapiRecipDesc> recips(items.size());
    for (size_t i = 0; i < items.size(); ++i) {
        recips[i] = TMapiRecipDesc{};
        recips[i].ulRecipClass = MapiTo;
        // The whole item, display name included, goes in as the name; lpszAddress stays null,
        // which leaves resolving it to the mail program.
        recips[i].lpszName = &items[i][0];
    }
    std::vector<TMapiFileDesc> fileDescs(paths.size());
    for (size_t i = 0; i < paths.size(); ++i) {
        fileDescs[i] = TMapiFileDesc{};
        fileDescs[i].nPosition = 0xFFFFFFFFu;  // not placed inside the text
        fileDescs[i].lpszPathName = &paths[i][0];
    }
    // Copies, because the record takes writable char pointers while the parameters are const.
    std::string subjectText = subject, bodyText = body;
    TMapiMessage message{};
    message.lpszSubject = &subjectText[0];
    message.lpszNoteText = &bodyText[0];
    message.nRecipCount = (ULONG)recips.size();
    message.lpRecips = recips.empty() ? nullptr : recips.data();
    message.nFileCount = (ULONG)fileDescs.size();
    message.lpFiles = fileDescs.empty() ? nullptr : fileDescs.data();
    // Without recipients the user has to name them in the dialog.
    ULONG flags = (silent && recipCount > 0) ? 0 : MapiLogonUi | MapiDialog;

    // The mail program may need threads that the exception froze.
    ThawThreadsForAWhile();
    // A topmost owner would cover the mail program's windows, so it steps down for the call; a
    // null owner skips this.
    bool topmost = owner && (GetWindowLongA(owner, GWL_EXSTYLE) & WS_EX_TOPMOST);
    if (topmost) SetWindowPos(owner, HWND_NOTOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
    ULONG result = CallSendMail(send, owner, &message, flags);
    // Reached even after a fault, since CallSendMail catches it: the window gets its place back
    // and the threads are frozen again.
    if (topmost) SetWindowPos(owner, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
    FreezeThreadsAgain();

    if (result == MapiSuccess) return Sent;
    if (result == MapiUserAbort) return Cancelled;
    return NotSent;
}
