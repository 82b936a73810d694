// The program read from outside.
#include "RemoteProcess.h"

#include <tlhelp32.h>
#include <string.h>

#include <algorithm>

namespace guardian {

namespace {

// The offsets of the process block and the loader's list (as ProcessView has them).
const uint32_t kPebLdr = 0x0C;
const uint32_t kLdrInLoadOrder = 0x0C;
const uint32_t kEntryDllBase = 0x18;
const uint32_t kEntrySizeOfImage = 0x20;
const uint32_t kEntryFullDllName = 0x24;
const uint32_t kTebStackBase = 0x04, kTebStackLimit = 0x08;

struct TUnicodeString32 { USHORT Length, MaximumLength; uint32_t Buffer; };
struct TBasicInformation { LONG ExitStatus; uint32_t PebBaseAddress; uint32_t AffinityMask; LONG BasePriority; uint32_t UniqueProcessId, Parent; };
struct TThreadBasicInformation { LONG ExitStatus; uint32_t TebBaseAddress; uint32_t ClientProcess, ClientThread; uint32_t AffinityMask; LONG Priority, BasePriority; };
typedef LONG(WINAPI* TNtQueryInformationProcess)(HANDLE, int, void*, ULONG, ULONG*);
typedef LONG(WINAPI* TNtQueryInformationThread)(HANDLE, int, void*, ULONG, ULONG*);

std::string Narrow(const wchar_t* text, int length) {
    char buf[MAX_PATH * 2];
    int n = WideCharToMultiByte(1252, 0, text, length, buf, sizeof buf - 1, nullptr, nullptr);
    return std::string(buf, n > 0 ? n : 0);
}

bool LowerEquals(const std::string& a, const char* b) {
    if (a.size() != strlen(b)) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (tolower((unsigned char)a[i]) != tolower((unsigned char)b[i])) return false;
    return true;
}

uint64_t FileVersion(const std::string& path) {
    DWORD ignored = 0, size = GetFileVersionInfoSizeA(path.c_str(), &ignored);
    if (!size) return 0;
    std::vector<char> data(size);
    if (!GetFileVersionInfoA(path.c_str(), 0, size, data.data())) return 0;
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    if (!VerQueryValueA(data.data(), "\\", (void**)&fixed, &length) || !fixed || length < sizeof *fixed) return 0;
    return (uint64_t(fixed->dwFileVersionMS) << 32) | fixed->dwFileVersionLS;
}

// What a module's file gives, kept by path for the guardian's life.
struct TFileFacts {
    std::string Path;
    uint32_t Base;
    std::vector<char> MapTable;
    uint64_t Version;
    std::vector<std::pair<uint32_t, std::string>> Exports;
};
std::vector<TFileFacts> fileFacts;

// The module's symbol table, from its file (the same bytes as its image).
void ReadSymbols(TRemoteModule& m) {
    HMODULE file = LoadLibraryExA(m.Path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    if (!file) return;
    HRSRC res = FindResourceA(file, "CODEMAP", "REZ");
    HGLOBAL loaded = res ? LoadResource(file, res) : nullptr;
    const void* data = loaded ? LockResource(loaded) : nullptr;
    DWORD size = res ? SizeofResource(file, res) : 0;
    if (data && size) {
        size_t tableSize = durOvivaVavez::CodeMapTableSize(data, size);
        if (tableSize) {
            m.MapTable.resize(tableSize);
            if (!durOvivaVavez::DecipherCodeMap(data, size, m.MapTable.data()) ||
                !m.Map.Open(m.MapTable.data(), tableSize))
                m.MapTable.clear();
        }
    }
    FreeLibrary(file);
}

}  // namespace

bool TRemoteProcess::Read(uint32_t address, void* out, size_t count) const {
    SIZE_T got = 0;
    if (address < 0x10000) return false;
    return ReadProcessMemory(process, (const void*)(uintptr_t)address, out, count, &got) && got == count;
}

std::string TRemoteProcess::ReadText(uint32_t address) const {
    const size_t kTextMax = 64 * 1024;
    std::string text;
    char page[0x1000];
    for (uint32_t at = address; at && text.size() < kTextMax;) {
        uint32_t chunk = 0x1000 - (at & 0xFFF);
        if (!Read(at, page, chunk)) break;
        const char* end = (const char*)memchr(page, 0, chunk);
        text.append(page, end ? end - page : chunk);
        if (end) return text;
        at += chunk;
    }
    if (text.size() > kTextMax) text.resize(kTextMax);
    if (!text.empty()) text += " [...]";
    return text;
}

void TRemoteProcess::ReadExports(TRemoteModule& m, const IMAGE_DATA_DIRECTORY& d) const {
    const uint32_t base = m.Base;
    IMAGE_EXPORT_DIRECTORY e;
    if (d.VirtualAddress && d.Size && ReadValue(base + d.VirtualAddress, e) && e.NumberOfFunctions < 65536 &&
        e.NumberOfNames <= e.NumberOfFunctions) {
        std::vector<uint32_t> functions(e.NumberOfFunctions), names(e.NumberOfNames);
        std::vector<WORD> ordinals(e.NumberOfNames);
        bool ok = Read(base + e.AddressOfFunctions, functions.data(), functions.size() * 4) &&
                  (names.empty() || (Read(base + e.AddressOfNames, names.data(), names.size() * 4) &&
                                     Read(base + e.AddressOfNameOrdinals, ordinals.data(), ordinals.size() * 2)));
        if (ok) {
            // The names lie in the directory as a rule: read once, not one by one.
            std::vector<char> directory(d.Size < (16u << 20) ? d.Size : 0);
            if (!directory.empty() && !Read(base + d.VirtualAddress, directory.data(), directory.size()))
                directory.clear();
            std::vector<std::string> byFunction(functions.size());
            for (size_t i = 0; i < names.size(); ++i) {
                if (ordinals[i] >= functions.size()) continue;
                const uint32_t at = names[i] - d.VirtualAddress;
                if (names[i] >= d.VirtualAddress && at < directory.size()) {
                    size_t n = strnlen(directory.data() + at, directory.size() - at);
                    byFunction[ordinals[i]].assign(directory.data() + at, n < 199 ? n : 199);
                } else {
                    char text[200] = {};
                    Read(base + names[i], text, sizeof text - 1);  // may end short of the page
                    byFunction[ordinals[i]] = text;
                }
            }
            for (size_t i = 0; i < functions.size(); ++i) {
                uint32_t rva = functions[i];
                if (!rva || (rva >= d.VirtualAddress && rva < d.VirtualAddress + d.Size)) continue;  // forwarder
                std::string n = byFunction[i];
                if (n.empty()) n = "#" + std::to_string(e.Base + i);
                m.Exports.push_back({base + rva, n});
            }
            std::sort(m.Exports.begin(), m.Exports.end());
        }
    }
}

void TRemoteProcess::ReadModule(uint32_t base, uint32_t size, uint32_t entry) {
    TRemoteModule m = {};
    m.Base = base;
    m.End = base + size;
    TUnicodeString32 name;
    if (ReadValue(entry + kEntryFullDllName, name) && name.Length && name.Length < 2 * MAX_PATH) {
        wchar_t wide[MAX_PATH + 1];
        if (Read(name.Buffer, wide, name.Length)) m.Path = Narrow(wide, name.Length / 2);
    }
    size_t slash = m.Path.find_last_of('\\');
    m.Name = slash == std::string::npos ? m.Path : m.Path.substr(slash + 1);
    m.Directory = slash == std::string::npos ? std::string() : m.Path.substr(0, slash);
    m.IsRtl = LowerEquals(m.Name, "_rtl.bpl");
    IMAGE_DOS_HEADER dos;
    IMAGE_NT_HEADERS32 nt;
    IMAGE_DATA_DIRECTORY exportDirectory = {};
    if (ReadValue(base, dos) && dos.e_magic == IMAGE_DOS_SIGNATURE && ReadValue(base + dos.e_lfanew, nt) &&
        nt.Signature == IMAGE_NT_SIGNATURE) {
        uint32_t sections = base + dos.e_lfanew + offsetof(IMAGE_NT_HEADERS32, OptionalHeader) +
                            nt.FileHeader.SizeOfOptionalHeader;
        for (unsigned i = 0; i < nt.FileHeader.NumberOfSections && i < 96 && m.CodeCount < 8; ++i) {
            IMAGE_SECTION_HEADER s;
            if (!ReadValue(sections + i * sizeof s, s)) break;
            if (!(s.Characteristics & IMAGE_SCN_MEM_EXECUTE)) continue;
            m.CodeLo[m.CodeCount] = base + s.VirtualAddress;
            m.CodeHi[m.CodeCount] = base + s.VirtualAddress + std::max(s.Misc.VirtualSize, s.SizeOfRawData);
            ++m.CodeCount;
        }
        exportDirectory = nt.OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
    }
    if (!m.Path.empty()) {
        auto known = std::find_if(fileFacts.begin(), fileFacts.end(),
                                  [&](const TFileFacts& f) { return f.Path == m.Path && f.Base == m.Base; });
        if (known != fileFacts.end()) {
            m.MapTable = known->MapTable;
            m.Version = known->Version;
            m.Exports = known->Exports;
        } else {
            ReadSymbols(m);
            m.Version = FileVersion(m.Path);
            ReadExports(m, exportDirectory);
            fileFacts.push_back(TFileFacts{m.Path, m.Base, m.MapTable, m.Version, m.Exports});
        }
    }
    modules.push_back(std::move(m));
    TRemoteModule& kept = modules.back();
    // The map points into its own table: opened again where the vector keeps it.
    if (!kept.MapTable.empty() && !kept.Map.Open(kept.MapTable.data(), kept.MapTable.size())) kept.MapTable.clear();
}

void TRemoteProcess::LoadModules() {
    modules.clear();
    modules.reserve(512);
    auto query = (TNtQueryInformationProcess)(void*)GetProcAddress(GetModuleHandleA("ntdll.dll"),
                                                                   "NtQueryInformationProcess");
    TBasicInformation info = {};
    if (!query || query(process, 0, &info, sizeof info, nullptr) != 0) return;
    uint32_t ldr = 0;
    if (!ReadValue(info.PebBaseAddress + kPebLdr, ldr) || !ldr) return;
    const uint32_t head = ldr + kLdrInLoadOrder;
    uint32_t link = 0;
    if (!ReadValue(head, link)) return;
    for (int n = 0; link && link != head && n < 2048 && modules.size() < modules.capacity(); ++n) {
        uint32_t base = 0, size = 0, next = 0;
        if (!ReadValue(link + kEntryDllBase, base) || !ReadValue(link + kEntrySizeOfImage, size) ||
            !ReadValue(link, next))
            break;
        if (base) ReadModule(base, size, link);
        link = next;
    }
    std::sort(modules.begin(), modules.end(),
              [](const TRemoteModule& a, const TRemoteModule& b) { return a.Base < b.Base; });
    for (TRemoteModule& m : modules)
        if (!m.MapTable.empty()) m.Map.Open(m.MapTable.data(), m.MapTable.size());
}

const TRemoteModule* TRemoteProcess::ModuleAt(uint32_t address) const {
    for (const TRemoteModule& m : modules)
        if (address >= m.Base && address < m.End) return &m;
    return nullptr;
}

bool TRemoteProcess::IsCode(uint32_t address) const {
    const TRemoteModule* m = ModuleAt(address);
    if (!m) return false;
    for (int i = 0; i < m->CodeCount; ++i)
        if (address >= m->CodeLo[i] && address < m->CodeHi[i]) return true;
    return false;
}

void TRemoteProcess::CodeBounds(uint32_t& lo, uint32_t& hi) const {
    lo = 0xFFFFFFFF;
    hi = 0;
    for (const TRemoteModule& m : modules)
        for (int i = 0; i < m.CodeCount; ++i) {
            lo = std::min(lo, m.CodeLo[i]);
            hi = std::max(hi, m.CodeHi[i]);
        }
}

bool TRemoteProcess::Symbol(const TRemoteModule& m, uint32_t address, std::string& routine, uint32_t& start,
                            std::string& file, uint32_t& line, uint32_t& lineStart) const {
    if (m.MapTable.empty()) return false;
    const durOvivaVavez::TCodeMapRoutine* r = m.Map.RoutineAt(address - m.Base);
    if (!r) return false;
    routine = m.Map.Name(*r);
    start = m.Base + r->Start;
    file.clear();
    line = lineStart = 0;
    if (const durOvivaVavez::TCodeMapLine* l = m.Map.LineAt(address - m.Base, r)) {
        if (const char* f = m.Map.FileName(*l)) file = f;
        line = durOvivaVavez::TCodeMap::LineNumber(*l);
        lineStart = m.Base + l->Address;
    }
    return true;
}

bool TRemoteProcess::Export(const TRemoteModule& m, uint32_t address, std::string& name, uint32_t& start) const {
    auto it = std::upper_bound(m.Exports.begin(), m.Exports.end(), std::make_pair(address, std::string("\xff")));
    if (it == m.Exports.begin()) return false;
    --it;
    name = it->second;
    start = it->first;
    return true;
}

bool TRemoteProcess::Routine(uint32_t address, uint32_t& start, bool& exact) const {
    const TRemoteModule* m = ModuleAt(address);
    if (!m) return false;
    std::string routine, file, exportName;
    uint32_t line, lineStart;
    if (Symbol(*m, address, routine, start, file, line, lineStart)) {
        exact = true;
        return true;
    }
    exact = false;
    uint32_t floor = address - m->Base > 0x10000 ? address - 0x10000 : m->Base;
    if (Export(*m, address, exportName, start) && start > floor) return true;
    start = floor;
    return true;
}

void TRemoteProcess::SuspendThreads(DWORD pid) {
    auto query = (TNtQueryInformationThread)(void*)GetProcAddress(GetModuleHandleA("ntdll.dll"),
                                                                  "NtQueryInformationThread");
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return;
    THREADENTRY32 te;
    te.dwSize = sizeof te;
    for (BOOL more = Thread32First(snapshot, &te); more; more = Thread32Next(snapshot, &te)) {
        if (te.th32OwnerProcessID != pid) continue;
        HANDLE h = OpenThread(THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT | THREAD_QUERY_INFORMATION, FALSE,
                              te.th32ThreadID);
        if (!h) continue;
        if (SuspendThread(h) == (DWORD)-1) {
            CloseHandle(h);
            continue;
        }
        TRemoteThread t = {};
        t.Id = te.th32ThreadID;
        t.Handle = h;
        threads.push_back(t);
    }
    CloseHandle(snapshot);
    // Registers only once every thread has stopped: from outside, a stopped
    // thread's context is read without any lock of the program.
    for (TRemoteThread& t : threads) {
        t.Context.ContextFlags = CONTEXT_FULL;
        t.HaveContext = GetThreadContext(t.Handle, &t.Context) != 0;
        TThreadBasicInformation info = {};
        if (query && query(t.Handle, 0, &info, sizeof info, nullptr) == 0 && info.TebBaseAddress) {
            ReadValue(info.TebBaseAddress + kTebStackBase, t.StackTop);
            ReadValue(info.TebBaseAddress + kTebStackLimit, t.StackLimit);
        }
    }
}

void TRemoteProcess::ResumeThreads() {
    for (TRemoteThread& t : threads) {
        ResumeThread(t.Handle);
        CloseHandle(t.Handle);
    }
    threads.clear();
}

namespace {
bool SourceRead(void* c, uint32_t address, void* out, size_t count) {
    return static_cast<const TRemoteProcess*>(c)->Read(address, out, count);
}
bool SourceIsCode(void* c, uint32_t address) { return static_cast<const TRemoteProcess*>(c)->IsCode(address); }
void SourceBounds(void* c, uint32_t& lo, uint32_t& hi) { static_cast<const TRemoteProcess*>(c)->CodeBounds(lo, hi); }
bool SourceRoutine(void* c, uint32_t address, uint32_t& start, bool& exact) {
    return static_cast<const TRemoteProcess*>(c)->Routine(address, start, exact);
}
}  // namespace

durOvivaVavez::TWalkSource TRemoteProcess::WalkSource() const {
    return durOvivaVavez::TWalkSource{SourceRead, SourceIsCode, SourceBounds, SourceRoutine,
                                      const_cast<TRemoteProcess*>(this)};
}

}  // namespace guardian
