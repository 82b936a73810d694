// vuzAzore: the running Windows, from RtlGetVersion and GetProductInfo.
#include "vuzAzore.h"

namespace vuzAzore {
namespace {

// Works out once which Windows is running and hands the same answer to later callers. OS() starts
// MakeOsInfo under a one-time lock, which calls Query to fill a version structure; Describe turns
// that into text from Name, Edition and the service pack string. Functions that some Windows
// versions lack are looked up by name at run time, so a missing one leads to a fallback and not to
// a load failure. GetFreeSystemResources depends on the stored result and answers 0 outside the
// 95/98/Me family.
typedef LONG(WINAPI* TRtlGetVersion)(OSVERSIONINFOEXW*);
typedef BOOL(WINAPI* TGetProductInfo)(DWORD, DWORD, DWORD, DWORD, DWORD*);

// The edition of Vista and later, for the product types that are common on
// desktops and servers; others leave the edition out.
const char* Edition(DWORD product, DWORD major) {
    switch (product) {
        case 0x01: return "Ultimate";
        case 0x02: return "Home Basic";
        case 0x03: return "Home Premium";
        case 0x04: return "Enterprise";
        case 0x06: return "Business";
        case 0x07: return "Standard";
        case 0x08: return "Datacenter";
        case 0x0A: return "Enterprise";
        case 0x0B: return "Starter";
        // The same product type has two names: version 6.1 gives "Professional", version 10 gives
        // "Pro".
        case 0x30: return major >= 10 ? "Pro" : "Professional";
        case 0x31: return "Pro N";
        case 0x48: return "Enterprise Evaluation";
        case 0x62: return "Home N";
        case 0x63: return "Home China";
        case 0x64: return "Home Single Language";
        case 0x65: return "Home";
        case 0x79: return "Education";
        case 0x7D: return "Enterprise LTSB";
        case 0xA1: return "Pro for Workstations";
        // Describe takes null as "no edition" and adds nothing to the name.
        default: return nullptr;
    }
}

std::string Name(const OSVERSIONINFOEXW& v) {
    const DWORD ma = v.dwMajorVersion, mi = v.dwMinorVersion;
    // Domain controllers have a product type of their own, so testing for "not a workstation"
    // counts them as servers too.
    const bool server = v.wProductType != VER_NT_WORKSTATION;
    if (v.dwPlatformId == VER_PLATFORM_WIN32_WINDOWS) {
        if (mi >= 90) return "Windows Me";
        return mi >= 10 ? "Windows 98" : "Windows 95";
    }
    // Windows 10 and 11 both report version 10.0, and so do the servers from 2016 on, so the build
    // number decides: 19045 gives Windows 10, 22631 gives Windows 11.
    if (ma == 10) {
        if (server) {
            if (v.dwBuildNumber >= 20348) return "Windows Server 2022";
            return v.dwBuildNumber >= 17763 ? "Windows Server 2019" : "Windows Server 2016";
        }
        return v.dwBuildNumber >= 22000 ? "Windows 11" : "Windows 10";
    }
    if (ma == 6) {
        switch (mi) {
            case 0: return server ? "Windows Server 2008" : "Windows Vista";
            case 1: return server ? "Windows Server 2008 R2" : "Windows 7";
            case 2: return server ? "Windows Server 2012" : "Windows 8";
            case 3: return server ? "Windows Server 2012 R2" : "Windows 8.1";
            default: break;
        }
    }
    if (ma == 5) {
        if (mi == 0) return "Windows 2000";
        if (mi == 1) return "Windows XP";
        if (mi == 2) return server ? "Windows Server 2003" : "Windows XP x64";
    }
    // Large enough for the longest result: 11 characters of text, two numbers of up to 10 digits,
    // a dot and the terminator make 33.
    char buf[48];
    wsprintfA(buf, "Windows NT %lu.%lu", ma, mi);
    return buf;
}

// Joins name, edition and service pack with blanks, leaving out what is unknown. Version 6.1 on a
// workstation with product type 0x30 and a service pack gives "Windows 7 Professional Service Pack
// 1".
std::string Describe(const OSVERSIONINFOEXW& v) {
    std::string d = Name(v);
    const char* edition = nullptr;
    // GetProductInfo exists from Vista (6.0) on; XP tells its edition through the suite mask
    // instead.
    if (v.dwPlatformId == VER_PLATFORM_WIN32_NT && v.dwMajorVersion >= 6) {
        const auto getProductInfo = reinterpret_cast<TGetProductInfo>(
            reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("kernel32.dll"), "GetProductInfo")));
        DWORD product = 0;
        if (getProductInfo && getProductInfo(v.dwMajorVersion, v.dwMinorVersion, v.wServicePackMajor,
                                             v.wServicePackMinor, &product)) {
            edition = Edition(product, v.dwMajorVersion);
        }
    } else if (v.dwPlatformId == VER_PLATFORM_WIN32_NT && v.dwMajorVersion == 5 && v.dwMinorVersion == 1) {
        edition = (v.wSuiteMask & VER_SUITE_PERSONAL) ? "Home Edition" : "Professional";
    }
    if (edition) {
        d += ' ';
        d += edition;
    }
    char csd[256];
    const int n = WideCharToMultiByte(1252, 0, v.szCSDVersion, -1, csd, sizeof csd, nullptr, nullptr);
    // The count includes the terminator: 1 means there is no service pack text and 0 that the
    // conversion failed, and both add nothing.
    if (n > 1) {
        d += ' ';
        d += csd;
    }
    return d;
}

bool HasToolhelpThreads() {
    const HMODULE k = GetModuleHandleA("kernel32.dll");
    return k && GetProcAddress(k, "CreateToolhelp32Snapshot") && GetProcAddress(k, "Thread32First") &&
           GetProcAddress(k, "Thread32Next");
}

TOsInfo Query() {
    OSVERSIONINFOEXW v = {};
    // The size must be set before the call, since it tells the system which form of the structure
    // it is filling.
    v.dwOSVersionInfoSize = sizeof v;
    const auto rtlGetVersion = reinterpret_cast<TRtlGetVersion>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "RtlGetVersion")));
    if (!rtlGetVersion || rtlGetVersion(&v) != 0) {
        // The 95/98/Me family has no RtlGetVersion; there GetVersionEx tells the truth.
        OSVERSIONINFOA a = {};
        a.dwOSVersionInfoSize = sizeof a;
        GetVersionExA(&a);
        v.dwMajorVersion = a.dwMajorVersion;
        v.dwMinorVersion = a.dwMinorVersion;
        v.dwPlatformId = a.dwPlatformId;
        // The 9x family keeps its version in the high word of the build number.
        v.dwBuildNumber = a.dwPlatformId == VER_PLATFORM_WIN32_NT ? a.dwBuildNumber : LOWORD(a.dwBuildNumber);
        MultiByteToWideChar(CP_ACP, 0, a.szCSDVersion, -1, v.szCSDVersion, 128);
        // The short structure has no product type, and the zero left from the initialisation would
        // make Name take the system for a server.
        v.wProductType = VER_NT_WORKSTATION;
    }
    TOsInfo info;
    info.Description = Describe(v);
    info.MajorVersion = v.dwMajorVersion;
    info.MinorVersion = v.dwMinorVersion;
    info.BuildNumber = v.dwBuildNumber;
    info.PlatformId = v.dwPlatformId;
    info.ServicePackMajor = v.wServicePackMajor;
    info.ServicePackMinor = v.wServicePackMinor;
    info.IsNT = v.dwPlatformId == VER_PLATFORM_WIN32_NT;
    info.HasToolhelpThreads = HasToolhelpThreads();
    info.HasFreeSystemResources = v.dwPlatformId == VER_PLATFORM_WIN32_WINDOWS;
    return info;
}

INIT_ONCE osOnce = INIT_ONCE_STATIC_INIT;
TOsInfo* osInfo;

// Returning TRUE marks the one-time work as done; osInfo is set before that, so OS() can read it
// as soon as InitOnceExecuteOnce returns.
BOOL CALLBACK MakeOsInfo(INIT_ONCE*, void*, void**) {
    static TOsInfo info = Query();  // built once, under the one-time lock
    osInfo = &info;
    return TRUE;
}

}  // namespace

const TOsInfo& OS() {
    InitOnceExecuteOnce(&osOnce, MakeOsInfo, nullptr, nullptr);
    return *osInfo;
}

void OS(TOsInfo& info) { info = OS(); }

uint16_t GetFreeSystemResources(int kind) {
    if ((kind != 1 && kind != 2) || !OS().HasFreeSystemResources) return 0;
    // On the 95/98/Me family the resource meter's helper library reaches the
    // 16-bit USER routine; it is the documented way for 32-bit programs.
    typedef WORD(WINAPI * TMyGetFreeSystemResources32)(WORD);
    const HMODULE rsrc = LoadLibraryA("rsrc32.dll");
    if (!rsrc) return 0;
    const auto get = reinterpret_cast<TMyGetFreeSystemResources32>(
        reinterpret_cast<void*>(GetProcAddress(rsrc, "_MyGetFreeSystemResources32@4")));
    // The result is taken before FreeLibrary, because get points into the library. A missing
    // routine gives 0, like an unsupported system.
    const WORD percent = get ? get(static_cast<WORD>(kind)) : 0;
    FreeLibrary(rsrc);
    return percent;
}

}  // namespace vuzAzore
