// TObject's routines, the class record of TObject, memory, and the facts
// this package keeps about the process (taken when the package is loaded).
#include <string.h>
#include "Internal.h"
#include "Sysutils.h"

HINSTANCE System_HInstance;
DWORD System_RaiseListTlsIndex = TLS_OUT_OF_INDEXES;
DWORD Rtl::MakingTlsIndex = TLS_OUT_OF_INDEXES;
DWORD System_MainThreadID;
bool System_IsConsole;
bool System_IsMultiThread;

// ---- TObject -----------------------------------------------------------------
namespace {
constexpr System::TShortName<sizeof("TObject")> objectName{"TObject"};
System::TClassRecord<System::TObject> objectRecord = {
    {&objectName.Length, sizeof(System::TObject), nullptr, nullptr, {}, &System::DestroyInstance<System::TObject>}, {}};
}  // namespace
System::TClass System_TObject = &objectRecord.Slots;

// Accepts null. Destroy is taken from the record of the object's own class, so a derived object is
// destroyed as what it is even though the pointer is a TObject*. The memory goes back only
// afterwards.
void REG System_TObject_Free(System::TObject* obj) {
    if (!obj || obj == Rtl::ReserveOutOfMemory()) return;   // the reserve object lives for ever
    System::Header(obj->ClassType)->Destroy(obj);
    System_FreeMem(obj);
}

std::string System_TObject_ClassName(System::TClass cls) {
    if (!cls) return std::string();
    const unsigned char* name = System::Header(cls)->ClassName;
    // The name is a length byte followed by the characters: "TObject" is stored as 7 and then its
    // seven letters.
    return std::string(reinterpret_cast<const char*>(name + 1), name[0]);
}

System::TClass System_TObject_ClassParent(System::TClass cls) {
    if (!cls) return nullptr;
    // Parent is the address of a class variable, hence the second read; a null Parent marks the
    // root and ends the walks below.
    const System::TClass* parent = System::Header(cls)->Parent;
    return parent ? *parent : nullptr;
}

// A class counts as inheriting from itself; a null class gives false.
bool System_TObject_InheritsFrom(System::TClass cls, System::TClass ancestor) {
    for (; cls; cls = System_TObject_ClassParent(cls))
        if (cls == ancestor) return true;
    return false;
}

// Searches from the class towards the root, so a method published in a derived class hides an
// ancestor's method of the same name. Letter case is ignored.
void* System_TObject_MethodAddress(System::TClass cls, const char* name) {
    for (; cls; cls = System_TObject_ClassParent(cls)) {
        const System::TPublishedMethods* methods = System::Header(cls)->Methods;
        if (!methods) continue;
        for (int i = 0; i < methods->Count; ++i)
            if (lstrcmpiA(methods->Items[i].Name, name) == 0) return methods->Items[i].Code;
    }
    return nullptr;
}

// ---- Memory ------------------------------------------------------------------
void* System_GetMem(size_t size) {
    // The block is zero-filled. A size of 0 asks for one byte, so the caller still gets a block of
    // its own to free.
    void* p = HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, size ? size : 1);
    if (!p) System_Raise(Rtl::ReserveOutOfMemory());
    return p;
}

void System_FreeMem(void* p) {
    if (p) HeapFree(GetProcessHeap(), 0, p);
}

// ---- Process facts -----------------------------------------------------------
namespace {
bool ExecutableIsConsole() {
    // A null name means the executable's module, not this package, so the subsystem read below is
    // the program's.
    auto* base = reinterpret_cast<const BYTE*>(GetModuleHandleA(nullptr));
    auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS32*>(base + dos->e_lfanew);
    return nt->OptionalHeader.Subsystem == IMAGE_SUBSYSTEM_WINDOWS_CUI;
}
}  // namespace

// Loader notifications, not a C++ static constructor: only this process's
// own memory and kernel32 are used here.
extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        System_HInstance = instance;
        System_RaiseListTlsIndex = TlsAlloc();
        if (System_RaiseListTlsIndex == TLS_OUT_OF_INDEXES) return FALSE;
        Rtl::MakingTlsIndex = TlsAlloc();
        if (Rtl::MakingTlsIndex == TLS_OUT_OF_INDEXES) return FALSE;
        System_MainThreadID = GetCurrentThreadId();
        System_IsConsole = ExecutableIsConsole();
    } else if (reason == DLL_PROCESS_DETACH) {
        TlsFree(System_RaiseListTlsIndex);
        TlsFree(Rtl::MakingTlsIndex);
    }
    return TRUE;
}
