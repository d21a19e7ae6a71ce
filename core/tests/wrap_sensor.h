// The wrapper module's fingerprint sensor (see wrap_module.cpp), for tests
// and benchmarks that bind the wrapper (KEYDESK_TOKEN_LIBRARY=WRAP_MODULE):
// sensor steps that take a while or are held until released, and counts of
// finger logins and of the logouts after the last one.
#pragma once

#include <dlfcn.h>

#include "pkcs11.h"

class WrapSensor {
public:
    explicit WrapSensor(const char* module) : handle_(dlopen(module, RTLD_NOW | RTLD_LOCAL)) {
        setStepMs_ = Get<void (*)(int)>("wrap_set_finger_step_ms");
        hold_ = Get<void (*)(int)>("wrap_hold_finger_steps");
        inside_ = Get<int (*)()>("wrap_finger_steps_inside");
        waitInside_ = Get<int (*)(int)>("wrap_wait_finger_step_inside");
        loginsOk_ = Get<long (*)()>("wrap_finger_logins_ok");
        logouts_ = Get<long (*)()>("wrap_logouts_since_finger_login");
        getList_ = Get<CK_C_GetFunctionList>("C_GetFunctionList");
    }
    ~WrapSensor() {
        if (ok()) Hold(false);
        if (handle_ != nullptr) dlclose(handle_);
    }
    WrapSensor(const WrapSensor&) = delete;
    WrapSensor& operator=(const WrapSensor&) = delete;

    bool ok() const {
        return setStepMs_ && hold_ && inside_ && waitInside_ && loginsOk_ && logouts_ && getList_;
    }
    // True when `list` is the wrapper's own function list (the process bound it).
    bool Bound(CK_FUNCTION_LIST* list) const {
        CK_FUNCTION_LIST* own = nullptr;
        return getList_ != nullptr && getList_(&own) == CKR_OK && own == list;
    }
    void SetStepMs(int ms) const { setStepMs_(ms); }
    void Hold(bool on) const { hold_(on ? 1 : 0); }
    int Inside() const { return inside_(); }
    bool WaitInside(int ms) const { return waitInside_(ms) == 1; }
    long LoginsOk() const { return loginsOk_(); }
    long LogoutsSinceFingerLogin() const { return logouts_(); }

private:
    template <typename F>
    F Get(const char* name) const {
        return handle_ != nullptr ? reinterpret_cast<F>(dlsym(handle_, name)) : nullptr;
    }

    void* handle_;
    void (*setStepMs_)(int) = nullptr;
    void (*hold_)(int) = nullptr;
    int (*inside_)() = nullptr;
    int (*waitInside_)(int) = nullptr;
    long (*loginsOk_)() = nullptr;
    long (*logouts_)() = nullptr;
    CK_C_GetFunctionList getList_ = nullptr;
};
