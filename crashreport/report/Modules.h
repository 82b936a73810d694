// The modules loaded in this process, and the report's module list.
#pragma once
#include <windows.h>
#include <stdint.h>
#include <string>
#include <vector>

struct TLoadedModule {
    uint32_t Base;          // allocation base (the module handle)
    std::string FileName;   // without directory
    std::string Directory;  // without the trailing backslash
    std::string Version;    // FileVersionToStr text; empty without a version or when not asked for
};

// The loaded modules in ascending address order, as the loader's list has
// them (read without the loader's lock, so a thread that holds it costs
// nothing), with the versions of the images in memory. The
// interception code uses it without versions (withVersions false), which
// keeps it from opening the files. Never raises; on a fault the modules found
// so far are returned.
std::vector<TLoadedModule> EnumLoadedModules(bool withVersions);

// The module list of the report: "m\xf3dulos:" and one line per module, each
// after "\r\n": base as 8 hexadecimal digits, a blank, the file name and the
// version padded with blanks to one more than the longest of each, and the
// directory. No line break after the last module. Pure.
std::string FormatModuleList(const std::vector<TLoadedModule>& modules);

// FormatModuleList of the modules with their versions.
std::string GetModuleList();
