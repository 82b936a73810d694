// Starts a program suspended, takes the thread registry's name for an object
// of another kind first, lets the program run and gives back its exit code:
// the registry mapping can then be neither created nor opened.
//   install_launcher PROGRAM [ARGS...]
#include <windows.h>
#include <stdio.h>
#include <string>

int main() {
    const char* cmd = GetCommandLineA();
    // Skip this program's own name.
    if (*cmd == '"') { cmd = strchr(cmd + 1, '"'); cmd = cmd ? cmd + 1 : ""; }
    else { while (*cmd && *cmd != ' ') ++cmd; }
    while (*cmd == ' ') ++cmd;
    std::string line = cmd;
    STARTUPINFOA si = {};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi;
    if (!CreateProcessA(nullptr, &line[0], nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr, nullptr, &si, &pi))
        return 97;
    char name[64];
    snprintf(name, sizeof name, "rezEzudarThreadNameBuf$%lX", pi.dwProcessId);
    HANDLE squatter = CreateMutexA(nullptr, FALSE, name);
    if (!squatter) return 98;
    ResumeThread(pi.hThread);
    WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(squatter);
    return (int)code;
}
