// Channel 4: the mail program registered for "mailto:".
#include "delivery/MailChannels.h"
#include "delivery/MailTexts.h"
#include "verUduzore.h"

namespace {

// The longest command line CreateProcessA takes on the NT family.
constexpr size_t CommandLineLimit = 32766;

// The registered command with its environment variables expanded; "" when
// there is none.
std::string RegisteredMailCommand() {
    HKEY key;
    if (RegOpenKeyExA(HKEY_CLASSES_ROOT, "mailto\\shell\\open\\command", 0, KEY_READ, &key) != ERROR_SUCCESS)
        return std::string();
    char value[261];
    DWORD size = 260;
    DWORD type = 0;
    std::string command;
    if (RegQueryValueExA(key, "", nullptr, &type, (BYTE*)value, &size) == ERROR_SUCCESS) {
        value[size < 260 ? size : 260] = 0;
        // A value that is not text is read as far as its first zero.
        std::string raw(value);
        // Expanded, asked again with the size it needs when 260 is too little.
        std::string expanded(260, '\0');
        DWORD need = ExpandEnvironmentStringsA(raw.c_str(), &expanded[0], 260);
        if (need > 260) {
            expanded.assign(need, '\0');
            DWORD again = ExpandEnvironmentStringsA(raw.c_str(), &expanded[0], need);
            need = again <= need ? again : 0;
        }
        if (need > 0) command.assign(expanded.c_str());
    }
    RegCloseKey(key);
    return command;
}

}  // namespace

std::string MailtoUrl(const std::string& recipients, const std::string& subject, const std::string& body) {
    // The bare addresses: a display name would need quoting of its own.
    std::string list = recipients;
    int n = FormatAddressList(list);
    std::string to;
    for (int i = 1; i <= n; ++i) {
        std::string item = verUduzore::SubStr(list, i, ',');
        size_t lt = item.find('<');
        if (lt != std::string::npos) {
            size_t gt = item.find('>', lt);
            item = item.substr(lt + 1, gt == std::string::npos ? std::string::npos : gt - lt - 1);
        }
        if (i > 1) to += ",";
        to += EscapeText(item, MailtoEscapeSet, '%');
    }
    return "mailto:" + to + "?subject=" + EscapeText(subject, MailtoEscapeSet, '%') +
           "&body=" + EscapeText(body, MailtoEscapeSet, '%');
}

std::string CutCommandLine(const std::string& command) {
    if (command.size() <= CommandLineLimit) return command;
    size_t keep = CommandLineLimit;
    if (command[CommandLineLimit - 1] == '%')
        keep = CommandLineLimit - 1;
    else if (command[CommandLineLimit - 2] == '%')
        keep = CommandLineLimit - 2;
    return command.substr(0, keep);
}

bool OpenMailClient(const std::string& recipients, const std::string& subject, const std::string& body) {
    std::string command = RegisteredMailCommand();
    if (command.empty()) return false;
    std::string url = MailtoUrl(recipients, subject, body);
    if (!verUduzore::ReplaceStr(command, "%1", url, false)) {
        if (command.back() != ' ') command += ' ';
        command += url;
    }
    if ((GetVersion() & 0x80000000u) == 0) command = CutCommandLine(command);
    STARTUPINFOA startup;
    ZeroMemory(&startup, sizeof startup);
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process;
    if (!CreateProcessA(nullptr, &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process))
        return false;
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return true;
}
