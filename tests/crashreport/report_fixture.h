// Shared pieces of the report tests: splitting report text, and a thread
// that waits until told to end.
#pragma once
#include <windows.h>
#include <string>
#include <vector>

#include "verUduzore.h"

namespace reporttest {

inline std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (;;) {
        size_t end = text.find("\r\n", start);
        lines.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) return lines;
        start = end + 2;
    }
}

inline std::string Hex(DWORD v) { return verUduzore::IntToHexEx(v, 1, '0'); }

// A thread parked on an event; ended (and its handle closed) by the destructor.
class TWaitingThread {
public:
    TWaitingThread() {
        stop_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        thread_ = CreateThread(nullptr, 0, &Body, stop_, 0, &id_);
    }
    ~TWaitingThread() {
        SetEvent(stop_);
        WaitForSingleObject(thread_, 10000);
        CloseHandle(thread_);
        CloseHandle(stop_);
    }
    DWORD Id() const { return id_; }
    HANDLE Handle() const { return thread_; }

private:
    static DWORD WINAPI Body(void* stop) {
        WaitForSingleObject((HANDLE)stop, INFINITE);
        return 0;
    }
    HANDLE stop_, thread_;
    DWORD id_ = 0;
};

}  // namespace reporttest
