// The fixture every black-box suite of the soft token uses: a fresh state
// directory, simtokenctl to set it up, and the module loaded afterwards.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/command.h"
#include "support/p11.h"
#include "support/paths.h"
#include "support/simtoken_dir.h"
#include "support/test_certs.h"

namespace keydesk::test {

// PINs of the tokens the suites insert; distinctive so a search of outputs
// and files for them cannot match by chance.
inline const std::string kUserPin = "735190";
inline const std::string kSoPin = "96281234";
// Guaranteed wrong for both.
inline const std::string kWrongPin = "000111";

// The helper executable for tests that need a second process.
std::string ProbePath();

// OpenSC's pkcs11-tool with --module <the soft token> and args. In a
// sanitizer build the sanitizer runtimes this process runs with are preloaded
// into it, since an uninstrumented program cannot load an instrumented module.
CmdResult RunPkcs11Tool(const std::vector<std::string>& args);
inline const char* kPkcs11Tool = "/usr/bin/pkcs11-tool";

class SimTokenTest : public ::testing::Test {
protected:
    // simtokenctl with a 60-second guard; fails the test when it exits non-zero.
    CmdResult Ctl(const std::vector<std::string>& args);
    // The same, but the caller looks at the result.
    CmdResult CtlRaw(const std::vector<std::string>& args) { return RunSimTokenCtl(args); }

    // init --slots n, then a new token in each of insertSlots with kUserPin,
    // kSoPin and label "token<slot>" (plus extra arguments).
    void Setup(int slots, const std::vector<CK_SLOT_ID>& insertSlots,
               const std::vector<std::string>& extraInsertArgs = {});
    void Insert(CK_SLOT_ID slot, const std::vector<std::string>& extraArgs = {});

    // Loads the module (after the state is prepared).
    void Load();
    void Unload() { module_.reset(); }

    CK_FUNCTION_LIST_PTR fn() const { return module_->fn(); }
    VendorExtensionTable* aux() const { return module_->aux(); }
    P11Module& module() { return *module_; }

    CK_TOKEN_INFO TokenInfo(CK_SLOT_ID slot);
    CK_FLAGS TokenFlags(CK_SLOT_ID slot) { return TokenInfo(slot).flags; }
    // AuxGetPinInfo bytes 1 (SO tries left) and 3 (user tries left).
    std::pair<int, int> PinTries(CK_SLOT_ID slot);

    // An RSA 2048 key pair with certificate written by simtokenctl import
    // (as a PKCS#12 file) under the given label and ID.
    KeyFiles ImportRsa(CK_SLOT_ID slot, const std::string& label, const std::string& idHex);
    KeyFiles ImportEc(CK_SLOT_ID slot, const std::string& label, const std::string& idHex);

    static std::string Trim(const unsigned char* field, size_t size);

    SimTokenDir dir_;
    TestCerts certs_;
    std::unique_ptr<P11Module> module_;
};

// One certificate/key template helper: a DER certificate as a token object.
AttributeTemplate CertificateTemplate(const Bytes& der, const std::string& label, const Bytes& id,
                                      bool token = true);

Bytes HexBytes(const std::string& hex);

}  // namespace keydesk::test
