// Thread creation hooks: every thread the program creates is wrapped so that
// its exceptions are reported and its creator recorded.
#pragma once

void InstallThreadHooks();
void RemoveThreadHooks();
