// Helper of the trace export's end-to-end test.
//   tracecall remote PID EXEFILE   starts a thread at EXEFILE's export vuzOdozuDodazar
//                                  in process PID (the module's base from a module
//                                  snapshot, the export's address from the file) and
//                                  waits for it; prints the base, the export's RVA,
//                                  "thread ID" (hexadecimal) and "exit N"
//   tracecall get OUTFILE          writes the clipboard's CF_TEXT to OUTFILE
//   tracecall put TEXT             puts TEXT on the clipboard
// Exit code 0 on success, 1 on a failure (with a line on standard error).
#include <windows.h>
#include <tlhelp32.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

namespace {

int Fail(const char* what) {
    fprintf(stderr, "%s failed (%lu)\n", what, GetLastError());
    return 1;
}

bool ReadFileBytes(const char* path, std::vector<unsigned char>& bytes) {
    FILE* f = fopen(path, "rb");
    if (!f) return false;
    unsigned char buffer[65536];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) bytes.insert(bytes.end(), buffer, buffer + n);
    fclose(f);
    return true;
}

// The file offset of an RVA, through the section table; 0 when outside.
DWORD RvaToOffset(const std::vector<unsigned char>& file, const IMAGE_NT_HEADERS32* nt, DWORD rva) {
    const IMAGE_SECTION_HEADER* s = IMAGE_FIRST_SECTION(nt);
    for (int i = 0; i < nt->FileHeader.NumberOfSections; ++i, ++s) {
        if (rva >= s->VirtualAddress && rva < s->VirtualAddress + s->SizeOfRawData) {
            DWORD offset = rva - s->VirtualAddress + s->PointerToRawData;
            return offset < file.size() ? offset : 0;
        }
    }
    return 0;
}

// The RVA of a named export in a PE file; 0 when it has none.
DWORD ExportRva(const std::vector<unsigned char>& file, const char* name) {
    if (file.size() < sizeof(IMAGE_DOS_HEADER)) return 0;
    const IMAGE_DOS_HEADER* dos = (const IMAGE_DOS_HEADER*)file.data();
    if (dos->e_magic != IMAGE_DOS_SIGNATURE || (size_t)dos->e_lfanew + sizeof(IMAGE_NT_HEADERS32) > file.size())
        return 0;
    const IMAGE_NT_HEADERS32* nt = (const IMAGE_NT_HEADERS32*)(file.data() + dos->e_lfanew);
    if (nt->Signature != IMAGE_NT_SIGNATURE) return 0;
    const IMAGE_DATA_DIRECTORY& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
    DWORD at = RvaToOffset(file, nt, dir.VirtualAddress);
    if (!dir.VirtualAddress || !at || at + sizeof(IMAGE_EXPORT_DIRECTORY) > file.size()) return 0;
    const IMAGE_EXPORT_DIRECTORY* exports = (const IMAGE_EXPORT_DIRECTORY*)(file.data() + at);
    DWORD names = RvaToOffset(file, nt, exports->AddressOfNames);
    DWORD ordinals = RvaToOffset(file, nt, exports->AddressOfNameOrdinals);
    DWORD functions = RvaToOffset(file, nt, exports->AddressOfFunctions);
    if (!names || !ordinals || !functions) return 0;
    for (DWORD i = 0; i < exports->NumberOfNames; ++i) {
        DWORD nameAt = RvaToOffset(file, nt, ((const DWORD*)(file.data() + names))[i]);
        if (!nameAt || strcmp((const char*)file.data() + nameAt, name) != 0) continue;
        WORD ordinal = ((const WORD*)(file.data() + ordinals))[i];
        return ((const DWORD*)(file.data() + functions))[ordinal];
    }
    return 0;
}

// The base of the process's executable: the first module of its snapshot.
DWORD ModuleBase(DWORD pid) {
    for (int attempt = 0; attempt < 50; ++attempt) {
        HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, pid);
        if (snapshot != INVALID_HANDLE_VALUE) {
            MODULEENTRY32 module;
            module.dwSize = sizeof module;
            DWORD base = Module32First(snapshot, &module) ? (DWORD)(uintptr_t)module.modBaseAddr : 0;
            CloseHandle(snapshot);
            if (base) return base;
        }
        Sleep(100);
    }
    return 0;
}

int Remote(DWORD pid, const char* exeFile) {
    std::vector<unsigned char> file;
    if (!ReadFileBytes(exeFile, file)) return Fail("reading the executable");
    DWORD rva = ExportRva(file, "vuzOdozuDodazar");
    if (!rva) return Fail("finding the export in the file");
    DWORD base = ModuleBase(pid);
    if (!base) return Fail("the module snapshot");
    HANDLE process = OpenProcess(PROCESS_CREATE_THREAD | PROCESS_QUERY_INFORMATION | PROCESS_VM_OPERATION |
                                     PROCESS_VM_WRITE | PROCESS_VM_READ | SYNCHRONIZE,
                                 FALSE, pid);
    if (!process) return Fail("OpenProcess");
    DWORD threadId = 0;
    HANDLE thread = CreateRemoteThread(process, nullptr, 0, (LPTHREAD_START_ROUTINE)(uintptr_t)(base + rva),
                                       nullptr, 0, &threadId);
    if (!thread) {
        CloseHandle(process);
        return Fail("CreateRemoteThread");
    }
    DWORD wait = WaitForSingleObject(thread, 60000);
    DWORD code = 0xFFFFFFFF;
    GetExitCodeThread(thread, &code);
    CloseHandle(thread);
    CloseHandle(process);
    if (wait != WAIT_OBJECT_0) return Fail("waiting for the remote thread");
    printf("base %08lX export %08lX thread %lX exit %lu\n", base, rva, threadId, code);
    return 0;
}

bool OpenClipboardSoon() {
    for (int i = 0; i < 200; ++i) {
        if (OpenClipboard(nullptr)) return true;
        Sleep(10);
    }
    return false;
}

int Get(const char* outFile) {
    if (!OpenClipboardSoon()) return Fail("OpenClipboard");
    std::string text;
    HANDLE data = GetClipboardData(CF_TEXT);
    if (data) {
        const char* p = (const char*)GlobalLock(data);
        if (p) text = p;
        GlobalUnlock(data);
    }
    CloseClipboard();
    FILE* f = fopen(outFile, "wb");
    if (!f) return Fail("writing the output");
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
    return 0;
}

int Put(const char* text) {
    if (!OpenClipboardSoon()) return Fail("OpenClipboard");
    EmptyClipboard();
    size_t n = strlen(text) + 1;
    HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, n);
    if (block) {
        memcpy(GlobalLock(block), text, n);
        GlobalUnlock(block);
        if (!SetClipboardData(CF_TEXT, block)) GlobalFree(block);
    }
    CloseClipboard();
    return block ? 0 : Fail("GlobalAlloc");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && strcmp(argv[1], "remote") == 0) return Remote((DWORD)strtoul(argv[2], nullptr, 0), argv[3]);
    if (argc == 3 && strcmp(argv[1], "get") == 0) return Get(argv[2]);
    if (argc == 3 && strcmp(argv[1], "put") == 0) return Put(argv[2]);
    fprintf(stderr, "usage: tracecall remote PID EXEFILE | get OUTFILE | put TEXT\n");
    return 2;
}
