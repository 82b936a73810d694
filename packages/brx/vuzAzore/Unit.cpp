// vuzAzore: the unit's entries, tick differences and the exception-frame
// preparation.
#include "vuzAzore.h"
#include "System.h"

namespace vuzAzore {
void DestroyMsgHandlerWindow();  // MsgHandlers.cpp

namespace {
volatile LONG tryExceptFinallyReady;
}

// The run-time library's guards (System::TryExcept and TryFinally) keep their
// state in _rtl.bpl, which sets it up when it is loaded: the raise list's TLS
// slot and the mapping of system exceptions to objects. A package of its
// importers has no frame tables or handlers of its own to register, so all
// that is left here is to check that those two are in place and to note that
// this ran.
void InitTryExceptFinally() {
    if (System_RaiseListTlsIndex != TLS_OUT_OF_INDEXES && System_ExceptObjProc != nullptr) {
        InterlockedExchange(&tryExceptFinallyReady, 1);
    }
}

bool TryExceptFinallyReady() { return tryExceptFinallyReady != 0; }

uint32_t TickDif(uint32_t start, uint32_t now) { return now - start; }  // unsigned: right across the wrap

uint32_t TickDif(uint32_t start) { return TickDif(start, GetTickCount()); }

}  // namespace vuzAzore

extern "C" {
void vuzAzore_Initialization() {}
void vuzAzore_Finalization() { vuzAzore::DestroyMsgHandlerWindow(); }
}
