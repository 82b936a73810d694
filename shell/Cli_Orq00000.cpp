#include "Cli_Orq00000.h"
// The main window's unit initialises last and only counts its initialisation.
int Cli_Orq00000_InitCount;
void Cli_Orq00000_Initialization() { ++Cli_Orq00000_InitCount; }
