/*
 * Prepares a software PKCS#11 token through simtokenctl and then opens its module for the tests.
 * State comes first: Setup creates the slots and calls Insert for each token, the import helpers
 * add keys, and Load fills module_. Whatever goes through fn() or aux(), such as TokenInfo and
 * PinTries, needs a successful Load before it. Helpers that return a value record a failure and
 * carry on, whereas Setup, Insert and Load use ASSERT, so callers wrap them in
 * ASSERT_NO_FATAL_FAILURE to stop as well.
 */
#include "simtoken_fixture.h"

#include <openssl/x509.h>

#include <memory>
#include <vector>

namespace keydesk::test {

std::string ProbePath() { return SIMTOKEN_PROBE_PATH; }

CmdResult RunPkcs11Tool(const std::vector<std::string>& args) {
    return RunPkcs11Tool(SimTokenLibraryPath(), args);
}

CmdResult SimTokenTest::Ctl(const std::vector<std::string>& args) {
    CmdResult r = RunSimTokenCtl(args);
    // Names just the subcommand, because the other arguments can include PINs.
    EXPECT_EQ(0, r.exitCode) << "simtokenctl " << (args.empty() ? "" : args[0]) << ": " << Describe(r);
    return r;
}

void SimTokenTest::Setup(int slots, const std::vector<CK_SLOT_ID>& insertSlots,
                         const std::vector<std::string>& extraInsertArgs) {
    CmdResult r = RunSimTokenCtl({"init", "--slots", std::to_string(slots)});
    ASSERT_EQ(0, r.exitCode) << Describe(r);
    for (CK_SLOT_ID s : insertSlots) ASSERT_NO_FATAL_FAILURE(Insert(s, extraInsertArgs));
}

void SimTokenTest::Insert(CK_SLOT_ID slot, const std::vector<std::string>& extraArgs) {
    std::vector<std::string> args{"insert", std::to_string(slot), "--new", "--label",
                                  "token" + std::to_string(slot), "--user-pin", kUserPin,
                                  "--so-pin", kSoPin};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    CmdResult r = RunSimTokenCtl(args);
    ASSERT_EQ(0, r.exitCode) << Describe(r);
}

void SimTokenTest::Load() {
    module_ = std::make_unique<P11Module>(SimTokenLibraryPath());
    ASSERT_TRUE(module_->ok()) << module_->error();
}

CK_TOKEN_INFO SimTokenTest::TokenInfo(CK_SLOT_ID slot) {
    // Zeroed first, so a failed call yields defined fields next to the recorded failure.
    CK_TOKEN_INFO info{};
    CK_RV rv = fn()->C_GetTokenInfo(slot, &info);
    EXPECT_EQ(CKR_OK, rv) << RvName(rv);
    return info;
}

std::pair<int, int> SimTokenTest::PinTries(CK_SLOT_ID slot) {
    if (aux() == nullptr || aux()->AuxGetPinInfo == nullptr) {
        ADD_FAILURE() << "no AuxGetPinInfo";
        // No real count is negative, so comparisons with an expected count fail too.
        return {-1, -1};
    }
    CK_BYTE record[AUX_PIN_INFO_SIZE] = {};
    CK_RV rv = aux()->AuxGetPinInfo(slot, record);
    EXPECT_EQ(CKR_OK, rv) << RvName(rv);
    return {record[AUX_PIN_INFO_SO_TRIES], record[AUX_PIN_INFO_USER_TRIES]};
}

KeyFiles SimTokenTest::ImportRsa(CK_SLOT_ID slot, const std::string& label, const std::string& idHex) {
    KeyFiles f = certs_.MakeRsa(label, label);
    // The import below must pass this same password to open the file.
    std::string p12 = certs_.MakeP12(f, label, "p12pass");
    Ctl({"import", std::to_string(slot), "--pin", kUserPin, "--p12", p12, "--password", "p12pass",
         "--label", label, "--id", idHex});
    return f;
}

KeyFiles SimTokenTest::ImportEc(CK_SLOT_ID slot, const std::string& label, const std::string& idHex) {
    KeyFiles f = certs_.MakeEc(label, label);
    Ctl({"import", std::to_string(slot), "--pin", kUserPin, "--cert", f.certPem, "--key", f.keyPem,
         "--label", label, "--id", idHex});
    return f;
}

std::string SimTokenTest::Trim(const unsigned char* field, size_t size) {
    // PKCS#11 text fields have a fixed width and no terminator, so the length is explicit.
    // "token1" followed by 26 blanks comes back as "token1".
    std::string s(reinterpret_cast<const char*>(field), size);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
    return s;
}

AttributeTemplate CertificateTemplate(const Bytes& der, const std::string& label, const Bytes& id,
                                      bool token) {
    AttributeTemplate t;
    t.AddULong(CKA_CLASS, CKO_CERTIFICATE)
        .AddULong(CKA_CERTIFICATE_TYPE, CKC_X_509)
        .AddBool(CKA_TOKEN, token)
        .AddString(CKA_LABEL, label)
        .AddBytes(CKA_ID, id)
        .AddBytes(CKA_VALUE, der);
    // Subject and issuer as PKCS#11 clients write them.
    const unsigned char* p = der.data();
    // d2i_X509 advances p, not der. If parsing fails, the template simply goes without subject and
    // issuer.
    std::unique_ptr<X509, decltype(&X509_free)> x(d2i_X509(nullptr, &p, static_cast<long>(der.size())),
                                                    X509_free);
    if (x) {
        unsigned char* out = nullptr;
        int n = i2d_X509_NAME(X509_get_subject_name(x.get()), &out);
        if (n > 0) t.AddBytes(CKA_SUBJECT, Bytes(out, out + n));
        OPENSSL_free(out);
        // With a null pointer i2d_X509_NAME allocates the buffer itself; left as it was, it would
        // write into freed memory.
        out = nullptr;
        n = i2d_X509_NAME(X509_get_issuer_name(x.get()), &out);
        if (n > 0) t.AddBytes(CKA_ISSUER, Bytes(out, out + n));
        OPENSSL_free(out);
    }
    return t;
}

Bytes HexBytes(const std::string& hex) {
    Bytes b;
    // "5a01" gives 0x5a, 0x01. A trailing odd digit is dropped, and stoul throws on a pair that
    // does not start with a hex digit.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) b.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return b;
}

}  // namespace keydesk::test
