// orqauto: a small Win32 automation helper for end-to-end tests.
// It runs as its own console program in the same Wine session as the program
// under test and prints one JSON object per line, so that host-side tests can
// read what it saw. Commands (window handles are decimal or 0x-hex):
//   find    [--class C] [--text T] [--parent H] [--pid P] [--exe PATH]   list matching windows
//   wait    [--class C] [--text T] [--parent H] [--pid P] [--exe PATH] [--timeout MS]
//                                                        wait until one exists
//           (--exe: windows of processes started from that program file, letter case ignored)
//   gone    H [--timeout MS]                             wait until H is gone
//   info    H                                            text, class, rect, styles, state
//   tree    H                                            H and all its descendants
//   focus   H                                            the focused and active window of H's thread
//   click   H                                            press a button (BM_CLICK)
//   keys    H VK [VK ...]                                key down/up for each virtual key
//   send    H MSG WPARAM LPARAM                          SendMessage, prints the result
//   post    H MSG WPARAM LPARAM                          PostMessage
//   close   H                                            WM_CLOSE
//   activate H                                           make H the foreground (active) window
//   settext H TEXT                                       WM_SETTEXT
//   menu    H ID                                         WM_COMMAND for menu item ID
//   field   H                                            an edit control scrolled to its end: its text's
//                                                        length, line count, first visible line, the
//                                                        last line's top and the client area's height
//   input   KEY [KEY ...]                                real key presses (SendInput) to whatever has
//                                                        the keyboard; KEY is a virtual key, "shift+VK" holds Shift
//   extent  FACE HEIGHT TEXT                             the text's size in that font (GetTextExtentPoint32A)
//   metrics                                              caption height, screen size, button colours
//   clipboard                                            the clipboard's text (CF_TEXT)
// info, tree and find rows carry the window's user data and its client
// area's origin on the screen.
// Exit code: 0 done, 1 not found or timed out, 2 bad usage.
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <vector>

namespace {

std::string Json(const std::string& s) {
    std::string r = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') { r += '\\'; r += (char)c; }
        else if (c < 0x20) { char b[8]; snprintf(b, sizeof b, "\\u%04x", c); r += b; }
        else if (c >= 0x80) {  // code page 1252 text: pass it on as UTF-8
            wchar_t w; MultiByteToWideChar(1252, 0, (const char*)&c, 1, &w, 1);
            char u[8]; int n = WideCharToMultiByte(CP_UTF8, 0, &w, 1, u, sizeof u, nullptr, nullptr);
            r.append(u, n);
        } else r += (char)c;
    }
    return r + "\"";
}

std::string WindowText(HWND h) {
    DWORD_PTR len = 0;
    // WM_GETTEXT reaches controls of other processes too; a time-out keeps a hung target from blocking us.
    if (!SendMessageTimeoutA(h, WM_GETTEXTLENGTH, 0, 0, SMTO_ABORTIFHUNG, 2000, &len)) return "";
    std::vector<char> buf(len + 2);
    if (!SendMessageTimeoutA(h, WM_GETTEXT, buf.size(), (LPARAM)buf.data(), SMTO_ABORTIFHUNG, 2000, &len)) return "";
    return std::string(buf.data(), strnlen(buf.data(), buf.size()));
}

std::string ClassOf(HWND h) {
    char buf[256] = "";
    GetClassNameA(h, buf, sizeof buf);
    return buf;
}

std::string Describe(HWND h) {
    RECT r = {}, c = {};
    GetWindowRect(h, &r);
    GetClientRect(h, &c);
    POINT origin = {0, 0};
    ClientToScreen(h, &origin);
    DWORD pid = 0, tid = GetWindowThreadProcessId(h, &pid);
    char b[512];
    snprintf(b, sizeof b,
             "\"hwnd\":%lu,\"parent\":%lu,\"owner\":%lu,\"id\":%ld,\"pid\":%lu,\"tid\":%lu,"
             "\"rect\":[%ld,%ld,%ld,%ld],\"client\":[%ld,%ld],\"style\":%lu,\"exstyle\":%lu,"
             "\"visible\":%s,\"enabled\":%s,\"userdata\":%ld,\"origin\":[%ld,%ld]",
             (unsigned long)(UINT_PTR)h, (unsigned long)(UINT_PTR)GetAncestor(h, GA_PARENT),
             (unsigned long)(UINT_PTR)GetWindow(h, GW_OWNER), (long)GetWindowLongA(h, GWL_ID), pid, tid,
             r.left, r.top, r.right - r.left, r.bottom - r.top, c.right, c.bottom,
             (unsigned long)GetWindowLongA(h, GWL_STYLE), (unsigned long)GetWindowLongA(h, GWL_EXSTYLE),
             IsWindowVisible(h) ? "true" : "false", IsWindowEnabled(h) ? "true" : "false",
             (long)GetWindowLongA(h, GWL_USERDATA), origin.x, origin.y);
    return "{" + std::string(b) + ",\"class\":" + Json(ClassOf(h)) + ",\"text\":" + Json(WindowText(h)) + "}";
}

// The program file of a process ("" when it cannot be asked).
std::string ExeOf(DWORD pid) {
    HANDLE p = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (!p) return "";
    char buf[MAX_PATH];
    DWORD n = sizeof buf;
    std::string r = QueryFullProcessImageNameA(p, 0, buf, &n) ? std::string(buf, n) : "";
    CloseHandle(p);
    return r;
}

struct Filter {
    const char* cls = nullptr;
    const char* text = nullptr;
    HWND parent = nullptr;
    DWORD pid = 0;
    const char* exe = nullptr;
    // The text last: asking for it sends a message, which waits on a busy
    // window of some other test's program (one that stops answering on
    // purpose, say), so the cheap checks rule out other processes first.
    bool Matches(HWND h) const {
        if (cls && ClassOf(h) != cls) return false;
        DWORD p = 0;
        GetWindowThreadProcessId(h, &p);
        if (pid && p != pid) return false;
        if (exe && lstrcmpiA(ExeOf(p).c_str(), exe) != 0) return false;
        if (text && WindowText(h) != text) return false;
        return true;
    }
};

struct Search { const Filter* f; std::vector<HWND> found; };

BOOL CALLBACK Collect(HWND h, LPARAM lp) {
    Search* s = (Search*)lp;
    if (s->f->Matches(h)) s->found.push_back(h);
    return TRUE;
}

std::vector<HWND> FindAll(const Filter& f) {
    Search s{&f, {}};
    if (f.parent) EnumChildWindows(f.parent, Collect, (LPARAM)&s);  // all descendants
    else EnumWindows(Collect, (LPARAM)&s);                            // top-level windows
    return s.found;
}

HWND ParseHandle(const char* s) { return (HWND)(UINT_PTR)strtoul(s, nullptr, 0); }

BOOL CALLBACK PrintChild(HWND h, LPARAM) { printf("%s\n", Describe(h).c_str()); return TRUE; }

int Usage() {
    fprintf(stderr, "usage: orqauto find|wait|gone|info|tree|focus|click|keys|send|post|close|settext|menu|field|input|extent|metrics|clipboard ...\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return Usage();
    std::string cmd = argv[1];
    Filter f;
    DWORD timeout = 10000;
    std::vector<const char*> rest;
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        if (i + 1 < argc && a == "--class") f.cls = argv[++i];
        else if (i + 1 < argc && a == "--text") f.text = argv[++i];
        else if (i + 1 < argc && a == "--parent") f.parent = ParseHandle(argv[++i]);
        else if (i + 1 < argc && a == "--pid") f.pid = strtoul(argv[++i], nullptr, 0);
        else if (i + 1 < argc && a == "--exe") f.exe = argv[++i];
        else if (i + 1 < argc && a == "--timeout") timeout = strtoul(argv[++i], nullptr, 0);
        else rest.push_back(argv[i]);
    }
    auto need = [&](size_t n) { return rest.size() >= n; };

    if (cmd == "input") {
        for (const char* k : rest) {
            std::string key = k;
            bool shift = key.compare(0, 6, "shift+") == 0;
            WORD vk = (WORD)strtoul(key.c_str() + (shift ? 6 : 0), nullptr, 0);
            std::vector<INPUT> in;
            auto add = [&](WORD v, bool up) {
                INPUT i = {};
                i.type = INPUT_KEYBOARD;
                i.ki.wVk = v;
                i.ki.wScan = (WORD)MapVirtualKeyA(v, 0);
                i.ki.dwFlags = up ? KEYEVENTF_KEYUP : 0;
                in.push_back(i);
            };
            if (shift) add(VK_SHIFT, false);
            add(vk, false);
            add(vk, true);
            if (shift) add(VK_SHIFT, true);
            if (SendInput((UINT)in.size(), in.data(), sizeof(INPUT)) != in.size()) return 1;
            Sleep(50);
        }
        return 0;
    }
    if (cmd == "extent" && need(3)) {
        HFONT font = CreateFontA(strtol(rest[1], nullptr, 0), 0, 0, 0, FW_NORMAL, 0, 0, 0, DEFAULT_CHARSET, 0, 0, 0, 0,
                                 rest[0]);
        HDC dc = CreateCompatibleDC(nullptr);
        HGDIOBJ old = SelectObject(dc, font);
        SIZE size = {};
        BOOL ok = GetTextExtentPoint32A(dc, rest[2], (int)strlen(rest[2]), &size);
        TEXTMETRICA tm = {};
        GetTextMetricsA(dc, &tm);
        SelectObject(dc, old);
        DeleteDC(dc);
        DeleteObject(font);
        if (!ok) return 1;
        printf("{\"cx\":%ld,\"cy\":%ld,\"height\":%ld}\n", size.cx, size.cy, tm.tmHeight);
        return 0;
    }
    if (cmd == "metrics") {
        printf("{\"cycaption\":%d,\"cxscreen\":%d,\"cyscreen\":%d,\"btnface\":%lu,\"dkshadow\":%lu}\n",
               GetSystemMetrics(SM_CYCAPTION), GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN),
               (unsigned long)GetSysColor(COLOR_BTNFACE), (unsigned long)GetSysColor(COLOR_3DDKSHADOW));
        return 0;
    }
    if (cmd == "clipboard") {
        if (!OpenClipboard(nullptr)) return 1;
        HANDLE data = GetClipboardData(CF_TEXT);
        const char* text = data ? (const char*)GlobalLock(data) : nullptr;
        std::string t = text ? text : "";
        if (text) GlobalUnlock(data);
        CloseClipboard();
        if (!text) return 1;
        printf("{\"text\":%s}\n", Json(t).c_str());
        return 0;
    }

    if (cmd == "find" || cmd == "wait") {
        DWORD start = GetTickCount();
        for (;;) {
            std::vector<HWND> hs = FindAll(f);
            if (!hs.empty() || cmd == "find") {
                for (HWND h : hs) printf("%s\n", Describe(h).c_str());
                return hs.empty() ? 1 : 0;
            }
            if (GetTickCount() - start >= timeout) return 1;
            Sleep(50);
        }
    }
    if (!need(1)) return Usage();
    HWND h = ParseHandle(rest[0]);
    if (cmd == "gone") {
        DWORD start = GetTickCount();
        while (IsWindow(h)) {
            if (GetTickCount() - start >= timeout) return 1;
            Sleep(50);
        }
        return 0;
    }
    if (!IsWindow(h)) { fprintf(stderr, "orqauto: no window %s\n", rest[0]); return 1; }
    if (cmd == "info") { printf("%s\n", Describe(h).c_str()); return 0; }
    if (cmd == "tree") { printf("%s\n", Describe(h).c_str()); EnumChildWindows(h, PrintChild, 0); return 0; }
    if (cmd == "focus") {
        GUITHREADINFO gi = {};
        gi.cbSize = sizeof gi;
        if (!GetGUIThreadInfo(GetWindowThreadProcessId(h, nullptr), &gi)) return 1;
        printf("{\"focus\":%lu,\"active\":%lu,\"capture\":%lu,\"foreground\":%lu}\n",
               (unsigned long)(UINT_PTR)gi.hwndFocus, (unsigned long)(UINT_PTR)gi.hwndActive,
               (unsigned long)(UINT_PTR)gi.hwndCapture, (unsigned long)(UINT_PTR)GetForegroundWindow());
        return 0;
    }
    if (cmd == "click") { PostMessageA(h, BM_CLICK, 0, 0); return 0; }
    if (cmd == "close") { PostMessageA(h, WM_CLOSE, 0, 0); return 0; }
    if (cmd == "activate") return SetForegroundWindow(h) ? 0 : 1;
    if (cmd == "keys") {
        for (size_t i = 1; i < rest.size(); ++i) {
            WPARAM vk = strtoul(rest[i], nullptr, 0);
            UINT scan = MapVirtualKeyA((UINT)vk, 0);
            PostMessageA(h, WM_KEYDOWN, vk, 1 | (scan << 16));
            PostMessageA(h, WM_KEYUP, vk, 1 | (scan << 16) | 0xC0000000u);
        }
        return 0;
    }
    if ((cmd == "send" || cmd == "post") && need(4)) {
        UINT m = strtoul(rest[1], nullptr, 0);
        WPARAM wp = strtoul(rest[2], nullptr, 0);
        LPARAM lp = strtol(rest[3], nullptr, 0);
        if (cmd == "post") return PostMessageA(h, m, wp, lp) ? 0 : 1;
        DWORD_PTR r = 0;
        if (!SendMessageTimeoutA(h, m, wp, lp, SMTO_ABORTIFHUNG, timeout, &r)) return 1;
        printf("{\"result\":%lu}\n", (unsigned long)r);
        return 0;
    }
    if (cmd == "settext" && need(2)) {
        DWORD_PTR r = 0;
        return SendMessageTimeoutA(h, WM_SETTEXT, 0, (LPARAM)rest[1], SMTO_ABORTIFHUNG, timeout, &r) ? 0 : 1;
    }
    if (cmd == "field") {
        // Only messages without pointers: they reach a control of another process as they are.
        DWORD_PTR length = 0, lines = 0, first = 0, index = 0, pos = 0;
        auto ask = [&](UINT m, WPARAM wp, LPARAM lp, DWORD_PTR& r) {
            return SendMessageTimeoutA(h, m, wp, lp, SMTO_ABORTIFHUNG, 5000, &r) != 0;
        };
        DWORD_PTR ignored = 0;
        if (!ask(WM_GETTEXTLENGTH, 0, 0, length) || !ask(EM_GETLINECOUNT, 0, 0, lines) ||
            !ask(WM_VSCROLL, SB_BOTTOM, 0, ignored) || !ask(EM_GETFIRSTVISIBLELINE, 0, 0, first) ||
            !ask(EM_LINEINDEX, lines - 1, 0, index) || !ask(EM_POSFROMCHAR, index, 0, pos))
            return 1;
        RECT c = {};
        GetClientRect(h, &c);
        printf("{\"length\":%lu,\"lines\":%lu,\"first\":%lu,\"lasty\":%d,\"height\":%ld}\n",
               (unsigned long)length, (unsigned long)lines, (unsigned long)first, (int)(short)HIWORD(pos), c.bottom);
        return 0;
    }
    if (cmd == "menu" && need(2)) {
        return PostMessageA(h, WM_COMMAND, MAKEWPARAM(strtoul(rest[1], nullptr, 0), 0), 0) ? 0 : 1;
    }
    return Usage();
}
