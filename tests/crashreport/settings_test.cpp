// A program's own settings record and its module-relative addresses.
#include <gtest/gtest.h>
#include <windows.h>
#include "settings/CrashReportSettings.h"

extern "C" char TestVersionText[];
extern "C" void TestCgiRoutine();

namespace {
uint32_t Rva(const void* p) { return (uint32_t)((const char*)p - (const char*)GetModuleHandleA(nullptr)); }
}

TEST(ProgramSettings, TheProgramsOwnRecordIsTheOneLinked) {
    EXPECT_FALSE(CrashReportSettings.showBox);
    EXPECT_EQ(CrashReportSettings.autoClose, 60);
    EXPECT_EQ(CrashReportSettings.boxTitle.Text(), "Teste");
    EXPECT_TRUE(CrashReportSettings.autoSave);  // untouched values keep the defaults
}

TEST(ProgramSettings, OnlyTheLengthByteDecidesWhatCounts) {
    EXPECT_TRUE(CrashReportSettings.closeCaption.Empty());
    EXPECT_EQ(CrashReportSettings.closeCaption.Text(), "");
    EXPECT_EQ(CrashReportSettings.closeCaption.Chars[0], 'F');  // still there, not counted
}

TEST(ProgramSettings, AddressesAreModuleRelativeOnceLoaded) {
    TCrashReportSettings s = CrashReportSettings;
    EXPECT_EQ(s.versionVariable, 0u);  // nothing before the table is loaded
    LoadSettingsAddresses(s);
    EXPECT_EQ(s.versionVariable, Rva(TestVersionText));
    EXPECT_EQ(s.hooks.cgiExceptionRoutine, Rva((const void*)TestCgiRoutine));
    // Fields without an entry keep their values.
    EXPECT_EQ(s.screenshotRoutine, 0u);
    EXPECT_EQ(s.hooks.webExtensionEntry, 0u);
    size_t count = 0;
    const TSettingsAddressEntry* table = SettingsAddressTable(&count);
    size_t used = 0;
    for (size_t i = 0; i < count; ++i) used += table[i].Rva != 0;
    EXPECT_EQ(used, 2u);
}
