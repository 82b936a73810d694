// The header's lines from outside.
#include "OutsideHeader.h"

#include <stdio.h>
#include <string.h>

#include <vector>

#include "process/ReportTexts.h"
#include "verUduzore.h"
#include "vuzAzore.h"

using verUduzore::IntToHexEx;
using verUduzore::IntToStrEx;

namespace guardian {

namespace {

// The offsets of the process block's parameters and their command line.
const uint32_t kPebProcessParameters = 0x10;
// Both offsets, and the structures below, follow the 32-bit layout, where addresses take four
// bytes; CommandLine adds the offsets to addresses it has just read from the program.
const uint32_t kParametersCommandLine = 0x40;

// The lengths count bytes, not characters. Buffer is an address in the program, so it is usable
// only through TRemoteProcess and never as a pointer here.
struct TUnicodeString32 { USHORT Length, MaximumLength; uint32_t Buffer; };
struct TBasicInformation { LONG ExitStatus; uint32_t PebBaseAddress; uint32_t AffinityMask; LONG BasePriority; uint32_t UniqueProcessId, Parent; };
typedef LONG(WINAPI* TNtQueryInformationProcess)(HANDLE, int, void*, ULONG, ULONG*);

// Since the program's crash reporter was installed: its install time read
// from the program; "" when it cannot be read or was never written.
std::string ProgramUpTime(const TRemoteProcess& p, uint32_t installTimeAddress) {
    SYSTEMTIME installedAt;
    if (!installTimeAddress || !p.ReadValue(installTimeAddress, installedAt)) return "";
    return UpTimeSince(installedAt);
}

// A failed query leaves both amounts at zero, and the text is still made from them, so the
// header's memory line does not depend on success.
std::string MachineMemoryText() {
    MEMORYSTATUSEX ex;
    memset(&ex, 0, sizeof ex);
    // The system rejects the call unless this size is set beforehand.
    ex.dwLength = sizeof ex;
    uint64_t available = 0, total = 0;
    if (GlobalMemoryStatusEx(&ex)) {
        available = ex.ullAvailPhys;
        total = ex.ullTotalPhys;
    }
    return MemoryText(available, total);
}

// The name the remote client of the program's session gave itself; "" on
// the console's session.
std::string WtsClientName(HANDLE process) {
    DWORD session = 0;
    // A failed session lookup is treated like the console's session: the empty result makes the
    // header leave out the client line.
    if (!ProcessIdToSessionId(GetProcessId(process), &session) || session == WTSGetActiveConsoleSessionId()) return "";
    typedef BOOL(WINAPI * TQuery)(HANDLE, DWORD, int, char**, DWORD*);
    typedef void(WINAPI * TFree)(void*);
    // The library is bound at run time, so a missing library or function costs only this line of
    // the report.
    HMODULE wts = LoadLibraryA("wtsapi32.dll");
    if (!wts) return "";
    auto query = (TQuery)(void*)GetProcAddress(wts, "WTSQuerySessionInformationA");
    auto freeMemory = (TFree)(void*)GetProcAddress(wts, "WTSFreeMemory");
    std::string name;
    char* buffer = nullptr;
    DWORD bytes = 0;
    if (query && freeMemory && query(nullptr, session, 10 /* WTSClientName */, &buffer, &bytes) && buffer) {
        // The byte count includes the terminating zero: "PC1" comes as 4 bytes and 3 are kept. An
        // empty name comes as 1 byte and leaves name empty.
        if (bytes > 1) name.assign(buffer, bytes - 1);
        // The buffer belongs to the library, so it is released after the copy and before the
        // library is unloaded.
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
    // This first call is expected to fail; it only reports the size needed, since the user's SID
    // has a variable length and lies in the same buffer as the structure.
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<char> info(size ? size : 1);
    if (size && GetTokenInformation(token, TokenUser, info.data(), size, &size)) {
        char user[261] = "", domain[261] = "";
        // The domain is not used, but the lookup fails without enough room for it. If the lookup
        // fails, the name stays empty.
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
// The program's command line as its own GetCommandLineA gives it: the
// process parameters' text in the ANSI code page.
std::string CommandLine(const TRemoteProcess& p, HANDLE process) {
    auto query = (TNtQueryInformationProcess)(void*)GetProcAddress(GetModuleHandleA("ntdll.dll"),
                                                                   "NtQueryInformationProcess");
    TBasicInformation info = {};
    uint32_t parameters = 0;
    TUnicodeString32 line;
    // The order matters, because each read takes its address from the one before: process block,
    // then parameters, then the descriptor of the text. The first failure ends the chain before an
    // unset value is used.
    if (!query || query(process, 0, &info, sizeof info, nullptr) != 0 ||
        !p.ReadValue(info.PebBaseAddress + kPebProcessParameters, parameters) ||
        !p.ReadValue(parameters + kParametersCommandLine, line) || !line.Length)
        return "";
    // Length is in bytes, so 20 bytes make 10 wide characters. It leaves out any terminating zero,
    // which is why the conversions below get an explicit count.
    std::vector<wchar_t> wide(line.Length / 2);
    if (!p.Read(line.Buffer, wide.data(), wide.size() * 2)) return "";
    // The first conversion only measures. With an explicit count no terminator is added, so n is
    // exactly the size of the resulting text.
    int n = WideCharToMultiByte(CP_ACP, 0, wide.data(), (int)wide.size(), nullptr, 0, nullptr, nullptr);
    if (n <= 0) return "";
    std::string text(n, 0);
    WideCharToMultiByte(CP_ACP, 0, wide.data(), (int)wide.size(), &text[0], n, nullptr, nullptr);
    return text;
}

// Only a backslash separates: "C:\app\x.exe" gives "x.exe", and a path without one is returned
// whole.
std::string FileNameOf(const std::string& path) {
    size_t slash = path.find_last_of('\\');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

// Labels are padded to 18 characters so that the colons line up; a new line must keep that width.
// Accented letters are written as single-byte escapes.
std::string ComposeOutsideHeader(const TRemoteProcess& p, HANDLE process, const TGuardianBlock& b,
                                 const char* executable) {
    SYSTEMTIME now;
    GetLocalTime(&now);
    std::string h = "data/hora         : " + TimeText(now) + "\r\n";
    char buffer[261];
    memset(buffer, 0, sizeof buffer);
    // One byte less than the buffer is offered, so the last one stays zero. On failure the
    // computer's line is still written, with an empty name.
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
    std::string systemTime = GetSystemUpTime();
    if (!systemTime.empty()) h += "tempo do sistema  : " + systemTime + "\r\n";
    std::string programTime = ProgramUpTime(p, b.InstallTimeAddress);
    if (!programTime.empty()) h += "tempo do programa : " + programTime + "\r\n";
    h += "mem\xf3ria f\xedsica    : " + MachineMemoryText();
    if (os.HasFreeSystemResources)
        h += "recursos do sist. : " + IntToStrEx((int32_t)vuzAzore::GetFreeSystemResources(1), 2, '0') + "/" +
             IntToStrEx((int32_t)vuzAzore::GetFreeSystemResources(2), 2, '0') + " (gdi/user)\r\n";

    memset(buffer, 0, sizeof buffer);
    if (!GetWindowsDirectoryA(buffer, 260)) buffer[0] = 0;
    const char windowsDrive = buffer[0];
    const std::string exeName = executable ? executable : "";
    h += "espa\xe7o livre HD   : " + DiskFreeText(windowsDrive, GetDiskFreeSpaceExA);
    const char exeDrive = exeName.empty() ? 0 : exeName[0];
    // A second drive is reported only when it differs from that of Windows, whatever the letter
    // case: "c:\app\x.exe" with "C:\Windows" gives one figure, "d:\app\x.exe" gives two.
    if (verUduzore::UpChar(exeDrive) != verUduzore::UpChar(windowsDrive)) h += " " + DiskFreeText(exeDrive, GetDiskFreeSpaceExA);
    h += "\r\n";
    h += "id dp processo    : " + IntToHexEx(b.ProcessId, 1, '0') + "\r\n";
    // The program's memory is read for this only when the block asks for it, and a command line
    // without parameters adds no line.
    if (b.ReportCommandLine) {
        std::string commandLine = CommandLine(p, process);
        if (HasParameters(commandLine.c_str())) h += "linha de comando  : " + OneLine(commandLine) + "\r\n";
    }
    h += "execut\xe1vel        : " + FileNameOf(exeName) + "\r\n";

    // The guardian watches executables only: the crash reporter's module is
    // the executable, so there is no line of a current module.
    const std::string written = FileWriteTimeText(exeName);
    // The version lines depend on this too: with no write time for the executable's file, neither
    // of them appears.
    if (!written.empty()) {
        h += "data/hora exec.   : " + written + "\r\n";
        uint32_t versionText = 0;
        // The settings' variable holds the address of the program's text.
        if (b.VersionVariable && p.ReadValue(b.VersionVariable, versionText) && versionText) {
            h += "version           : " + OneLine(p.ReadText(versionText)) + "\r\n";
        } else {
            // Without a version text, the version comes from the program's module whose path
            // equals the executable's; zero, for no match or no version, leaves the line out.
            uint64_t version = 0;
            for (const TRemoteModule& m : p.Modules())
                if (verUduzore::IsTextEqual(m.Path, exeName)) version = m.Version;
            if (version != 0) h += "vers\xe3o            : " + OneLine(vuzAzore::FileVersionToStr(version)) + "\r\n";
        }
    }
    // The field has a fixed size, so the length is bounded by it in case the text fills it without
    // a terminating zero.
    h += "vers\xe3o rezEzudar  : " + std::string(b.ReporterVersion, strnlen(b.ReporterVersion, sizeof b.ReporterVersion)) +
         "\r\n";
    return h;
}

}  // namespace guardian
