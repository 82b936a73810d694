// File-name helpers and the clipboard.
#include "report/FileNames.h"

#include <string.h>

#include "ProcessView.h"

std::string GetModuleFileNameStr(HMODULE module) {
    // The loader's own record, read without its lock (GetModuleFileNameA
    // takes it, and the crash path must not wait for it), converted as the
    // ANSI call converts it.
    uint32_t base = (uint32_t)(uintptr_t)module;
    if (!base && !ProcessView::ReadValue(ProcessView::ProcessBlock() + ProcessView::kPebImageBase, base)) return "";
    wchar_t path[261];
    return LoaderPathText(path, ProcessView::LoadedModulePath(base, path, 261));
}

std::string LoaderPathText(const wchar_t* path, size_t length) {
    char buffer[261 * 2];
    int n = length ? WideCharToMultiByte(CP_ACP, 0, path, (int)length, buffer, sizeof buffer, nullptr, nullptr) : 0;
    if (n < 0) n = 0;
    return std::string(buffer, (size_t)n < 260 ? (size_t)n : 260);
}

std::string ExtractFileNameStr(const std::string& path) {
    size_t slash = path.rfind('\\');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string ExtractFilePathStr(const std::string& path) {
    size_t slash = path.rfind('\\');
    return slash == std::string::npos ? path : path.substr(0, slash + 1);
}

std::string GetComputerNameStr() {
    char buffer[261];
    memset(buffer, 0, sizeof buffer);
    DWORD size = 260;
    if (!GetComputerNameA(buffer, &size)) buffer[0] = 0;
    buffer[260] = 0;
    return std::string(buffer);
}

void CopyTextToClipboard(const std::string& text) {
    // Emptying needs an open clipboard of its own: a second opening hands the
    // block over, so that a failed allocation still leaves the clipboard empty
    // rather than holding someone else's stale text.
    if (!OpenClipboard(nullptr)) return;
    EmptyClipboard();
    CloseClipboard();
    if (!OpenClipboard(nullptr)) return;
    HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE | GMEM_DDESHARE, text.size() + 1);
    if (block) {
        char* p = (char*)GlobalLock(block);
        if (p) {
            memcpy(p, text.c_str(), text.size() + 1);
            GlobalUnlock(block);
            // On success the clipboard owns the block; otherwise it is ours.
            if (!SetClipboardData(CF_TEXT, block)) GlobalFree(block);
        } else {
            GlobalFree(block);
        }
    }
    CloseClipboard();
}
