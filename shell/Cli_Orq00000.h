// Unit Cli_Orq00000: the module's main window.
#pragma once
void Cli_Orq00000_Initialization();
extern int Cli_Orq00000_InitCount;
