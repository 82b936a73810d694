// The report of a thread that cannot allocate, written without any heap.
#include "flow/LastWords.h"

#include <winternl.h>
#include <string.h>

#include "Sysconst.h"
#include "Sysutils.h"
#include "process/ProcessLocks.h"
#include "flow/GuardianLink.h"
#include "process/CrashConstants.h"
#include "process/CrashNotes.h"
#include "delivery/ReportFileName.h"
#include "report/BugReport.h"

namespace {

// ---- Prepared at installation -------------------------------------------------------

typedef NTSTATUS(NTAPI* TNtCreateFile)(PHANDLE, ACCESS_MASK, POBJECT_ATTRIBUTES, PIO_STATUS_BLOCK, PLARGE_INTEGER,
                                       ULONG, ULONG, ULONG, ULONG, PVOID, ULONG);
typedef NTSTATUS(NTAPI* TNtWriteFile)(HANDLE, HANDLE, PVOID, PVOID, PIO_STATUS_BLOCK, PVOID, ULONG, PLARGE_INTEGER,
                                      PULONG);
typedef NTSTATUS(NTAPI* TNtClose)(HANDLE);

// The report file's name in the system's own form ("\??\Z:\dir\file"): the
// Win32 file routines would first convert a name with a buffer of the
// process heap.
WCHAR reportPath[MAX_PATH + 8];
USHORT reportPathBytes;
TNtCreateFile ntCreateFile;
TNtWriteFile ntWriteFile;
TNtClose ntClose;
const RTL_CRITICAL_SECTION* processHeapLock;

// One report at a time: its text lives here.
char text[8192];
volatile LONG speaker;   // the thread that writes it

// ---- Heap-free text ---------------------------------------------------------------

struct TOut {
    char* At;
    char* End;
    void Put(const char* s, size_t n) {
        while (n-- && At < End) *At++ = *s++;
    }
    void Put(const char* s) { Put(s, strlen(s)); }
    void Hex(uint32_t v) {
        char digits[9];
        int n = 0;
        do digits[n++] = "0123456789ABCDEF"[v & 15]; while ((v >>= 4) && n < 8);
        while (n) Put(&digits[--n], 1);
    }
    void Dec(unsigned v, int width) {
        char digits[10];
        int n = 0;
        do digits[n++] = (char)('0' + v % 10); while ((v /= 10) && n < 10);
        while (n < width) digits[n++] = '0';
        while (n) Put(&digits[--n], 1);
    }
};

// A string resource of the run-time library, read in place and converted to
// 1252 into buffer; empty when missing.
const char* Resource(const TResStringRec& rec, char* buffer, int size) {
    buffer[0] = 0;
    if (!rec.Module || !*rec.Module) return buffer;
    const wchar_t* wide = nullptr;
    int length = LoadStringW(*rec.Module, rec.Identifier, reinterpret_cast<LPWSTR>(&wide), 0);
    if (length <= 0 || !wide) return buffer;
    int n = WideCharToMultiByte(1252, 0, wide, length, buffer, size - 1, nullptr, nullptr);
    buffer[n > 0 ? n : 0] = 0;
    return buffer;
}

struct TCodeText {
    DWORD Code;
    const char* ClassName;
    const TResStringRec* Message;
};
// The class the run-time library makes for each code, and its message.
const TCodeText codeTexts[] = {
    {EXCEPTION_ARRAY_BOUNDS_EXCEEDED, "ERangeError", &Sysconst_SRangeError},
    {EXCEPTION_FLT_DENORMAL_OPERAND, "EUnderflow", &Sysconst_SUnderflow},
    {EXCEPTION_FLT_DIVIDE_BY_ZERO, "EZeroDivide", &Sysconst_SZeroDivide},
    {EXCEPTION_FLT_INEXACT_RESULT, "EInvalidOp", &Sysconst_SInvalidOp},
    {EXCEPTION_FLT_INVALID_OPERATION, "EInvalidOp", &Sysconst_SInvalidOp},
    {EXCEPTION_FLT_OVERFLOW, "EOverflow", &Sysconst_SOverflow},
    {EXCEPTION_FLT_STACK_CHECK, "EInvalidOp", &Sysconst_SInvalidOp},
    {EXCEPTION_FLT_UNDERFLOW, "EUnderflow", &Sysconst_SUnderflow},
    {EXCEPTION_INT_DIVIDE_BY_ZERO, "EDivByZero", &Sysconst_SDivByZero},
    {EXCEPTION_INT_OVERFLOW, "EIntOverflow", &Sysconst_SIntOverflow},
    {EXCEPTION_PRIV_INSTRUCTION, "EPrivilege", &Sysconst_SPrivilege},
    {EXCEPTION_STACK_OVERFLOW, "EStackOverflow", &Sysconst_SStackOverflow},
    {STATUS_CONTROL_C_EXIT, "EControlC", &Sysconst_SControlC},
    {STATUS_NO_MEMORY, "EOutOfMemory", &Sysconst_SOutOfMemory},
};

// Puts a template, its "%s" and "%p"/"%x" placeholders filled in order from
// strings[] and numbers[] (numbers in hexadecimal; "%x" with 8 digits).
void Fill(TOut& out, const char* t, const char* const* strings, int stringCount, const uint32_t* numbers,
          int numberCount) {
    int s = 0, n = 0;
    for (; *t; ++t) {
        if (t[0] == '%' && (t[1] == 's' || t[1] == 'p' || t[1] == 'x')) {
            if (t[1] == 's') {
                if (s < stringCount) out.Put(strings[s++]);
            } else if (n < numberCount) {
                uint32_t v = numbers[n++];
                if (t[1] == 'x')
                    for (int shift = 28; shift >= 0; shift -= 4) out.Put(&"0123456789ABCDEF"[(v >> shift) & 15], 1);
                else
                    out.Hex(v);
            }
            ++t;
        } else {
            out.Put(t, 1);
        }
    }
}

// The access-violation text the run-time library gives (Sysutils).
void PutAccessViolation(TOut& out, const EXCEPTION_RECORD* r) {
    char module[MAX_PATH + 1] = "";
    MEMORY_BASIC_INFORMATION info;
    if (VirtualQuery(r->ExceptionAddress, &info, sizeof info) && info.State == MEM_COMMIT) {
        // The wide form: the narrow one converts through the process heap.
        WCHAR wide[MAX_PATH + 1];
        DWORD length = GetModuleFileNameW(static_cast<HMODULE>(info.AllocationBase), wide, MAX_PATH);
        if (length > 0 && length < MAX_PATH) {
            int n = WideCharToMultiByte(1252, 0, wide, (int)length, module, MAX_PATH, nullptr, nullptr);
            module[n > 0 ? n : 0] = 0;
        }
    }
    const char* name = strrchr(module, '\\');
    name = name ? name + 1 : module;
    char templ[512], access[64];
    bool read = r->NumberParameters < 1 || r->ExceptionInformation[0] == 0;
    Resource(read ? Sysconst_SReadAccess : Sysconst_SWriteAccess, access, sizeof access);
    const uint32_t numbers[] = {(uint32_t)(uintptr_t)r->ExceptionAddress,
                                r->NumberParameters >= 2 ? (uint32_t)r->ExceptionInformation[1] : 0};
    if (module[0]) {
        const char* strings[] = {name, access};
        Fill(out, Resource(Sysconst_SModuleAccessViolation, templ, sizeof templ), strings, 2, numbers, 2);
    } else {
        const char* strings[] = {access};
        Fill(out, Resource(Sysconst_SAccessViolation, templ, sizeof templ), strings, 1, numbers, 2);
    }
}

void PutMessage(TOut& out, char* from) {
    // The report's own rule: one closing full stop.
    char* end = out.At;
    while (end > from && (end[-1] == '.' || end[-1] == '!')) --end;
    out.At = end;
    out.Put(".");
}

bool WriteReport(const char* data, size_t length) {
    if (!ntCreateFile || !ntWriteFile || !ntClose || !reportPathBytes) return false;
    UNICODE_STRING name;
    name.Buffer = reportPath;
    name.Length = reportPathBytes;
    name.MaximumLength = reportPathBytes;
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    IO_STATUS_BLOCK io;
    HANDLE file = nullptr;
    const ULONG kOpenIf = 3, kSynchronousNonAlert = 0x20, kNonDirectory = 0x40;
    NTSTATUS status = ntCreateFile(&file, FILE_APPEND_DATA | SYNCHRONIZE, &attributes, &io, nullptr,
                                   FILE_ATTRIBUTE_NORMAL, FILE_SHARE_READ | FILE_SHARE_WRITE, kOpenIf,
                                   kSynchronousNonAlert | kNonDirectory, nullptr, 0);
    if (status < 0) return false;
    // Appended at the end whatever another writer did meanwhile.
    LARGE_INTEGER atEnd;
    atEnd.HighPart = -1;
    atEnd.LowPart = 0xFFFFFFFF;   // FILE_WRITE_TO_END_OF_FILE
    status = ntWriteFile(file, nullptr, nullptr, nullptr, &io, const_cast<char*>(data), (ULONG)length, &atEnd, nullptr);
    bool whole = status >= 0 && io.Information == length;
    ntClose(file);
    return whole;
}

}  // namespace

void PrepareLastWords() {
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    if (ntdll) {
        ntCreateFile = reinterpret_cast<TNtCreateFile>((void*)GetProcAddress(ntdll, "NtCreateFile"));
        ntWriteFile = reinterpret_cast<TNtWriteFile>((void*)GetProcAddress(ntdll, "NtWriteFile"));
        ntClose = reinterpret_cast<TNtClose>((void*)GetProcAddress(ntdll, "NtClose"));
    }
    processHeapLock = FindHeapLock(GetProcessHeap());
    reportPathBytes = 0;
    System::TryExcept(
        [] {
            std::string name = GetBugReportFileName();
            WCHAR wide[MAX_PATH + 1], full[MAX_PATH + 1];
            int n = MultiByteToWideChar(CP_ACP, 0, name.c_str(), -1, wide, MAX_PATH);
            if (n <= 0) return;
            wide[MAX_PATH] = 0;
            DWORD length = GetFullPathNameW(wide, MAX_PATH, full, nullptr);
            if (length == 0 || length >= MAX_PATH) return;
            memcpy(reportPath, L"\\??\\", 4 * sizeof(WCHAR));
            memcpy(reportPath + 4, full, length * sizeof(WCHAR));
            reportPathBytes = (USHORT)((length + 4) * sizeof(WCHAR));
        },
        [](System::TObject*) { NoteSwallowedFault(npLastWordsName); });
}

bool HeapLostUnderThisThread() {
    const RTL_CRITICAL_SECTION* cs = processHeapLock;
    if (!cs || !Sysutils_ExceptionObjectFault()) return false;
    return (DWORD)(uintptr_t)cs->OwningThread == GetCurrentThreadId() && cs->RecursionCount > 0;
}

size_t ComposeLastWords(const EXCEPTION_RECORD* r, void* failureAddress, char* buffer, size_t size) {
    if (!size) return 0;
    TOut out{buffer, buffer + size - 1};
    SYSTEMTIME now;
    GetLocalTime(&now);
    out.Put("data/hora         : ");
    out.Dec(now.wYear, 4), out.Put("-"), out.Dec(now.wMonth, 2), out.Put("-"), out.Dec(now.wDay, 2);
    out.Put(" "), out.Dec(now.wHour, 2), out.Put(":"), out.Dec(now.wMinute, 2);
    out.Put("\r\nid dp processo    : "), out.Hex(GetCurrentProcessId());
    out.Put("\r\n\r\nclasse do erro    : ");
    const TCodeText* known = nullptr;
    for (const TCodeText& c : codeTexts)
        if (c.Code == r->ExceptionCode) known = &c;
    out.Put(r->ExceptionCode == EXCEPTION_ACCESS_VIOLATION ? "EAccessViolation"
            : known                                        ? known->ClassName
                                                           : "EExternalException");
    out.Put("\r\nmensagem de erro  : ");
    char* message = out.At;
    char templ[512];
    if (r->ExceptionCode == EXCEPTION_ACCESS_VIOLATION) {
        PutAccessViolation(out, r);
    } else if (known) {
        out.Put(Resource(*known->Message, templ, sizeof templ));
    } else {
        const uint32_t code = r->ExceptionCode;
        Fill(out, Resource(Sysconst_SExternalException, templ, sizeof templ), nullptr, 0, &code, 1);
    }
    PutMessage(out, message);
    // What a composition cut short ends with: here the heap was lost.
    out.Put("\r\n\r\n");
    out.Put(ComposeErrorText);
    out.Put(" $"), out.Hex((uint32_t)(uintptr_t)failureAddress);
    out.Put("\r\n\r\n");
    *out.At = 0;
    return (size_t)(out.At - buffer);
}

void WriteLastWordsAndEnd(const EXCEPTION_RECORD* record, void* failureAddress) {
    const LONG me = (LONG)GetCurrentThreadId();
    const LONG first = InterlockedCompareExchange(&speaker, me, 0);
    // The writer itself faulting here again: nothing more can be said.
    if (first == me) TerminateProcess(GetCurrentProcess(), CrashReporterFailedExitCode);
    // Another thread's report is being written and ends the process.
    if (first != 0) {
        Sleep(10000);
        TerminateProcess(GetCurrentProcess(), CrashReporterFailedExitCode);
    }
    // With a guardian the whole report is written from outside, and the
    // guardian ends the process; these last words only when it does not.
    // Only the record's head: its parameters may lie where it cannot be read.
    static TGuardianException dying;
    if (record) {
        dying.Record.ExceptionCode = record->ExceptionCode;
        dying.Record.ExceptionFlags = record->ExceptionFlags;
        dying.Record.ExceptionAddress = record->ExceptionAddress;
    }
    dying.Context.ContextFlags = CONTEXT_FULL;
    RtlCaptureContext(&dying.Context);
    if (record) dying.Context.Eip = (DWORD)(uintptr_t)record->ExceptionAddress;
    dying.Pointers.ExceptionRecord = &dying.Record;
    dying.Pointers.ContextRecord = &dying.Context;
    GuardianTakeOverDying(&dying.Pointers, GuardianReportDeadlineMs);
    size_t length = ComposeLastWords(record, failureAddress, text, sizeof text);
    bool written = WriteReport(text, length);
    // Not ExitProcess: the modules' detach routines would allocate.
    TerminateProcess(GetCurrentProcess(), written ? CloseExitCode : CrashReporterFailedExitCode);
    for (;;) Sleep(INFINITE);
}
