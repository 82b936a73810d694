// Code and import-table patching with a journal that removal undoes.
#pragma once

// Undoes every patch of the journal, newest first. Never raises.
void RestorePatches();
