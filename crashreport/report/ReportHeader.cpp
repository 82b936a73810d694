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
    static_assert(N == 21, "a header label is 20 characters");
    return text;
}

// Digits of our own: the first line of a report is written before anything
// that can fail (it marks where the report starts in the report file).
void PutDigits(std::string& text, unsigned value, int digits) {
    char b[10];
    int n = 0;
    do {
        b[n++] = (char)('0' + value % 10);
        value /= 10;
    } while (value && n < 10);
    while (n < digits && n < 10) b[n++] = '0';
    while (n) text += b[--n];
}

std::string TimeText(const SYSTEMTIME& t) {
    std::string text;
    text.reserve(16);
    PutDigits(text, t.wYear, 4);
    text += '-';
    PutDigits(text, t.wMonth, 2);
    text += '-';
    PutDigits(text, t.wDay, 2);
    text += ' ';
    PutDigits(text, t.wHour, 2);
    text += ':';
    PutDigits(text, t.wMinute, 2);
    return text;
}

std::string CountText(int64_t count, const char* unit) {
    if (count == 0) return "";
    if (count == 1) return std::string("1 ") + unit + " ";
    return IntToStrEx(count, 1, '0') + " " + unit + "s ";
}

typedef BOOL(WINAPI* TGetDiskFreeSpaceEx)(const char*, PULARGE_INTEGER, PULARGE_INTEGER, PULARGE_INTEGER);

// Looked up once, before any freeze: the loader's lock is not for the crash path.
TGetDiskFreeSpaceEx LookUpGetDiskFreeSpaceEx() { return PlatformCalls().GetDiskFreeSpaceExA; }

std::string DiskFreeText(char drive, TGetDiskFreeSpaceEx getDiskFreeSpaceEx) {
    if (drive == '\\') return "";
    char root[4] = {drive, ':', '\\', 0};
    uint64_t freeBytes = 0;
    if (getDiskFreeSpaceEx) {
        ULARGE_INTEGER available, total, totalFree;
        // The drive's free space as a whole, not what quotas leave this user.
        if (getDiskFreeSpaceEx(root, &available, &total, &totalFree)) freeBytes = totalFree.QuadPart;
    } else {
        DWORD sectorsPerCluster, bytesPerSector, freeClusters, clusters;
        if (GetDiskFreeSpaceA(root, &sectorsPerCluster, &bytesPerSector, &freeClusters, &clusters))
            freeBytes = (uint64_t)sectorsPerCluster * bytesPerSector * freeClusters;
    }
    return std::string("(") + verUduzore::UpChar(drive) + ":) " + verUduzore::SizeToStr(freeBytes);
}

// True when the command line names at least one parameter after the program.
bool HasParameters(const char* commandLine) {
    const char* p = commandLine;
    while (*p == ' ' || *p == '\t') ++p;
    bool quoted = false;
    for (; *p; ++p) {
        if (*p == '"') quoted = !quoted;
        else if (!quoted && (*p == ' ' || *p == '\t')) break;
    }
    while (*p == ' ' || *p == '\t') ++p;
    return *p != 0;
}

}  // namespace

std::string DurationToStr(int64_t seconds) {
    int64_t days = seconds / 86400;
    int64_t hours = (seconds / 3600) % 24;
    if (days != 0) return CountText(days, "dia") + CountText(hours, "hora");
    if (hours != 0) return CountText(hours, "hora") + CountText((seconds / 60) % 60, "minuto");
    return CountText((seconds / 60) % 60, "minuto") + CountText(seconds % 60, "segundo");
}

std::string GetSystemUpTime() {
    LARGE_INTEGER counter, frequency;
    if (!QueryPerformanceCounter(&counter)) counter.QuadPart = 0;
    if (!QueryPerformanceFrequency(&frequency)) frequency.QuadPart = 0;
    if (counter.QuadPart == 0 || frequency.QuadPart == 0) return "";
    return DurationToStr(counter.QuadPart / frequency.QuadPart);
}

std::string GetProgramUpTime() {
    FILETIME now, installed;
    GetSystemTimeAsFileTime(&now);
    // An unwritten InstallTime (all zero) is no valid date and converts to nothing.
    if (!SystemTimeToFileTime(&InstallTime, &installed)) return "";
    int64_t difference = (int64_t)(((uint64_t)now.dwHighDateTime << 32) | now.dwLowDateTime) -
                         (int64_t)(((uint64_t)installed.dwHighDateTime << 32) | installed.dwLowDateTime);
    std::string text = DurationToStr(difference / 10000000);
    if (text.empty()) text = IntToStrEx(difference / 10000, 1, '0') + " milisegundos";
    return text;
}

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
    const int64_t freeMb = (int64_t)((available + 524288u) >> 20), totalMb = (int64_t)((total + 524288u) >> 20);
    return IntToStrEx(freeMb, 1, '0') + "/" + IntToStrEx(totalMb, 1, '0') + " MB (livre/total)\r\n";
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
    WIN32_FIND_DATAA found;
    HANDLE find = moduleName.empty() ? INVALID_HANDLE_VALUE : FindFirstFileA(moduleName.c_str(), &found);
    if (find != INVALID_HANDLE_VALUE) {
        FindClose(find);
        FILETIME local;
        SYSTEMTIME written;
        memset(&written, 0, sizeof written);
        if (FileTimeToLocalFileTime(&found.ftLastWriteTime, &local)) FileTimeToSystemTime(&local, &written);
        h += (moduleIsExe ? Label("data/hora exec.   : ") : Label("data/hora m\xf3" "dulo  : ")) + TimeText(written) +
             "\r\n";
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
