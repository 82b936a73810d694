// Unit zarOvuvIraDid: links the disassembler into the report. Its
// initialisation (an entry of the executable's unit table) sets DisAsmHook to
// dadAdoVuz.ParseFunctionEx; a program without this unit has reports without
// a disassembly. Never raises.
#pragma once
void zarOvuvIraDid_Initialization();
