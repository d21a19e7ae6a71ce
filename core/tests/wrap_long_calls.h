// The wrapper module's long token calls (see wrap_module.cpp), for tests that
// bind the wrapper (KEYDESK_TOKEN_LIBRARY=WRAP_MODULE): key generations and
// signatures held until released, as a card that takes its time.
#pragma once

#include <dlfcn.h>

class WrapLongCalls {
public:
    explicit WrapLongCalls(const char* module) : handle_(dlopen(module, RTLD_NOW | RTLD_LOCAL)) {
        if (handle_ == nullptr) return;
        hold_ = reinterpret_cast<void (*)(int)>(dlsym(handle_, "wrap_hold_long_calls"));
        inside_ = reinterpret_cast<int (*)()>(dlsym(handle_, "wrap_long_calls_inside"));
        waitInside_ = reinterpret_cast<int (*)(int)>(dlsym(handle_, "wrap_wait_long_call_inside"));
    }
    // Never leaves a call held behind a failed test.
    ~WrapLongCalls() {
        if (ok()) Hold(false);
        if (handle_ != nullptr) dlclose(handle_);
    }
    WrapLongCalls(const WrapLongCalls&) = delete;
    WrapLongCalls& operator=(const WrapLongCalls&) = delete;

    bool ok() const { return hold_ && inside_ && waitInside_; }
    void Hold(bool on) const { hold_(on ? 1 : 0); }
    int Inside() const { return inside_(); }
    bool WaitInside(int ms) const { return waitInside_(ms) == 1; }

private:
    void* handle_;
    void (*hold_)(int) = nullptr;
    int (*inside_)() = nullptr;
    int (*waitInside_)(int) = nullptr;
};
