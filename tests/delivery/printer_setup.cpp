// printer_setup: adds or removes the printing tests' printer in the Wine
// prefix it runs in: Wine's PostScript driver with our small PPD, on port
// LPT1: (which the prefix's spooler settings send to a file), the default.
//   printer_setup add NAME PPD     (PPD: a Windows path)
//   printer_setup remove NAME
//   printer_setup count            prints the number of local printers
// Exit code: 0 done, 1 failed, 2 bad usage.
#include <windows.h>
#include <winspool.h>
#include <stdio.h>
#include <string.h>

namespace {

int Add(char* name, char* ppd) {
    char driver[] = "wineps.drv", raw[] = "RAW", port[] = "LPT1:", processor[] = "winprint", empty[] = "";
    DRIVER_INFO_3A di;
    memset(&di, 0, sizeof di);
    di.cVersion = 3;
    di.pName = name;
    di.pDriverPath = driver;
    di.pDataFile = ppd;
    di.pConfigFile = driver;
    di.pDefaultDataType = raw;
    if (!AddPrinterDriverExA(nullptr, 3, (BYTE*)&di, APD_COPY_NEW_FILES | APD_COPY_FROM_DIRECTORY) &&
        GetLastError() != ERROR_PRINTER_DRIVER_ALREADY_INSTALLED) {
        printf("AddPrinterDriverEx failed: %lu\n", GetLastError());
        return 1;
    }
    PRINTER_INFO_2A pi;
    memset(&pi, 0, sizeof pi);
    pi.pPrinterName = name;
    pi.pPortName = port;
    pi.pDriverName = name;
    pi.pPrintProcessor = processor;
    pi.pDatatype = raw;
    pi.pParameters = empty;
    pi.pShareName = empty;
    pi.pSepFile = empty;
    pi.pComment = empty;
    pi.pLocation = empty;
    HANDLE printer = AddPrinterA(nullptr, 2, (BYTE*)&pi);
    if (printer) ClosePrinter(printer);
    else if (GetLastError() != ERROR_PRINTER_ALREADY_EXISTS) {
        printf("AddPrinter failed: %lu\n", GetLastError());
        return 1;
    }
    if (!SetDefaultPrinterA(name)) {
        printf("SetDefaultPrinter failed: %lu\n", GetLastError());
        return 1;
    }
    return 0;
}

int Remove(char* name) {
    HANDLE printer = nullptr;
    PRINTER_DEFAULTSA defaults = {nullptr, nullptr, PRINTER_ALL_ACCESS};
    if (OpenPrinterA(name, &printer, &defaults)) {
        DeletePrinter(printer);
        ClosePrinter(printer);
    }
    DeletePrinterDriverA(nullptr, nullptr, name);
    return 0;
}

int Count() {
    DWORD needed = 0, count = 0;
    EnumPrintersA(PRINTER_ENUM_LOCAL, nullptr, 4, nullptr, 0, &needed, &count);
    if (needed) {
        BYTE* buf = new BYTE[needed];
        EnumPrintersA(PRINTER_ENUM_LOCAL, nullptr, 4, buf, needed, &needed, &count);
        delete[] buf;
    }
    printf("count %lu\n", count);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && strcmp(argv[1], "add") == 0) return Add(argv[2], argv[3]);
    if (argc == 3 && strcmp(argv[1], "remove") == 0) return Remove(argv[2]);
    if (argc == 2 && strcmp(argv[1], "count") == 0) return Count();
    return 2;
}
