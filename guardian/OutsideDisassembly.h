// The disassembly section of the report from outside: the instructions
// around the fault, read from the program and decoded by the same decoder,
// in the layout of the program's own disassembly section.
#pragma once
#include <stdint.h>

#include <string>

#include "RemoteProcess.h"

namespace guardian {

// The text of the instructions around fault (the routine's start, when known
// and `anchored`, gives the boundaries before it; else they are found by
// walking back from the fault), count before and after it; "" when the
// fault's code cannot be read. Never raises.
std::string OutsideDisassembly(const TRemoteProcess& program, uint32_t start, uint32_t fault, int count,
                               bool anchored);

}  // namespace guardian
