// The bug report's header lines.
#include "report/ReportHeader.h"

#include <windows.h>
#include <string.h>

#include "ProcessView.h"
#include "System.h"
#include "process/PlatformCalls.h"
#include "process/CrashHelpers.h"
#include "process/CrashNotes.h"
#include "report/FileNames.h"
#include "process/ReportTexts.h"
#include "settings/CrashReportSettings.h"
#include "verUduzore.h"
#include "vuzAzore.h"

using verUduzore::IntToHexEx;
using verUduzore::IntToStrEx;

const char RezEzudarVersionText[] = "2.7b";

namespace {

// Labels: the compiler checks that each is 20 characters.
template <size_t N>
constexpr const char* Label(const char (&text)[N]) {
    // N counts the terminating zero, hence 21 for 20 characters. An escape such as \xf3 counts as
    // one, so the labels align in the single-byte code page even where the source text looks
    // longer.
    static_assert(N == 21, "a header label is 20 characters");
    return text;
}




// Looked up once, before any freeze: the loader's lock is not for the crash path.
TGetDiskFreeSpaceEx LookUpGetDiskFreeSpaceEx() { return PlatformCalls().GetDiskFreeSpaceExA; }



}  // namespace



std::string GetProgramUpTime() { return UpTimeSince(InstallTime); }

std::string GetMemoryText() {
    // The extended form where kernel32 has it: the plain one caps at 2 GB
    // for a 32-bit program (and wraps above 4 GB for a large-address-aware one).
    auto statusEx = PlatformCalls().GlobalMemoryStatusEx;
    uint64_t available = 0, total = 0;
    MEMORYSTATUSEX ex;
    memset(&ex, 0, sizeof ex);
    ex.dwLength = sizeof ex;
    if (statusEx && statusEx(&ex)) {
        available = ex.ullAvailPhys;
        total = ex.ullTotalPhys;
    } else {
        MEMORYSTATUS status;
        memset(&status, 0, sizeof status);
        status.dwLength = sizeof status;
        GlobalMemoryStatus(&status);
        available = status.dwAvailPhys;
        total = status.dwTotalPhys;
    }
    return MemoryText(available, total);
}

std::string GetDiskFreeText(char drive) { return DiskFreeText(drive, LookUpGetDiskFreeSpaceEx()); }

namespace {
void QueryWtsClientName(std::string& name) {
    // wtsapi32 is loaded (for good) before any freeze, in a remote session only.
    const TPlatformCalls& calls = PlatformCalls();
    auto query = calls.WTSQuerySessionInformationA;
    auto freeMemory = calls.WTSFreeMemory;
    if (!query || !freeMemory) return;
    char* buffer = nullptr;
    DWORD bytes = 0;
    if (query(nullptr, (DWORD)-1, 10 /* WTSClientName */, &buffer, &bytes) && buffer) {
        if (bytes > 1) name.assign(buffer, bytes - 1);
        freeMemory(buffer);
    }
}
}  // namespace

std::string GetWtsClientName() {
    std::string name;
    if (System::TryExcept([&] { QueryWtsClientName(name); }, [](System::TObject*) { NoteSwallowedFault(npClientName); })) name.clear();
    return name;
}

std::string GetBugReportFirstLine() {
    SYSTEMTIME now;
    GetLocalTime(&now);
    return Label("data/hora         : ") + TimeText(now) + "\r\n";
}

std::string GetBugReportHeader() {
    std::string h = GetBugReportFirstLine();
    AppendBugReportHeaderLines(h);
    return h;
}

void AppendBugReportHeaderLines(std::string& h) {
    // One buffer for the system's texts, cleared before each query so that a
    // failed one yields an empty text and not the previous answer.
    char buffer[261];
    h += Label("computador        : ") + GetComputerNameStr() + "\r\n";
    std::string wts = GetWtsClientName();
    // The name the remote client gave itself.
    if (!wts.empty()) h += Label("cliente wts       : ") + OneLine(wts) + "\r\n";
    memset(buffer, 0, sizeof buffer);
    DWORD size = 260;
    if (!GetUserNameA(buffer, &size)) buffer[0] = 0;
    h += Label("usu\xe1rio           : ") + std::string(buffer) + "\r\n";
    const vuzAzore::TOsInfo& os = vuzAzore::OS();
    h += Label("sist. operacional : ") + os.Description + " build " + IntToStrEx(os.BuildNumber, 1, '0') + "\r\n";
    memset(buffer, 0, sizeof buffer);
    if (GetLocaleInfoA(LOCALE_SYSTEM_DEFAULT, LOCALE_SENGLANGUAGE, buffer, 260) > 0)
        h += Label("idioma do sistema : ") + std::string(buffer) + "\r\n";
    std::string systemTime = GetSystemUpTime();
    if (!systemTime.empty()) h += Label("tempo do sistema  : ") + systemTime + "\r\n";
    std::string programTime = GetProgramUpTime();
    if (!programTime.empty()) h += Label("tempo do programa : ") + programTime + "\r\n";
    h += Label("mem\xf3ria f\xedsica    : ") + GetMemoryText();
    if (os.HasFreeSystemResources)
        h += Label("recursos do sist. : ") + IntToStrEx((int32_t)vuzAzore::GetFreeSystemResources(1), 2, '0') + "/" +
             IntToStrEx((int32_t)vuzAzore::GetFreeSystemResources(2), 2, '0') + " (gdi/user)\r\n";

    TGetDiskFreeSpaceEx getDiskFreeSpaceEx = LookUpGetDiskFreeSpaceEx();
    memset(buffer, 0, sizeof buffer);
    if (!GetWindowsDirectoryA(buffer, 260)) buffer[0] = 0;
    char windowsDrive = buffer[0];
    std::string exeName = GetModuleFileNameStr(nullptr);
    h += Label("espa\xe7o livre HD   : ") + DiskFreeText(windowsDrive, getDiskFreeSpaceEx);
    char exeDrive = exeName.empty() ? 0 : exeName[0];
    if (verUduzore::UpChar(exeDrive) != verUduzore::UpChar(windowsDrive))
        h += " " + DiskFreeText(exeDrive, getDiskFreeSpaceEx);
    h += "\r\n";
    h += Label("id dp processo    : ") + IntToHexEx(GetCurrentProcessId(), 1, '0') + "\r\n";
    const char* commandLine = GetCommandLineA();
    if (CrashReportSettings.reportCommandLine && commandLine && HasParameters(commandLine))
        h += Label("linha de comando  : ") + OneLine(commandLine) + "\r\n";
    h += Label("execut\xe1vel        : ") + ExtractFileNameStr(exeName) + "\r\n";

    std::string moduleName = GetModuleFileNameStr(ReporterModule());
    bool moduleIsExe = verUduzore::IsTextEqual(moduleName, exeName);
    if (!moduleIsExe) h += Label("m\xf3" "dulo atual      : ") + OneLine(moduleName) + "\r\n";
    const std::string written = FileWriteTimeText(moduleName);
    if (!written.empty()) {
        h += (moduleIsExe ? Label("data/hora exec.   : ") : Label("data/hora m\xf3" "dulo  : ")) + written + "\r\n";
        // versionVariable holds the address of the program's text pointer.
        const char* const* versionText = (const char* const*)(uintptr_t)CrashReportSettings.versionVariable;
        if (versionText && *versionText) {
            h += Label("version           : ") + OneLine(*versionText) + "\r\n";
        } else {
            // The version of the image in memory: the version calls map the
            // file again, under the loader's lock.
            uint64_t version = ProcessView::ImageFileVersion((uint32_t)(uintptr_t)ReporterModule());
            if (version != 0) h += Label("vers\xe3o            : ") + OneLine(vuzAzore::FileVersionToStr(version)) + "\r\n";
        }
    }
    h += Label("vers\xe3o rezEzudar  : ");
    h += RezEzudarVersionText;
    h += "\r\n";
}
