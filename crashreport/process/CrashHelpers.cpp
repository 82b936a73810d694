#include "process/CrashHelpers.h"

#include "process/ReportTexts.h"
#include "process/ProcessLocks.h"
#include "Sysutils.h"
#include "System.h"
#include "ProcessView.h"
#include "verUduzore.h"

SYSTEMTIME InstallTime;

HMODULE ReporterModule() {
    MEMORY_BASIC_INFORMATION mbi;
    if (VirtualQuery((void*)&ReporterModule, &mbi, sizeof mbi) != sizeof mbi) return nullptr;
    return (HMODULE)mbi.AllocationBase;
}

HMODULE ExecutableModule() {
    // The process block's record of it, not the loader's (its lock).
    uint32_t base = 0;
    ProcessView::ReadValue(ProcessView::ProcessBlock() + ProcessView::kPebImageBase, base);
    return (HMODULE)(uintptr_t)base;
}

bool ReporterIsMainExecutable() { return ExecutableModule() == ReporterModule(); }

bool LoaderLockHeld() {
    // Owned: an owning thread with a positive recursion count. The lock count
    // is no test: older systems count waiters from -1, later ones keep the
    // locked state in its low bit.
    return LockOwned(LoaderLockSection()) || LockOwned(FastPebLockSection());
}

// The objects come from wherever an exception came from: a damaged one may
// point anywhere, name a class whose parent chain loops, or carry a message
// of any length. So they are read through the process view (a fault is a
// failed read, no exception object is built for it), every chain is walked
// a bounded number of steps, and texts are copied to a bound.
namespace {

const int kMaxClassDepth = 64;  // far deeper than any real class tree

// The class of an object, its parent and its name, read from the class header.
bool ReadClass(const void* obj, System::TClass& cls) {
    return ProcessView::ReadValue((uint32_t)(uintptr_t)obj, cls);
}
bool ReadParent(System::TClass cls, System::TClass& parent) {
    const System::TClassHeader* h = System::Header(cls);
    uint32_t variable = 0;
    parent = nullptr;
    if (!ProcessView::ReadValue((uint32_t)(uintptr_t)&h->Parent, variable)) return false;
    return !variable || ProcessView::ReadValue(variable, parent);
}
bool ReadClassName(System::TClass cls, std::string& name) {
    name.clear();
    uint32_t text = 0;
    unsigned char length = 0;
    char chars[256];
    if (!cls || !ProcessView::ReadValue((uint32_t)(uintptr_t)&System::Header(cls)->ClassName, text) ||
        !ProcessView::ReadValue(text, length) || !ProcessView::Read(text + 1, length, chars))
        return false;
    name.assign(chars, length);
    return true;
}

}  // namespace

bool ReadForeignText(uint32_t address, uint32_t length, std::string& text) {
    text.clear();
    bool cut = length > kForeignTextMax;
    if (cut) length = kForeignTextMax;
    text.resize(length);
    // Page by page: a text whose length field lies keeps what can be read.
    uint32_t done = 0;
    while (done < length) {
        uint32_t chunk = 0x1000 - ((address + done) & 0xFFF);
        if (chunk > length - done) chunk = length - done;
        if (!ProcessView::Read(address + done, chunk, &text[done])) break;
        done += chunk;
    }
    if (done < length) {
        text.resize(done);
        if (!done) return false;
        cut = true;
    }
    if (cut) text += kForeignTextCut;
    return true;
}

bool InheritsFromName(System::TObject* obj, const char* name) {
    if (!obj || !name) return false;
    System::TClass seen[kMaxClassDepth];
    System::TClass cls = nullptr;
    if (!ReadClass(obj, cls)) return false;
    std::string className;
    for (int depth = 0; cls && depth < kMaxClassDepth; ++depth) {
        for (int i = 0; i < depth; ++i)
            if (seen[i] == cls) return false;  // a chain that loops ends nowhere
        seen[depth] = cls;
        if (!ReadClassName(cls, className)) return false;
        if (className == name) return true;
        if (!ReadParent(cls, cls)) return false;
    }
    return false;
}

std::string GetExceptMessage(System::TObject* obj) {
    std::string text;
    if (obj) {
        if (InheritsFromName(obj, "ZovUravadedo") || InheritsFromName(obj, "Exception")) {
            // The message's own fields, read as plain words: the C++ library's
            // string begins with its text's address and its length.
            static_assert(sizeof(std::string) == 24, "a string is address, length, buffer");
            struct { uint32_t Text, Length; } message;
            const Sysutils::Exception* e = static_cast<Sysutils::Exception*>(obj);
            if (!ProcessView::ReadValue((uint32_t)(uintptr_t)&e->Message, message) ||
                !ReadForeignText(message.Text, message.Length, text))
                text.clear();
        } else {
            System::TClass cls;
            if (!ReadClass(obj, cls) || !ReadClassName(cls, text)) text.clear();
        }
    }
    verUduzore::KillChars(text, verUduzore::TCharSet::Range(0, 31));
    return text.empty() ? "Unknown" : text;
}

std::string GetExceptClass(System::TObject* obj) {
    std::string name;
    System::TClass cls;
    if (!obj || !ReadClass(obj, cls) || !ReadClassName(cls, name)) name.clear();
    return name.empty() ? "Unknown" : OneLine(name);
}
