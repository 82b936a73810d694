// vuzAzore: code thunks that call a routine with an object in front of the
// caller's arguments.
#include "vuzAzore.h"
#include <cstring>

namespace vuzAzore {

void* MethodToProcedure(void* object, const void* method) {
    if (!method) return nullptr;
    // pop eax (the return address); push object; push eax; mov eax, method;
    // jmp eax. The method, stdcall, then removes the object with the
    // caller's arguments when it returns. eax is free at a call.
    unsigned char code[14] = {0x58, 0x68, 0, 0, 0, 0, 0x50, 0xB8, 0, 0, 0, 0, 0xFF, 0xE0};
    const uint32_t objectValue = reinterpret_cast<uintptr_t>(object);
    const uint32_t methodValue = reinterpret_cast<uintptr_t>(method);
    memcpy(code + 2, &objectValue, 4);
    memcpy(code + 8, &methodValue, 4);
    void* thunk = VirtualAlloc(nullptr, sizeof code, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    if (!thunk) return nullptr;
    memcpy(thunk, code, sizeof code);
    // Writable while it is written, then only executable: no page is both.
    DWORD old;
    if (!VirtualProtect(thunk, sizeof code, PAGE_EXECUTE_READ, &old)) {
        VirtualFree(thunk, 0, MEM_RELEASE);
        return nullptr;
    }
    FlushInstructionCache(GetCurrentProcess(), thunk, sizeof code);
    return thunk;
}

}  // namespace vuzAzore
