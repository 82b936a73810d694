// vuzAzore: the unit's entries, tick differences and the exception-frame
// preparation.
#include "vuzAzore.h"

namespace vuzAzore {
void DestroyMsgHandlerWindow();  // MsgHandlers.cpp

namespace {
volatile LONG tryExceptFinallyReady;
}

void InitTryExceptFinally() { InterlockedExchange(&tryExceptFinallyReady, 1); }

bool TryExceptFinallyReady() { return tryExceptFinallyReady != 0; }

uint32_t TickDif(uint32_t start, uint32_t now) { return now - start; }  // unsigned: right across the wrap

uint32_t TickDif(uint32_t start) { return TickDif(start, GetTickCount()); }

}  // namespace vuzAzore

extern "C" {
void vuzAzore_Initialization() {}
void vuzAzore_Finalization() { vuzAzore::DestroyMsgHandlerWindow(); }
}
