#include "core/CrashHelpers.h"
#include "core/ProcessLocks.h"
#include "Sysutils.h"
#include "System.h"
#include "verUduzore.h"

SYSTEMTIME InstallTime;

HMODULE ReporterModule() {
    MEMORY_BASIC_INFORMATION mbi;
    if (VirtualQuery((void*)&ReporterModule, &mbi, sizeof mbi) != sizeof mbi) return nullptr;
    return (HMODULE)mbi.AllocationBase;
}

bool ReporterIsMainExecutable() { return GetModuleHandleA(nullptr) == ReporterModule(); }

bool LoaderLockHeld() {
    // Owned: an owning thread with a positive recursion count. The lock count
    // is no test: older systems count waiters from -1, later ones keep the
    // locked state in its low bit.
    return LockOwned(LoaderLockSection()) || LockOwned(FastPebLockSection());
}

// The objects come from wherever an exception came from: each read runs
// under a guard, and a fault gives the "nothing known" answer.
bool InheritsFromName(System::TObject* obj, const char* name) {
    if (!obj || !name) return false;
    bool found = false;
    System::TryExcept(
        [&] {
            for (System::TClass cls = obj->ClassType; cls && !found; cls = System_TObject_ClassParent(cls))
                found = System_TObject_ClassName(cls) == name;
        },
        [&](System::TObject*) { found = false; });
    return found;
}

std::string GetExceptMessage(System::TObject* obj) {
    std::string text;
    if (obj) {
        System::TryExcept(
            [&] {
                if (InheritsFromName(obj, "ZovUravadedo") || InheritsFromName(obj, "Exception"))
                    text = static_cast<Sysutils::Exception*>(obj)->Message;
                else
                    text = System_TObject_ClassName(obj->ClassType);
            },
            [&](System::TObject*) { text.clear(); });
    }
    verUduzore::KillChars(text, verUduzore::TCharSet::Range(0, 31));
    return text.empty() ? "Unknown" : text;
}

std::string GetExceptClass(System::TObject* obj) {
    std::string name;
    if (obj) System::TryExcept([&] { name = System_TObject_ClassName(obj->ClassType); },
                               [&](System::TObject*) { name.clear(); });
    return name.empty() ? "Unknown" : name;
}
