/*
 * Sets up tokens for tests and reads back what they hold. BridgeToken drives a simulated token
 * through a control command, while ForwardedSoftHsm prepares a SoftHSM token and points an
 * environment variable at the library to load. Both constructors record a failure as text in
 * error_ and stop, so check for an error before using the object. Certificates are read back
 * through a separate PKCS#11 session rather than from anything remembered at import. The free
 * functions pad PINs, split joined certificate lists and verify signatures with openssl.
 */
#include "bridge_support.h"

#include <cstdio>
#include <fstream>

#include "support/command.h"
#include "support/env.h"
#include "support/paths.h"
#include "support/softhsm_token.h"

namespace keydesk::test {

// Short PINs are filled with 0xFF up to 8 bytes, so "1234" becomes 31 32 33 34 FF FF FF FF. Longer
// PINs pass through uncut.
Bytes DriverPin(const std::string& pin) {
    Bytes b(pin.begin(), pin.end());
    if (b.size() < 8) b.resize(8, 0xFF);
    return b;
}

// Without withToken the slot is initialised but nothing is inserted. The early return after a
// failed init keeps a later insert error from replacing the first cause.
BridgeToken::BridgeToken(bool withToken, const std::vector<std::string>& insertOptions) {
    CmdResult r = dir_.Ctl({"init", "--slots", "1"});
    if (r.exitCode != 0) {
        error_ = "init: " + Describe(r);
        return;
    }
    if (!withToken) return;
    std::vector<std::string> args = {"insert", "1", "--new", "--user-pin", kBridgeUserPin};
    args.insert(args.end(), insertOptions.begin(), insertOptions.end());
    r = dir_.Ctl(args);
    if (r.exitCode != 0) error_ = "insert: " + Describe(r);
}

// On failure the key path is cleared while the certificate path stays, so an empty keyPem tells
// the caller that the import failed. A later success does not reset error_.
KeyFiles BridgeToken::ImportRsa(const std::string& name, const std::string& idHex, int bits) {
    KeyFiles f = certs_.MakeRsa(name, name, bits);
    CmdResult r = dir_.Ctl({"import", "1", "--pin", kBridgeUserPin, "--cert", f.certDer, "--key", f.keyPem, "--id", idHex});
    if (r.exitCode != 0) {
        error_ = "import: " + Describe(r);
        f.keyPem.clear();
    }
    return f;
}

KeyFiles BridgeToken::ImportEc(const std::string& name, const std::string& idHex) {
    KeyFiles f = certs_.MakeEc(name, name);
    CmdResult r = dir_.Ctl({"import", "1", "--pin", kBridgeUserPin, "--cert", f.certDer, "--key", f.keyPem, "--id", idHex});
    if (r.exitCode != 0) {
        error_ = "import: " + Describe(r);
        f.keyPem.clear();
    }
    return f;
}

// No --key is passed, so this stores the certificate alone under the given id.
bool BridgeToken::ImportCert(const KeyFiles& files, const std::string& idHex) {
    CmdResult r = dir_.Ctl({"import", "1", "--pin", kBridgeUserPin, "--cert", files.certDer, "--id", idHex});
    if (r.exitCode != 0) error_ = "import: " + Describe(r);
    return r.exitCode == 0;
}

// Pads a self-signed certificate with an nsComment until its DER is exactly size bytes, then
// imports it. The returned bytes are those that were imported; an empty result means failure, with
// the reason in error_.
Bytes BridgeToken::ImportCertOfSize(const KeyFiles& key, std::size_t size, const std::string& idHex) {
    const std::string out = certs_.dir() + "/sized-" + idHex + ".der";
    // First guess, leaving 900 bytes for everything except the comment. The signed type lets a
    // small size go negative and skip the loop instead of wrapping to a huge length.
    long comment = static_cast<long>(size) - 900;
    Bytes der;
    // The DER size follows the comment length one to one once the length
    // fields stop growing; two or three rounds settle it.
    for (int round = 0; round < 5 && comment > 0; ++round) {
        CmdResult r = RunCommand({"openssl", "req", "-new", "-x509", "-key", key.keyPem, "-subj", "/CN=sized " + idHex,
                                  "-days", "30", "-outform", "DER", "-out", out, "-addext",
                                  "nsComment=" + std::string(static_cast<std::size_t>(comment), 'x')});
        if (r.exitCode != 0) {
            error_ = "openssl req: " + Describe(r);
            return {};
        }
        der = TestCerts::ReadFile(out);
        if (der.size() == size) break;
        // Correct by the miss: for a target of 2000, a 1100-character comment that yields 2010
        // bytes is cut to 1090 for the next round.
        comment += static_cast<long>(size) - static_cast<long>(der.size());
    }
    if (der.size() != size) {
        error_ = "no certificate of " + std::to_string(size) + " bytes (got " + std::to_string(der.size()) + ")";
        return {};
    }
    CmdResult r = dir_.Ctl({"import", "1", "--pin", kBridgeUserPin, "--cert", out, "--id", idHex});
    if (r.exitCode != 0) {
        error_ = "import: " + Describe(r);
        return {};
    }
    return der;
}

// Opens a read-only session without logging in. An empty result can mean either no certificates or
// a module or session that failed to open.
std::vector<Bytes> BridgeToken::CertificateValues() {
    std::vector<Bytes> out;
    P11Module module(SimTokenLibraryPath());
    if (!module.ok()) return out;
    P11Session session(module, 1, CKF_SERIAL_SESSION);
    if (!session.ok()) return out;
    for (CK_OBJECT_HANDLE h : session.FindObjects(AttributeTemplate().AddULong(CKA_CLASS, CKO_CERTIFICATE))) {
        out.push_back(GetAttribute(session, h, CKA_VALUE).value);
    }
    return out;
}

// token_ stays null when the forwarding module is absent, and the other methods dereference it, so
// call them only after construction succeeded.
ForwardedSoftHsm::ForwardedSoftHsm(bool forward) {
    if (forward && std::string(KEYDESK_TEST_FORWARD_MODULE).empty()) {
        error_ = "the forwarding module (tests/softhsm_forward) is not part of this build";
        return;
    }
    token_ = std::make_unique<SoftHsmToken>();
    if (!token_->ok()) {
        error_ = token_->error();
        return;
    }
    libraryEnv_ = std::make_unique<ScopedEnv>(
        "KEYDESK_TOKEN_LIBRARY", forward ? std::string(KEYDESK_TEST_FORWARD_MODULE) : SoftHsmLibraryPath());
}

// Returns an empty string on success and the error text otherwise; error_ is left alone.
std::string ForwardedSoftHsm::ImportKey(const std::string& keyPem, const std::string& idHex) {
    CmdResult r = RunCommand({"softhsm2-util", "--import", keyPem, "--slot", std::to_string(token_->slot()), "--label",
                              "key " + idHex, "--id", idHex, "--pin", token_->userPin()},
                             std::chrono::seconds(60));
    return r.exitCode == 0 ? "" : "softhsm2-util --import: " + Describe(r);
}

const std::string& ForwardedSoftHsm::userPin() const { return token_->userPin(); }

// Defaulted here, where the types held by the unique_ptr members are complete.
ForwardedSoftHsm::~ForwardedSoftHsm() = default;

// Talks to SoftHSM directly even when forwarding is on, and returns the code of the first step
// that fails.
CK_RV ForwardedSoftHsm::CreateCertificate(const Bytes& value, const Bytes& id) {
    P11Module module(SoftHsmLibraryPath());
    if (!module.ok()) return module.initializeResult();
    P11Session session(module, token_->slot());
    if (!session.ok()) return session.openResult();
    CK_RV rv = session.Login(CKU_USER, token_->userPin());
    if (rv != CKR_OK) return rv;
    CK_OBJECT_HANDLE obj = 0;
    // CKA_TOKEN makes the object outlive this session. The subject is a fixed empty DER SEQUENCE,
    // whatever value contains.
    return session.CreateObject(AttributeTemplate()
                                    .AddULong(CKA_CLASS, CKO_CERTIFICATE)
                                    .AddULong(CKA_CERTIFICATE_TYPE, CKC_X_509)
                                    .AddBool(CKA_TOKEN, true)
                                    .AddBytes(CKA_ID, id)
                                    .AddBytes(CKA_SUBJECT, {0x30, 0x00})
                                    .AddBytes(CKA_VALUE, value),
                                &obj);
}

std::vector<Bytes> ForwardedSoftHsm::CertificateValues() {
    std::vector<Bytes> out;
    P11Module module(SoftHsmLibraryPath());
    if (!module.ok()) return out;
    P11Session session(module, token_->slot(), CKF_SERIAL_SESSION);
    if (!session.ok()) return out;
    for (CK_OBJECT_HANDLE h : session.FindObjects(AttributeTemplate().AddULong(CKA_CLASS, CKO_CERTIFICATE)))
        out.push_back(GetAttribute(session, h, CKA_VALUE).value);
    return out;
}

// Puts 7C 7C between values but not after the last: 01 and 02 give 01 7C 7C 02.
Bytes BridgeToken::Joined(const std::vector<Bytes>& values) {
    Bytes out;
    for (std::size_t i = 0; i < values.size(); ++i) {
        out.insert(out.end(), values[i].begin(), values[i].end());
        if (i + 1 != values.size()) {
            out.push_back(0x7C);
            out.push_back(0x7C);
        }
    }
    return out;
}

// Reverses Joined, scanning left to right, so 01 7C 7C 7C 02 gives 01 and 7C 02. Empty input
// yields one empty element, not an empty vector.
std::vector<Bytes> SplitCertList(const Bytes& list) {
    std::vector<Bytes> out(1);
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (i + 1 < list.size() && list[i] == 0x7C && list[i + 1] == 0x7C) {
            out.emplace_back();
            ++i;
        } else {
            out.back().push_back(list[i]);
        }
    }
    return out;
}

// Returns an empty string when the signature verifies. pkeyutl is not asked to hash, so data must
// be the already prepared input, such as a digest for EC, and an EC signature must be DER encoded.
std::string OpensslVerify(const Bytes& certDer, const Bytes& data, const Bytes& signature) {
    TempDir dir("keydesk-verify");
    TestCerts::WriteFile(dir.File("cert.der"), certDer);
    TestCerts::WriteFile(dir.File("data.bin"), data);
    TestCerts::WriteFile(dir.File("sig.bin"), signature);
    CmdResult pub = RunCommand({"openssl", "x509", "-inform", "DER", "-in", dir.File("cert.der"), "-pubkey",
                                "-noout", "-out", dir.File("pub.pem")});
    if (pub.exitCode != 0) return "openssl x509: " + Describe(pub);
    CmdResult v = RunCommand({"openssl", "pkeyutl", "-verify", "-pubin", "-inkey", dir.File("pub.pem"), "-in",
                              dir.File("data.bin"), "-sigfile", dir.File("sig.bin")});
    if (v.exitCode != 0) return "openssl pkeyutl: " + Describe(v);
    return "";
}

}  // namespace keydesk::test
