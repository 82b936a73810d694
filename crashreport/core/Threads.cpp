#include "core/Threads.h"
#include <tlhelp32.h>
#include <string.h>
#include <string>
#include "core/ThreadRegistry.h"
#include "verUduzore.h"

std::vector<DWORD> FrozenThreadIds;
std::vector<TExemptThread> ExemptThreads;

namespace {

HMODULE Kernel32() { return GetModuleHandleA("kernel32.dll"); }

template <class F>
F Proc(HMODULE m, const char* name) {
    return m ? (F)(void*)GetProcAddress(m, name) : nullptr;
}

bool Contains(const std::vector<DWORD>& v, DWORD id) {
    for (DWORD x : v)
        if (x == id) return true;
    return false;
}

bool IsExempt(DWORD id) {
    for (const TExemptThread& t : ExemptThreads)
        if (t.ThreadId == id) return true;
    return false;
}

}  // namespace

std::vector<DWORD> EnumThreadsToolhelp() {
    typedef HANDLE(WINAPI * TSnapshot)(DWORD, DWORD);
    typedef BOOL(WINAPI * TWalk)(HANDLE, THREADENTRY32*);
    std::vector<DWORD> ids;
    HMODULE k = Kernel32();
    TSnapshot snapshot = Proc<TSnapshot>(k, "CreateToolhelp32Snapshot");
    TWalk first = Proc<TWalk>(k, "Thread32First"), next = Proc<TWalk>(k, "Thread32Next");
    if (!snapshot || !first || !next) return ids;
    HANDLE snap = snapshot(TH32CS_SNAPTHREAD, 0);
    if (snap == INVALID_HANDLE_VALUE) return ids;
    THREADENTRY32 te;
    memset(&te, 0, sizeof te);
    te.dwSize = 28;
    DWORD self = GetCurrentProcessId();
    for (BOOL ok = first(snap, &te); ok; ok = next(snap, &te)) {
        if (te.th32OwnerProcessID == self) ids.push_back(te.th32ThreadID);
        te.dwSize = 28;
    }
    CloseHandle(snap);
    return ids;
}

std::vector<DWORD> EnumThreadsNtQuery() {
    typedef LONG(WINAPI * TQuery)(ULONG, void*, ULONG, ULONG*);
    std::vector<DWORD> ids;
    TQuery query = Proc<TQuery>(GetModuleHandleA("ntdll.dll"), "NtQuerySystemInformation");
    if (!query) return ids;
    const ULONG kProcessInformation = 5;
    ULONG needed = 0;
    query(kProcessInformation, nullptr, 0, &needed);
    char* buf = nullptr;
    LONG status = -1;
    if (needed) {
        ULONG size = needed * 2;
        buf = (char*)LocalAlloc(LMEM_ZEROINIT, size);
        if (buf) status = query(kProcessInformation, buf, size, nullptr);
    } else {
        for (ULONG size = 128 * 1024; size <= 4 * 1024 * 1024; size *= 2) {
            if (buf) LocalFree(buf);
            buf = (char*)LocalAlloc(LMEM_ZEROINIT, size);
            if (!buf) break;
            status = query(kProcessInformation, buf, size, nullptr);
            if (status == 0) break;
        }
    }
    if (buf && status == 0) {
        // Entries are not necessarily aligned: read every field by copying.
        OSVERSIONINFOA v;
        v.dwOSVersionInfoSize = sizeof v;
        GetVersionExA(&v);
        const size_t threadIds = v.dwMajorVersion >= 5 ? 0xDC : 0xAC;
        DWORD self = GetCurrentProcessId();
        for (size_t at = 0;;) {
            char* entry = buf + at;
            DWORD pid, count, next;
            memcpy(&pid, entry + 0x44, 4);
            memcpy(&count, entry + 4, 4);
            if (pid == self) {
                for (DWORD i = 0; i < count; ++i) {
                    DWORD id;
                    memcpy(&id, entry + threadIds + 64 * i, 4);
                    ids.push_back(id);
                }
                break;
            }
            memcpy(&next, entry, 4);
            if (next == 0) break;
            at += next;
        }
    }
    if (buf) LocalFree(buf);
    return ids;
}

std::vector<DWORD> EnumThreads() {
    if (GetProcAddress(Kernel32(), "CreateToolhelp32Snapshot")) return EnumThreadsToolhelp();
    return EnumThreadsNtQuery();
}

HANDLE OpenThreadById(DWORD threadId, DWORD access) {
    typedef HANDLE(WINAPI * TOpenThread)(DWORD, BOOL, DWORD);
    if (TOpenThread openThread = Proc<TOpenThread>(Kernel32(), "OpenThread"))
        return openThread(access, FALSE, threadId);
    // Systems without OpenThread: ntdll's NtOpenThread with a client id.
    typedef LONG(WINAPI * TNtOpenThread)(HANDLE*, DWORD, void*, void*);
    TNtOpenThread ntOpen = Proc<TNtOpenThread>(GetModuleHandleA("ntdll.dll"), "NtOpenThread");
    if (!ntOpen) return nullptr;
    DWORD attributes[6] = {24, 0, 0, 0, 0, 0};
    DWORD clientId[2] = {0, threadId};
    HANDLE h = nullptr;
    return ntOpen(&h, access, attributes, clientId) == 0 ? h : nullptr;
}

std::string HookThreadMutexName() {
    return "HookTThread" + verUduzore::IntToHexEx((uint32_t)GetCurrentProcessId(), 1, '0');
}

void SuspendThreadSafely(HANDLE thread) {
    HANDLE listLock = ThreadRegistry ? ThreadRegistry->ListMutex : nullptr;
    HANDLE hookMutex = CreateMutexA(nullptr, FALSE, HookThreadMutexName().c_str());
    // An abandoned mutex is owned all the same (and so released below), but it
    // does not count as obtained: its last owner ended inside it.
    DWORD listWait = listLock ? WaitForSingleObject(listLock, 2000) : WAIT_FAILED;
    DWORD hookWait = hookMutex ? WaitForSingleObject(hookMutex, 2000) : WAIT_FAILED;
    if (listWait == WAIT_OBJECT_0 && hookWait == WAIT_OBJECT_0) SuspendThread(thread);
    if (hookWait == WAIT_OBJECT_0 || hookWait == WAIT_ABANDONED) ReleaseMutex(hookMutex);
    if (listWait == WAIT_OBJECT_0 || listWait == WAIT_ABANDONED) ReleaseMutex(listLock);
    if (hookMutex) CloseHandle(hookMutex);
}

void FreezeThreads(bool freeze, bool refresh) {
    if (freeze && refresh) FrozenThreadIds = EnumThreads();
    DWORD self = GetCurrentThreadId();
    for (DWORD id : FrozenThreadIds) {
        if (id == self || IsExempt(id)) continue;
        HANDLE h = OpenThreadById(id, THREAD_SUSPEND_RESUME);
        if (!h) continue;
        if (freeze)
            SuspendThreadSafely(h);
        else
            ResumeThread(h);
        CloseHandle(h);
    }
    if (!freeze && refresh) {
        for (DWORD id : EnumThreads())
            if (!Contains(FrozenThreadIds, id)) AddExemptThread(id);
        FrozenThreadIds.clear();
    }
}

void AddExemptThread(DWORD threadId) {
    HANDLE h = OpenThreadById(threadId, SYNCHRONIZE);
    if (h) ExemptThreads.push_back({threadId, h});
}

void PurgeExemptThreads() {
    for (size_t i = ExemptThreads.size(); i-- > 0;) {
        if (WaitForSingleObject(ExemptThreads[i].Handle, 0) != WAIT_TIMEOUT) {
            CloseHandle(ExemptThreads[i].Handle);
            ExemptThreads[i] = ExemptThreads.back();
            ExemptThreads.pop_back();
        }
    }
}

void ClearExemptThreads() {
    for (const TExemptThread& t : ExemptThreads) CloseHandle(t.Handle);
    ExemptThreads.clear();
}
