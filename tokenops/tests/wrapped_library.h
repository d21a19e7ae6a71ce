// A copy of the bound library's function list whose entries first run a
// test's action: for a token pulled out half-way through a sequence, for
// checks made while the model is inside a call, or for answers the soft token
// does not give (an empty clock text).
#pragma once

#include <cstring>
#include <functional>
#include <string>

#include "mgr_pkcs.h"
#include "pkcs11.h"

namespace tokenopstest {

class WrappedLibrary {
public:
    // Runs before the wrapped entries with the entry's name ("C_SetPIN", ...).
    std::function<void(const std::string& call)> before;
    // Runs after C_GetTokenInfo answered CKR_OK, on its output.
    std::function<void(CK_TOKEN_INFO* info)> tokenInfo;

    // Points p11Func at the copy; the destructor points it back.
    explicit WrappedLibrary(CK_FUNCTION_LIST* real) : real_(real) {
        Current() = this;
        std::memcpy(&list_, real, sizeof list_);
        list_.C_OpenSession = &OpenSession;
        list_.C_Login = &Login;
        list_.C_SetPIN = &SetPIN;
        list_.C_InitPIN = &InitPIN;
        list_.C_InitToken = &InitToken;
        list_.C_GetTokenInfo = &GetTokenInfo;
        p11Func = &list_;
    }
    ~WrappedLibrary() {
        if (p11Func == &list_) p11Func = real_;
        Current() = nullptr;
    }
    WrappedLibrary(const WrappedLibrary&) = delete;
    WrappedLibrary& operator=(const WrappedLibrary&) = delete;

    CK_FUNCTION_LIST* list() { return &list_; }

private:
    static WrappedLibrary*& Current() {
        static WrappedLibrary* current = nullptr;
        return current;
    }
    static CK_FUNCTION_LIST* Real() { return Current()->real_; }
    static void Before(const char* call) {
        if (Current() != nullptr && Current()->before) Current()->before(call);
    }
    static CK_RV OpenSession(CK_SLOT_ID slot, CK_FLAGS flags, CK_VOID_PTR app, CK_NOTIFY notify,
                             CK_SESSION_HANDLE_PTR session) {
        Before("C_OpenSession");
        return Real()->C_OpenSession(slot, flags, app, notify, session);
    }
    static CK_RV Login(CK_SESSION_HANDLE session, CK_USER_TYPE who, CK_UTF8CHAR_PTR pin,
                       CK_ULONG len) {
        Before("C_Login");
        return Real()->C_Login(session, who, pin, len);
    }
    static CK_RV SetPIN(CK_SESSION_HANDLE session, CK_UTF8CHAR_PTR oldPin, CK_ULONG oldLen,
                        CK_UTF8CHAR_PTR newPin, CK_ULONG newLen) {
        Before("C_SetPIN");
        return Real()->C_SetPIN(session, oldPin, oldLen, newPin, newLen);
    }
    static CK_RV InitPIN(CK_SESSION_HANDLE session, CK_UTF8CHAR_PTR pin, CK_ULONG len) {
        Before("C_InitPIN");
        return Real()->C_InitPIN(session, pin, len);
    }
    static CK_RV InitToken(CK_SLOT_ID slot, CK_UTF8CHAR_PTR pin, CK_ULONG len, CK_UTF8CHAR_PTR label) {
        Before("C_InitToken");
        return Real()->C_InitToken(slot, pin, len, label);
    }
    static CK_RV GetTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO_PTR info) {
        Before("C_GetTokenInfo");
        const CK_RV rv = Real()->C_GetTokenInfo(slot, info);
        if (rv == CKR_OK && Current() != nullptr && Current()->tokenInfo) Current()->tokenInfo(info);
        return rv;
    }

    CK_FUNCTION_LIST* real_;
    CK_FUNCTION_LIST list_;
};

}  // namespace tokenopstest
