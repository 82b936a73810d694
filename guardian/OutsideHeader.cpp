// The header's lines from outside.
#include "OutsideHeader.h"

#include <stdio.h>
#include <string.h>

#include <vector>

#include "verUduzore.h"
#include "vuzAzore.h"

using verUduzore::IntToHexEx;
using verUduzore::IntToStrEx;

namespace guardian {

namespace {

// The offsets of the process block's parameters and their command line.
const uint32_t kPebProcessParameters = 0x10;
const uint32_t kParametersCommandLine = 0x40;
// A text of the program read to this bound at most.
const uint32_t kTextMax = 64 * 1024;
const char kTextCut[] = " [...]";

struct TUnicodeString32 { USHORT Length, MaximumLength; uint32_t Buffer; };
struct TBasicInformation { LONG ExitStatus; uint32_t PebBaseAddress; uint32_t AffinityMask; LONG BasePriority; uint32_t UniqueProcessId, Parent; };
typedef LONG(WINAPI* TNtQueryInformationProcess)(HANDLE, int, void*, ULONG, ULONG*);

// The program's header keeps every text of the program on one line.
std::string OneLine(std::string text) {
    for (char& ch : text)
        if ((unsigned char)ch < 32 || ch == 127) ch = '?';
    return text;
}

std::string Digits(unsigned value, int digits) {
    char b[16];
    snprintf(b, sizeof b, "%0*u", digits, value);
    return b;
}

std::string TimeText(const SYSTEMTIME& t) {
    return Digits(t.wYear, 4) + "-" + Digits(t.wMonth, 2) + "-" + Digits(t.wDay, 2) + " " + Digits(t.wHour, 2) + ":" +
           Digits(t.wMinute, 2);
}

std::string CountText(int64_t count, const char* unit) {
    if (count == 0) return "";
    if (count == 1) return std::string("1 ") + unit + " ";
    return IntToStrEx(count, 1, '0') + " " + unit + "s ";
}

// Two units, the larger first, as the program's header gives durations.
std::string DurationText(int64_t seconds) {
    int64_t days = seconds / 86400;
    int64_t hours = (seconds / 3600) % 24;
    if (days != 0) return CountText(days, "dia") + CountText(hours, "hora");
    if (hours != 0) return CountText(hours, "hora") + CountText((seconds / 60) % 60, "minuto");
    return CountText((seconds / 60) % 60, "minuto") + CountText(seconds % 60, "segundo");
}

std::string SystemUpTime() {
    LARGE_INTEGER counter, frequency;
    if (!QueryPerformanceCounter(&counter)) counter.QuadPart = 0;
    if (!QueryPerformanceFrequency(&frequency)) frequency.QuadPart = 0;
    if (counter.QuadPart == 0 || frequency.QuadPart == 0) return "";
    return DurationText(counter.QuadPart / frequency.QuadPart);
}

// Since the program's crash reporter was installed: its install time read
// from the program; "" when it cannot be read or was never written.
std::string ProgramUpTime(const TRemoteProcess& p, uint32_t installTimeAddress) {
    SYSTEMTIME installedAt;
    FILETIME now, installed;
    if (!installTimeAddress || !p.ReadValue(installTimeAddress, installedAt) ||
        !SystemTimeToFileTime(&installedAt, &installed))
        return "";
    GetSystemTimeAsFileTime(&now);
    int64_t difference = (int64_t)(((uint64_t)now.dwHighDateTime << 32) | now.dwLowDateTime) -
                         (int64_t)(((uint64_t)installed.dwHighDateTime << 32) | installed.dwLowDateTime);
    std::string text = DurationText(difference / 10000000);
    if (text.empty()) text = IntToStrEx(difference / 10000, 1, '0') + " milisegundos";
    return text;
}

std::string MemoryText() {
    MEMORYSTATUSEX ex;
    memset(&ex, 0, sizeof ex);
    ex.dwLength = sizeof ex;
    uint64_t available = 0, total = 0;
    if (GlobalMemoryStatusEx(&ex)) {
        available = ex.ullAvailPhys;
        total = ex.ullTotalPhys;
    }
    const int64_t freeMb = (int64_t)((available + 524288u) >> 20), totalMb = (int64_t)((total + 524288u) >> 20);
    return IntToStrEx(freeMb, 1, '0') + "/" + IntToStrEx(totalMb, 1, '0') + " MB (livre/total)\r\n";
}

std::string DiskFreeText(char drive) {
    if (drive == '\\') return "";
    char root[4] = {drive, ':', '\\', 0};
    uint64_t freeBytes = 0;
    ULARGE_INTEGER available, total, totalFree;
    // The drive's free space as a whole, not what quotas leave this user.
    if (GetDiskFreeSpaceExA(root, &available, &total, &totalFree)) freeBytes = totalFree.QuadPart;
    return std::string("(") + verUduzore::UpChar(drive) + ":) " + verUduzore::SizeToStr(freeBytes);
}

// The name the remote client of the program's session gave itself; "" on
// the console's session.
std::string WtsClientName(HANDLE process) {
    DWORD session = 0;
    if (!ProcessIdToSessionId(GetProcessId(process), &session) || session == WTSGetActiveConsoleSessionId()) return "";
    typedef BOOL(WINAPI * TQuery)(HANDLE, DWORD, int, char**, DWORD*);
    typedef void(WINAPI * TFree)(void*);
    HMODULE wts = LoadLibraryA("wtsapi32.dll");
    if (!wts) return "";
    auto query = (TQuery)(void*)GetProcAddress(wts, "WTSQuerySessionInformationA");
    auto freeMemory = (TFree)(void*)GetProcAddress(wts, "WTSFreeMemory");
    std::string name;
    char* buffer = nullptr;
    DWORD bytes = 0;
    if (query && freeMemory && query(nullptr, session, 10 /* WTSClientName */, &buffer, &bytes) && buffer) {
        if (bytes > 1) name.assign(buffer, bytes - 1);
        freeMemory(buffer);
    }
    FreeLibrary(wts);
    return name;
}

// The user the program runs as, from its token; "" when it cannot be asked.
std::string UserName(HANDLE process) {
    HANDLE token = nullptr;
    if (!OpenProcessToken(process, TOKEN_QUERY, &token)) return "";
    std::string name;
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<char> info(size ? size : 1);
    if (size && GetTokenInformation(token, TokenUser, info.data(), size, &size)) {
        char user[261] = "", domain[261] = "";
        DWORD userSize = 260, domainSize = 260;
        SID_NAME_USE use;
        if (LookupAccountSidA(nullptr, ((TOKEN_USER*)info.data())->User.Sid, user, &userSize, domain, &domainSize,
                              &use))
            name = user;
    }
    CloseHandle(token);
    return name;
}

// A zero-terminated text of the program, read to a bound; "" when its
// first page cannot be read.
std::string RemoteText(const TRemoteProcess& p, uint32_t address) {
    std::string text;
    char page[0x1000];
    for (uint32_t at = address; at && text.size() < kTextMax;) {
        uint32_t chunk = 0x1000 - (at & 0xFFF);
        if (!p.Read(at, page, chunk)) break;
        const char* end = (const char*)memchr(page, 0, chunk);
        text.append(page, end ? end - page : chunk);
        if (end) return text;
        at += chunk;
    }
    if (text.size() > kTextMax) text.resize(kTextMax);
    if (!text.empty()) text += kTextCut;
    return text;
}

// The program's command line as its own GetCommandLineA gives it: the
// process parameters' text in the ANSI code page.
std::string CommandLine(const TRemoteProcess& p, HANDLE process) {
    auto query = (TNtQueryInformationProcess)(void*)GetProcAddress(GetModuleHandleA("ntdll.dll"),
                                                                   "NtQueryInformationProcess");
    TBasicInformation info = {};
    uint32_t parameters = 0;
    TUnicodeString32 line;
    if (!query || query(process, 0, &info, sizeof info, nullptr) != 0 ||
        !p.ReadValue(info.PebBaseAddress + kPebProcessParameters, parameters) ||
        !p.ReadValue(parameters + kParametersCommandLine, line) || !line.Length)
        return "";
    std::vector<wchar_t> wide(line.Length / 2);
    if (!p.Read(line.Buffer, wide.data(), wide.size() * 2)) return "";
    int n = WideCharToMultiByte(CP_ACP, 0, wide.data(), (int)wide.size(), nullptr, 0, nullptr, nullptr);
    if (n <= 0) return "";
    std::string text(n, 0);
    WideCharToMultiByte(CP_ACP, 0, wide.data(), (int)wide.size(), &text[0], n, nullptr, nullptr);
    return text;
}

// True when the command line names at least one parameter after the program.
bool HasParameters(const std::string& commandLine) {
    const char* p = commandLine.c_str();
    while (*p == ' ' || *p == '\t') ++p;
    bool quoted = false;
    for (; *p; ++p) {
        if (*p == '"') quoted = !quoted;
        else if (!quoted && (*p == ' ' || *p == '\t')) break;
    }
    while (*p == ' ' || *p == '\t') ++p;
    return *p != 0;
}

std::string FileNameOf(const std::string& path) {
    size_t slash = path.find_last_of('\\');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string ComposeOutsideHeader(const TRemoteProcess& p, HANDLE process, const TGuardianBlock& b,
                                 const char* executable) {
    SYSTEMTIME now;
    GetLocalTime(&now);
    std::string h = "data/hora         : " + TimeText(now) + "\r\n";
    char buffer[261];
    memset(buffer, 0, sizeof buffer);
    DWORD size = 260;
    if (!GetComputerNameA(buffer, &size)) buffer[0] = 0;
    h += "computador        : " + std::string(buffer) + "\r\n";
    std::string wts = WtsClientName(process);
    if (!wts.empty()) h += "cliente wts       : " + OneLine(wts) + "\r\n";
    h += "usu\xe1rio           : " + UserName(process) + "\r\n";
    const vuzAzore::TOsInfo& os = vuzAzore::OS();
    h += "sist. operacional : " + os.Description + " build " + IntToStrEx(os.BuildNumber, 1, '0') + "\r\n";
    memset(buffer, 0, sizeof buffer);
    if (GetLocaleInfoA(LOCALE_SYSTEM_DEFAULT, LOCALE_SENGLANGUAGE, buffer, 260) > 0)
        h += "idioma do sistema : " + std::string(buffer) + "\r\n";
    std::string systemTime = SystemUpTime();
    if (!systemTime.empty()) h += "tempo do sistema  : " + systemTime + "\r\n";
    std::string programTime = ProgramUpTime(p, b.InstallTimeAddress);
    if (!programTime.empty()) h += "tempo do programa : " + programTime + "\r\n";
    h += "mem\xf3ria f\xedsica    : " + MemoryText();
    if (os.HasFreeSystemResources)
        h += "recursos do sist. : " + IntToStrEx((int32_t)vuzAzore::GetFreeSystemResources(1), 2, '0') + "/" +
             IntToStrEx((int32_t)vuzAzore::GetFreeSystemResources(2), 2, '0') + " (gdi/user)\r\n";

    memset(buffer, 0, sizeof buffer);
    if (!GetWindowsDirectoryA(buffer, 260)) buffer[0] = 0;
    const char windowsDrive = buffer[0];
    const std::string exeName = executable ? executable : "";
    h += "espa\xe7o livre HD   : " + DiskFreeText(windowsDrive);
    const char exeDrive = exeName.empty() ? 0 : exeName[0];
    if (verUduzore::UpChar(exeDrive) != verUduzore::UpChar(windowsDrive)) h += " " + DiskFreeText(exeDrive);
    h += "\r\n";
    h += "id dp processo    : " + IntToHexEx(b.ProcessId, 1, '0') + "\r\n";
    if (b.ReportCommandLine) {
        std::string commandLine = CommandLine(p, process);
        if (HasParameters(commandLine)) h += "linha de comando  : " + OneLine(commandLine) + "\r\n";
    }
    h += "execut\xe1vel        : " + FileNameOf(exeName) + "\r\n";

    // The guardian watches executables only: the crash reporter's module is
    // the executable, so there is no line of a current module.
    WIN32_FIND_DATAA found;
    HANDLE find = exeName.empty() ? INVALID_HANDLE_VALUE : FindFirstFileA(exeName.c_str(), &found);
    if (find != INVALID_HANDLE_VALUE) {
        FindClose(find);
        FILETIME local;
        SYSTEMTIME written;
        memset(&written, 0, sizeof written);
        if (FileTimeToLocalFileTime(&found.ftLastWriteTime, &local)) FileTimeToSystemTime(&local, &written);
        h += "data/hora exec.   : " + TimeText(written) + "\r\n";
        uint32_t versionText = 0;
        // The settings' variable holds the address of the program's text.
        if (b.VersionVariable && p.ReadValue(b.VersionVariable, versionText) && versionText) {
            h += "version           : " + OneLine(RemoteText(p, versionText)) + "\r\n";
        } else {
            uint64_t version = 0;
            for (const TRemoteModule& m : p.Modules())
                if (verUduzore::IsTextEqual(m.Path, exeName)) version = m.Version;
            if (version != 0) h += "vers\xe3o            : " + OneLine(vuzAzore::FileVersionToStr(version)) + "\r\n";
        }
    }
    h += "vers\xe3o rezEzudar  : " + std::string(b.ReporterVersion, strnlen(b.ReporterVersion, sizeof b.ReporterVersion)) +
         "\r\n";
    return h;
}

}  // namespace guardian
