#include "report/zarOvuvIraDid.h"

#include "report/BugReport.h"

namespace {
// ParseFunctionEx has default arguments; the hook passes all of them.
dadAdoVuz::TFunctionInfo DisassembleForReport(const void* start, std::string& text, const void* exceptAddr, int count,
                                              bool option) {
    return dadAdoVuz::ParseFunctionEx(start, text, exceptAddr, count, option);
}
}  // namespace

void zarOvuvIraDid_Initialization() { DisAsmHook() = &DisassembleForReport; }
