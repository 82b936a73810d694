// The crash reporter's settings: one record compiled into the module's
// initialised data. Nothing reads or changes it from outside (no file, no
// registry key, no option); the installer makes its module-relative addresses
// absolute, deciphers the SMTP password and the exception box may rewrite
// focusButton and showCaption. Every other field is constant.
//
// A program (or library, or test program) that carries a crash reporter
// defines the record once, in a settings source of its own:
//
//     #include "settings/CrashReportSettings.h"
//     constexpr TCrashReportSettings kSettings = [] {
//         TCrashReportSettings s = DefaultCrashReportSettings();
//         s.showBox = false;
//         return s;
//     }();
//     TCrashReportSettings CrashReportSettings = kSettings;
//     ORQ_SETTINGS_ADDRESS(versionVariable, MyVersionText)   // optional
//
// The product's record is settings/DefaultSettings.cpp, the archive member the
// linker takes only when the program defines no record of its own.
#pragma once
#include <stddef.h>
#include <stdint.h>
#include <string>

// bool: one byte, 0 = off, any other value = on.
struct TSettingBool {
    uint8_t Value;
    constexpr operator bool() const { return Value != 0; }
    constexpr TSettingBool& operator=(bool on) { Value = on ? 1 : 0; return *this; }
};
constexpr TSettingBool On{1};
constexpr TSettingBool Off{0};

// string[N]: a length byte and N characters of code page 1252. Only the length
// byte says what counts; the characters behind it are ignored.
template <int N>
struct TShortString {
    static_assert(N > 0 && N <= 255, "a short string holds 1 to 255 characters");
    uint8_t Length;
    char Chars[N];

    constexpr TShortString() : Length(0), Chars{} {}
    template <size_t M>
    constexpr TShortString(const char (&text)[M]) : Length(0), Chars{} { Assign(text, M - 1); }
    // Keeps at most N characters.
    constexpr void Assign(const char* text, size_t length) {
        size_t n = length < (size_t)N ? length : (size_t)N;
        for (size_t i = 0; i < n; ++i) Chars[i] = text[i];
        Length = (uint8_t)n;
    }
    void Assign(const std::string& text) { Assign(text.data(), text.size()); }
    std::string Text() const { return std::string(Chars, Length <= N ? Length : N); }
    constexpr bool Empty() const { return Length == 0; }
    static constexpr int Capacity = N;
};

// address: a code or data address stored relative to the module base, 0 = none;
// absolute once the installer has relocated it.
typedef uint32_t TSettingAddress;

// The run-time and class-library routines the installer redirects, as
// module-relative addresses (0 = not present). Slot 11 is the setting
// webExtensionEntry.
struct THookSlots {
    TSettingAddress formsHandleException;      // 1
    TSettingAddress formsShowException;        // 2
    TSettingAddress clxHandleException;        // 3
    TSettingAddress clxShowException;          // 4
    TSettingAddress sysShowException;          // 5
    TSettingAddress loadPackageRoutine;        // 6
    TSettingAddress initializePackageRoutine;  // 7
    TSettingAddress reserved8;                 // 8: relocated like the others, never read
    TSettingAddress cgiExceptionRoutine;       // 9
    TSettingAddress webExceptionRoutine;       // 10
    TSettingAddress webExtensionEntry;         // 11
    TSettingAddress halt0Routine;              // 12
    TSettingAddress write0CStringRoutine;      // 13
    TSettingAddress unitInitRoutine;           // 14
    TSettingAddress unitFinalRoutine;          // 15
    TSettingAddress topLevelHandler;           // 16
    TSettingAddress reserved17;                // 17: relocated like the others, never read
    TSettingAddress doneExceptRoutine;         // 18
};
static_assert(sizeof(THookSlots) == 18 * 4, "eighteen consecutive 32-bit slots");

struct TCrashReportSettings {
    TSettingBool showBox;
    TSettingBool freezeThreads;
    TSettingBool autoSave;
    TSettingBool autoMail;
    TSettingBool copyToClipboard;
    TSettingBool autoContinue;
    int32_t autoRestart;
    int32_t autoClose;
    int32_t autoButtonSeconds;
    TShortString<75> mailAddress;
    TShortString<50> mailSubject;
    TSettingBool attachReport;
    TSettingBool deleteAttachmentAfterMail;
    int32_t screenshotMode;
    TSettingBool mailViaDirectSmtp;
    TSettingBool mailViaSmtpServer;
    TSettingBool mailViaMapi;
    TSettingBool mailViaClient;
    TShortString<50> smtpServer;
    int32_t smtpPort;
    TShortString<50> smtpAccount;
    TShortString<75> smtpPassword;  // enciphered as built; deciphered in place at installation
    TShortString<200> mailSuccessText;
    TShortString<200> mailFailureText;
    TShortString<255> reportFileName;
    int32_t reportFileMaxSize;
    TShortString<100> boxTitle;
    TShortString<255> boxMessage;
    TShortString<255> frozenMessage;
    TShortString<30> mailCaption;
    TShortString<30> saveCaption;
    TShortString<30> printCaption;
    TShortString<30> showCaption;
    TShortString<30> continueCaption;
    TShortString<30> restartCaption;
    TShortString<30> closeCaption;
    int32_t focusButton;
    TSettingBool showReportAtStart;
    TSettingBool reportAllThreads;
    TSettingBool reportModules;
    TSettingBool stackOptionA;
    TSettingBool stackOptionB;
    TSettingBool stackOptionC;
    TSettingBool disassemblyOption;
    int32_t disassemblyCount;
    TSettingBool reportCommandLine;
    TSettingBool buttonGlyphs;
    TSettingBool consoleOutput;
    TSettingBool resetFpu;
    // Run-time fields, not settings: the web-extension mode flag (set at
    // installation) and the page builder of the web presentation.
    TSettingBool webExtensionMode;
    void* webPageBuilder;
    TSettingAddress screenshotRoutine;
    // Run-time field: the disassembler routine of the report (DisAsmHook).
    void* disAsmHook;
    TSettingBool enabled;
    int32_t freezeTimeout;
    TSettingAddress versionVariable;
    TSettingBool hookRuntime;
    THookSlots hooks;  // hooks.webExtensionEntry is the setting of that name
};

// The values this program ships with.
constexpr TCrashReportSettings DefaultCrashReportSettings() {
    TCrashReportSettings s{};
    s.showBox = On;
    s.freezeThreads = On;
    s.autoSave = On;
    s.autoMail = Off;
    s.copyToClipboard = Off;
    s.autoContinue = Off;
    s.autoRestart = 0;
    s.autoClose = 0;
    s.autoButtonSeconds = 60;
    // A mailbox on a domain reserved for examples: nothing is ever mailed to a
    // stranger by accident.
    s.mailAddress = "suporte@nimbo3x.example.com";
    s.mailSubject = "Relat\xf3rio de erros do Nimbo3x (%appname%)";
    s.attachReport = On;
    s.deleteAttachmentAfterMail = Off;
    s.screenshotMode = 0;
    s.mailViaDirectSmtp = Off;
    s.mailViaSmtpServer = Off;
    s.mailViaMapi = On;
    s.mailViaClient = On;
    s.smtpServer = "";
    s.smtpPort = 25;
    s.smtpAccount = "";
    s.smtpPassword = "";
    s.mailSuccessText = "A mensagem foi enviada com sucesso.";
    s.mailFailureText = "O envio da mensagem falhou.";
    s.reportFileName = "bugreport.txt";
    s.reportFileMaxSize = 5000000;
    s.boxTitle = "%appname%";
    s.boxMessage = "%exceptMsg%";
    s.frozenMessage = "The application seems to be frozen.";
    s.mailCaption = "";
    s.saveCaption = "";
    s.printCaption = "";
    s.showCaption = "Mostrar relat\xf3rio de erros";
    s.continueCaption = "Continuar aplica\xe7\xe3o";
    s.restartCaption = "Reinicar aplica\xe7\xe3o";
    s.closeCaption = "Fechar aplica\xe7\xe3o";
    s.focusButton = 4;
    s.showReportAtStart = Off;
    s.reportAllThreads = On;
    s.reportModules = On;
    s.stackOptionA = Off;
    s.stackOptionB = Off;
    s.stackOptionC = Off;
    s.disassemblyOption = On;
    s.disassemblyCount = 5;
    s.reportCommandLine = On;
    s.buttonGlyphs = On;
    s.consoleOutput = On;
    s.resetFpu = Off;
    s.webExtensionMode = Off;
    s.webPageBuilder = nullptr;
    s.screenshotRoutine = 0;
    s.disAsmHook = nullptr;
    s.enabled = On;
    s.freezeTimeout = 0;
    s.versionVariable = 0;
    s.hookRuntime = On;
    s.hooks = THookSlots{};
    return s;
}

// The record of this module (defined by the module's settings source).
extern TCrashReportSettings CrashReportSettings;

// Actions of the exception box, by number (the values of focusButton).
enum TCrashAction : int32_t {
    caMail = 0,
    caSave = 1,
    caPrint = 2,
    caShow = 3,
    caContinue = 4,
    caRestart = 5,
    caClose = 6,
    caCantContinue = 7,
};
constexpr int CrashActionCount = 8;
// "mail", "save", "print", "show", "continue", "restart", "close", "cantContinue";
// nullptr for a number outside 0..7.
const char* CrashActionName(int action);

// Placeholders in setting texts.
constexpr const char* PlaceholderAppName = "%appname%";
constexpr const char* PlaceholderExceptMsg = "%exceptMsg%";
constexpr const char* PlaceholderLineFeed = "%LF%";

// ---- Module-relative address initialisers ---------------------------------
// A settings source may give an address field (or a hook slot) the address of
// a routine or variable of its own module:
//     ORQ_SETTINGS_ADDRESS(screenshotRoutine, TakeScreenshot)
//     ORQ_SETTINGS_ADDRESS(hooks.cgiExceptionRoutine, MyCgiHandler)
// The linker stores the target's module-relative address (an RVA) in a table
// beside the record; LoadSettingsAddresses puts those values into the record,
// where the installer later makes them absolute. C++ cannot express "address
// minus module base" as a constant, the assembler's .rva can.
struct TSettingsAddressEntry {
    uint32_t FieldOffset;  // offset of the field inside TCrashReportSettings
    uint32_t Rva;          // module-relative address of the target
};
#define ORQ_SETTINGS_ADDRESS_CAT2(a, b) a##b
#define ORQ_SETTINGS_ADDRESS_CAT(a, b) ORQ_SETTINGS_ADDRESS_CAT2(a, b)
#define ORQ_SETTINGS_ADDRESS(field, target)                                                          \
    /* the function only carries the directive and returns to its own section, named with  \
       the attributes GCC gives it (.text itself would be declared again with others, which  \
       the assembler warns about); the linker puts .text$orqsa into .text */                  \
    extern "C" __attribute__((used, section(".text$orqsa"))) void ORQ_SETTINGS_ADDRESS_CAT(OrqSettingsAddress_, __LINE__)() { \
        __asm__(".section .rdata$orqsa_b,\"dr\"\n\t.balign 4\n\t.long %c0\n\t.rva %c1\n\t.section .text$orqsa,\"x\"" \
                : : "i"(offsetof(TCrashReportSettings, field)), "i"(&(target)));                       \
    }

// Writes the module-relative values of this module's ORQ_SETTINGS_ADDRESS
// lines into the record (fields that have none keep their value). Called once,
// before the installer relocates the addresses. Never raises.
void LoadSettingsAddresses(TCrashReportSettings& settings);
// The module's table, for tests: pointer to the first entry and their count.
const TSettingsAddressEntry* SettingsAddressTable(size_t* count);
