// Action names and the module-relative address table of the settings record.
#include "settings/CrashReportSettings.h"

const char* CrashActionName(int action) {
    static const char* const names[CrashActionCount] = {"mail",    "save",    "print", "show",
                                                        "continue", "restart", "close", "cantContinue"};
    return action >= 0 && action < CrashActionCount ? names[action] : nullptr;
}

// The table's entries lie in .rdata$orqsa_b of every object of this module;
// the linker orders grouped sections by name, so these two markers enclose
// them. Padding between contributions reads as entries with Rva 0 and is
// skipped.
__attribute__((section(".rdata$orqsa_a"), used)) static const TSettingsAddressEntry tableBegin = {0, 0};
__attribute__((section(".rdata$orqsa_c"), used)) static const TSettingsAddressEntry tableEnd = {0, 0};

const TSettingsAddressEntry* SettingsAddressTable(size_t* count) {
    // Read the markers' addresses through volatile pointers so the compiler
    // does not assume the two objects are unrelated.
    const TSettingsAddressEntry* volatile begin = &tableBegin + 1;
    const TSettingsAddressEntry* volatile end = &tableEnd;
    *count = end > begin ? (size_t)(end - begin) : 0;
    return begin;
}

void LoadSettingsAddresses(TCrashReportSettings& settings) {
    size_t count = 0;
    const TSettingsAddressEntry* e = SettingsAddressTable(&count);
    for (size_t i = 0; i < count; ++i) {
        if (e[i].Rva == 0 || e[i].FieldOffset > sizeof(TCrashReportSettings) - sizeof(TSettingAddress)) continue;
        *(TSettingAddress*)((char*)&settings + e[i].FieldOffset) = e[i].Rva;
    }
}
