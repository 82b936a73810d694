// An independent reader of a minidump: opens it with dbghelp's
// MiniDumpReadDumpStream and prints what the tests compare with the report:
//   exception code=XXXXXXXX address=XXXXXXXX thread=X
//   thread X            (one line per thread of the thread list)
//   module XXXXXXXX NAME (one line per module, the file name only)
// Exit code 0 when the dump has the three streams, 1 when it cannot be read.
#include <windows.h>
#include <dbghelp.h>
#include <stdio.h>

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    HANDLE file = CreateFileA(argv[1], GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return 1;
    HANDLE mapping = CreateFileMappingA(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
    void* base = mapping ? MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0) : nullptr;
    if (!base) return 1;
    int missing = 0;
    MINIDUMP_DIRECTORY* dir;
    void* stream;
    ULONG size;
    if (MiniDumpReadDumpStream(base, ExceptionStream, &dir, &stream, &size)) {
        auto* e = (MINIDUMP_EXCEPTION_STREAM*)stream;
        printf("exception code=%08lX address=%08lX thread=%lX\n", (unsigned long)e->ExceptionRecord.ExceptionCode,
               (unsigned long)e->ExceptionRecord.ExceptionAddress, (unsigned long)e->ThreadId);
    } else {
        ++missing;
    }
    if (MiniDumpReadDumpStream(base, ThreadListStream, &dir, &stream, &size)) {
        auto* list = (MINIDUMP_THREAD_LIST*)stream;
        for (ULONG i = 0; i < list->NumberOfThreads; ++i)
            printf("thread %lX stack=%lu\n", (unsigned long)list->Threads[i].ThreadId,
                   (unsigned long)list->Threads[i].Stack.Memory.DataSize);
    } else {
        ++missing;
    }
    if (MiniDumpReadDumpStream(base, ModuleListStream, &dir, &stream, &size)) {
        auto* list = (MINIDUMP_MODULE_LIST*)stream;
        for (ULONG i = 0; i < list->NumberOfModules; ++i) {
            const MINIDUMP_MODULE& m = list->Modules[i];
            auto* name = (MINIDUMP_STRING*)((char*)base + m.ModuleNameRva);
            char text[MAX_PATH * 2] = "";
            WideCharToMultiByte(1252, 0, name->Buffer, (int)(name->Length / 2), text, sizeof text - 1, nullptr, nullptr);
            const char* slash = text;
            for (const char* c = text; *c; ++c)
                if (*c == '\\' || *c == '/') slash = c + 1;
            printf("module %08lX %s\n", (unsigned long)m.BaseOfImage, slash);
        }
    } else {
        ++missing;
    }
    fflush(stdout);
    UnmapViewOfFile(base);
    CloseHandle(mapping);
    CloseHandle(file);
    return missing ? 1 : 0;
}
