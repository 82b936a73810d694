// The settings record the product ships with.
#include <gtest/gtest.h>
#include <windows.h>
#include <string.h>
#include "settings/CrashReportSettings.h"

namespace {
// Checks the CrashReportSettings record linked into this test program, field by field, against the
// expected texts, switches and numbers. Further tests pin the order of its fields, its place in
// the module's image, the behaviour of the on/off type, and the action names and placeholders. The
// record is read through the reference S and not changed by any test here, so the tests can run in
// any order.
const TCrashReportSettings& S = CrashReportSettings;

// The capacity is the greatest length the text may have in its field; a text may fill it exactly.
struct TextCase { const char* field; std::string value; const char* expected; int capacity; };
}  // namespace

TEST(ShippedSettings, Texts) {
    // Accented letters are single bytes written as hex escapes, so size() counts each as one
    // character against the capacity. An edited text must keep this encoding, or both the
    // comparison and the length change.
    const TextCase cases[] = {
        {"mailSubject", S.mailSubject.Text(), "Relat\xf3rio de erros do Nimbo3x (%appname%)", 50},
        {"mailSuccessText", S.mailSuccessText.Text(), "A mensagem foi enviada com sucesso.", 200},
        {"mailFailureText", S.mailFailureText.Text(), "O envio da mensagem falhou.", 200},
        {"reportFileName", S.reportFileName.Text(), "bugreport.txt", 255},
        {"boxTitle", S.boxTitle.Text(), "%appname%", 100},
        {"boxMessage", S.boxMessage.Text(), "%exceptMsg%", 255},
        {"frozenMessage", S.frozenMessage.Text(), "The application seems to be frozen.", 255},
        {"showCaption", S.showCaption.Text(), "Mostrar relat\xf3rio de erros", 30},
        {"continueCaption", S.continueCaption.Text(), "Continuar aplica\xe7\xe3o", 30},
        {"restartCaption", S.restartCaption.Text(), "Reinicar aplica\xe7\xe3o", 30},
        {"closeCaption", S.closeCaption.Text(), "Fechar aplica\xe7\xe3o", 30},
        {"mailCaption", S.mailCaption.Text(), "", 30},
        {"saveCaption", S.saveCaption.Text(), "", 30},
        {"printCaption", S.printCaption.Text(), "", 30},
        {"smtpServer", S.smtpServer.Text(), "", 50},
        {"smtpAccount", S.smtpAccount.Text(), "", 50},
        {"smtpPassword", S.smtpPassword.Text(), "", 75},
    };
    for (const TextCase& c : cases) {
        // The value is a std::string, so this compares contents, not pointers.
        EXPECT_EQ(c.value, c.expected) << c.field;
        EXPECT_LE((int)c.value.size(), c.capacity) << c.field;
    }
    EXPECT_EQ(sizeof S.mailAddress.Chars, 75u);
    // The array is exactly as long as the capacity in the table. A text of full length therefore
    // leaves no byte for a terminating zero, and code reading Chars directly must respect the
    // array's size.
    EXPECT_EQ(sizeof S.reportFileName.Chars, 255u);
    // The support mailbox is on a domain reserved for examples.
    std::string mail = S.mailAddress.Text();
    EXPECT_NE(mail.find('@'), std::string::npos);
    // Twelve is the length of the suffix compared. The address must have at least that many
    // characters, since substr throws when its start lies past the end.
    EXPECT_EQ(mail.substr(mail.size() - 12), ".example.com");
}

TEST(ShippedSettings, SwitchesAndNumbers) {
    struct Flag { const char* field; bool value; bool expected; };
    // Each switch is converted to bool on the way into the table, so a byte other than 1 that
    // means on would pass here as well.
    const Flag flags[] = {
        {"showBox", S.showBox, true},           {"freezeThreads", S.freezeThreads, true},
        {"autoSave", S.autoSave, true},         {"autoMail", S.autoMail, false},
        {"copyToClipboard", S.copyToClipboard, false}, {"autoContinue", S.autoContinue, false},
        {"attachReport", S.attachReport, true}, {"deleteAttachmentAfterMail", S.deleteAttachmentAfterMail, false},
        {"mailViaDirectSmtp", S.mailViaDirectSmtp, false}, {"mailViaSmtpServer", S.mailViaSmtpServer, false},
        {"mailViaMapi", S.mailViaMapi, true},   {"mailViaClient", S.mailViaClient, true},
        {"showReportAtStart", S.showReportAtStart, false}, {"reportAllThreads", S.reportAllThreads, true},
        {"reportModules", S.reportModules, true}, {"stackOptionA", S.stackOptionA, false},
        {"stackOptionB", S.stackOptionB, false}, {"stackOptionC", S.stackOptionC, false},
        {"disassemblyOption", S.disassemblyOption, true}, {"reportCommandLine", S.reportCommandLine, true},
        {"buttonGlyphs", S.buttonGlyphs, true}, {"consoleOutput", S.consoleOutput, true},
        {"resetFpu", S.resetFpu, false},        {"enabled", S.enabled, true},
        {"hookRuntime", S.hookRuntime, true},
    };
    for (const Flag& f : flags) EXPECT_EQ(f.value, f.expected) << f.field;
    struct Number { const char* field; int32_t value; int32_t expected; };
    // The two address fields are cast to int32_t to share the table with the signed numbers. The
    // expected focusButton is the action constant, not a bare number, so it follows the
    // enumeration.
    const Number numbers[] = {
        {"autoRestart", S.autoRestart, 0},      {"autoClose", S.autoClose, 0},
        {"autoButtonSeconds", S.autoButtonSeconds, 60}, {"screenshotMode", S.screenshotMode, 0},
        {"smtpPort", S.smtpPort, 25},           {"reportFileMaxSize", S.reportFileMaxSize, 5000000},
        {"focusButton", S.focusButton, caContinue}, {"disassemblyCount", S.disassemblyCount, 5},
        {"freezeTimeout", S.freezeTimeout, 0},  {"screenshotRoutine", (int32_t)S.screenshotRoutine, 0},
        {"versionVariable", (int32_t)S.versionVariable, 0},
    };
    for (const Number& n : numbers) EXPECT_EQ(n.value, n.expected) << n.field;
    // Walks the hook slots as one array, which works only while formsHandleException is the first
    // of 18 adjacent slots of the same type. A slot inserted before it would escape the check. The
    // message numbers the slots from 1.
    const TSettingAddress* slots = &S.hooks.formsHandleException;
    for (int i = 0; i < 18; ++i) EXPECT_EQ(slots[i], 0u) << "hook slot " << i + 1;
}

TEST(ShippedSettings, AnyNonZeroByteIsOn) {
    // 0x80 has its lowest bit clear and is not 1, so a conversion that tested either of these
    // would fail. Assigning false must store a plain 0, leaving no bit of the old value.
    TSettingBool b{0x80};
    EXPECT_TRUE(b);
    b = false;
    EXPECT_EQ(b.Value, 0);
}

TEST(SettingsLayout, FieldsLieInTheirOrder) {
    // The order of the record is fixed; the hook slots follow hookRuntime, with
    // webExtensionEntry eleventh; run-time fields sit between resetFpu and
    // screenshotRoutine and right after it.
    const size_t order[] = {
        offsetof(TCrashReportSettings, showBox),        offsetof(TCrashReportSettings, autoButtonSeconds),
        offsetof(TCrashReportSettings, mailAddress),    offsetof(TCrashReportSettings, mailSubject),
        offsetof(TCrashReportSettings, smtpPassword),   offsetof(TCrashReportSettings, reportFileName),
        offsetof(TCrashReportSettings, closeCaption),   offsetof(TCrashReportSettings, focusButton),
        offsetof(TCrashReportSettings, resetFpu),       offsetof(TCrashReportSettings, webExtensionMode),
        offsetof(TCrashReportSettings, webPageBuilder), offsetof(TCrashReportSettings, screenshotRoutine),
        offsetof(TCrashReportSettings, disAsmHook),     offsetof(TCrashReportSettings, enabled),
        offsetof(TCrashReportSettings, freezeTimeout),  offsetof(TCrashReportSettings, versionVariable),
        offsetof(TCrashReportSettings, hookRuntime),    offsetof(TCrashReportSettings, hooks),
    };
    // Comparing neighbours is enough: if each offset is greater than the one before, the whole
    // list is in order. Fields not listed may still move between two listed ones unnoticed.
    for (size_t i = 1; i < sizeof order / sizeof order[0]; ++i) EXPECT_LT(order[i - 1], order[i]) << i;
    // Ten slots of four bytes lie before the eleventh: 10 * 4 = 40. Wider slots or a moved entry
    // would break this.
    EXPECT_EQ(offsetof(TCrashReportSettings, hooks.webExtensionEntry) - offsetof(TCrashReportSettings, hooks), 40u);
    // The hook slots must end the record, with neither a later field nor padding after them.
    EXPECT_EQ(offsetof(TCrashReportSettings, hooks) + sizeof(THookSlots), sizeof(TCrashReportSettings));
}

TEST(SettingsLayout, TheRecordIsCompiledIntoInitialisedData) {
    // No start-up code fills it: it lies in the module's .data section.
    HMODULE m = GetModuleHandleA(nullptr);
    // A module handle is the address at which the image is loaded, so the headers can be read in
    // memory: e_lfanew in the DOS header gives the offset of the NT headers, and the section table
    // follows those.
    const IMAGE_NT_HEADERS* nt = (const IMAGE_NT_HEADERS*)((const char*)m + ((const IMAGE_DOS_HEADER*)m)->e_lfanew);
    const IMAGE_SECTION_HEADER* sec = IMAGE_FIRST_SECTION(nt);
    // Section headers give addresses relative to the module's base, so the record's address is
    // converted the same way.
    uint32_t rva = (uint32_t)((const char*)&CrashReportSettings - (const char*)m);
    std::string name;
    // The whole record must fit within SizeOfRawData, the part of the section stored in the file;
    // the zero-filled remainder of a section does not count. A section name of eight characters
    // has no terminating zero, hence strnlen. If no section matches, the name stays empty and the
    // comparison below fails.
    for (int i = 0; i < nt->FileHeader.NumberOfSections; ++i)
        if (rva >= sec[i].VirtualAddress && rva + sizeof CrashReportSettings <= sec[i].VirtualAddress + sec[i].SizeOfRawData)
            name.assign((const char*)sec[i].Name, strnlen((const char*)sec[i].Name, 8));
    EXPECT_EQ(name, ".data");
}

TEST(Actions, NumbersAndNames) {
    // The position in this list is the action's number. A new action needs an entry here as well,
    // because the loop runs to CrashActionCount and would read past the end of a shorter list.
    const char* expected[] = {"mail", "save", "print", "show", "continue", "restart", "close", "cantContinue"};
    for (int i = 0; i < CrashActionCount; ++i) EXPECT_STREQ(CrashActionName(i), expected[i]);
    // The numbers just outside the valid range, -1 and 8, must give a null pointer, so callers
    // that build a string from the name have to check the range first.
    EXPECT_EQ(CrashActionName(-1), nullptr);
    EXPECT_EQ(CrashActionName(8), nullptr);
    // Fixes the spelling of the constants. Replacement in texts ignores case, as the error page
    // test shows with %EXCEPTMSG% and %lf%.
    EXPECT_STREQ(PlaceholderAppName, "%appname%");
    EXPECT_STREQ(PlaceholderExceptMsg, "%exceptMsg%");
    EXPECT_STREQ(PlaceholderLineFeed, "%LF%");
}
