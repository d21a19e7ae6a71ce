/*
 * Builds key, certificate and container files for tests by running the openssl command, and checks
 * keys on a token by signing with pkcs11-tool and verifying with openssl. The builders return
 * paths that feed one another: a key goes into a certificate, and both go into a PKCS#12 file.
 * Output names derive from the caller's name inside one temporary folder, so reusing a name with
 * the same builder overwrites the earlier file. Builders throw when a step fails, while the
 * signature checks record gtest failures.
 */
#include "import_testkit.h"

#include <openssl/pem.h>
#include <openssl/pkcs12.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "support/command.h"
#include "support/paths.h"

#include <gtest/gtest.h>

namespace keydesk::test {

ImportFiles::ImportFiles() : dir_("import") {}

// Both statics are set up on the first call, so a later call with another program still returns
// the first path. If the set-up throws, the next call tries again. The folder is declared before
// the path because the initializer uses it.
const std::string& PrivateProgram(const std::string& program) {
    static TempDir dir("keydesk-program");
    static const std::string path = [&] {
        namespace fs = std::filesystem;
        const std::string target = dir.File("keydesk");
        std::error_code ec;
        // A hard link cannot cross file systems, so a copy is the fallback. The copy overwrites
        // the error code, and the last check therefore sees a failure only when both ways failed.
        // A symbolic link would not serve a program that finds its folder from its resolved path.
        fs::create_hard_link(program, target, ec);
        if (ec) fs::copy_file(program, target, ec);
        if (ec) throw std::runtime_error("cannot copy " + program + ": " + ec.message());
        return target;
    }();
    return path;
}

// Arguments go as a vector, so a subject with spaces stays one argument. A non-zero exit throws,
// which keeps a later step from working on a file that was never made.
void ImportFiles::OpenSsl(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"openssl"};
    argv.insert(argv.end(), args.begin(), args.end());
    CmdResult r = RunCommand(argv, std::chrono::seconds(120));
    if (r.exitCode != 0) throw std::runtime_error("openssl failed: " + Describe(r));
}

std::string ImportFiles::Key(const std::string& name, const std::string& kind) {
    std::string out = File(name + ".key.pem");
    // For example, "rsa:1024" splits into "rsa" and "1024". Without a colon, npos + 1 wraps to 0
    // and the parameter becomes the whole string, which openssl then rejects as a size or curve.
    auto colon = kind.find(':');
    std::string algo = kind.substr(0, colon), param = kind.substr(colon + 1);
    if (algo == "rsa") {
        OpenSsl({"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:" + param, "-out", out});
    } else if (algo == "ec") {
        OpenSsl({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:" + param, "-out", out});
    } else if (algo == "dsa") {
        // DSA keys are generated from domain parameters, so these go to a file of their own first.
        std::string params = File(name + ".dsaparam.pem");
        OpenSsl({"genpkey", "-genparam", "-algorithm", "DSA", "-pkeyopt", "dsa_paramgen_bits:" + param,
                 "-out", params});
        OpenSsl({"genpkey", "-paramfile", params, "-out", out});
    } else {
        throw std::runtime_error("unknown key kind " + kind);
    }
    return out;
}

std::string ImportFiles::SelfSigned(const std::string& name, const std::string& key,
                                    const std::string& subject, bool bmp, long serial) {
    std::string out = File(name + ".crt.pem");
    // A config written here replaces the system's openssl.cnf, so the machine's settings do not
    // shape the certificate. The req command wants a distinguished_name section even though the
    // subject comes from -subj, hence the empty [dn]. The inner block closes the stream, so the
    // text is on disk before openssl reads it.
    std::string cnf = File(name + ".cnf");
    {
        std::ofstream c(cnf);
        c << "[req]\ndistinguished_name = dn\nutf8 = yes\n";
        // 0x800 is OpenSSL's mask bit for BMPString; with no other bit set, no other string type
        // can be chosen. The line must come before [dn] to belong to [req].
        if (bmp) c << "string_mask = MASK:0x800\n";
        c << "[dn]\n";
    }
    std::vector<std::string> args{"req", "-new", "-x509", "-key", key, "-config", cnf, "-subj", subject,
                                  "-days", "365", "-sha256", "-out", out};
    // With zero or a negative number openssl picks the serial itself.
    if (serial > 0) {
        args.push_back("-set_serial");
        args.push_back(std::to_string(serial));
    }
    OpenSsl(args);
    return out;
}

// Works in two steps: the subject's key signs a request, then the CA signs a certificate made from
// it. -CAcreateserial lets a CA be used for the first time, when it has no serial file yet.
std::string ImportFiles::Issued(const std::string& name, const std::string& key, const std::string& subject,
                                const std::string& caCert, const std::string& caKey) {
    std::string csr = File(name + ".csr");
    std::string out = File(name + ".crt.pem");
    OpenSsl({"req", "-new", "-key", key, "-subj", subject, "-utf8", "-out", csr});
    OpenSsl({"x509", "-req", "-in", csr, "-CA", caCert, "-CAkey", caKey, "-CAcreateserial", "-days", "365",
             "-sha256", "-out", out});
    return out;
}

// Swaps the last extension, so "user.crt.pem" becomes "user.crt.der" beside it; a second call
// overwrites that file.
std::string ImportFiles::ToDer(const std::string& pemCert) {
    std::string out = pemCert.substr(0, pemCert.rfind('.')) + ".der";
    OpenSsl({"x509", "-in", pemCert, "-outform", "DER", "-out", out});
    return out;
}

// The name serves both as the file name and as the friendly name stored inside. The caller's
// options follow the fixed arguments.
std::string ImportFiles::P12(const std::string& name, const std::string& key, const std::string& cert,
                             const std::string& password, const std::vector<std::string>& options,
                             const std::vector<std::string>& extraCerts) {
    std::string out = File(name + ".p12");
    std::vector<std::string> args{"pkcs12", "-export", "-inkey", key, "-in", cert, "-name", name,
                                  "-passout", "pass:" + password, "-out", out};
    args.insert(args.end(), options.begin(), options.end());
    if (!extraCerts.empty()) {
        std::string chain = File(name + ".chain.pem");
        // The extra certificates are joined into one file for -certfile. They must be PEM, since
        // joined DER files could not be read back as a list.
        Bytes all;
        for (const std::string& c : extraCerts) {
            Bytes b = Read(c);
            all.insert(all.end(), b.begin(), b.end());
        }
        Write(chain, all);
        args.push_back("-certfile");
        args.push_back(chain);
    }
    OpenSsl(args);
    return out;
}

// The encoding is part of the file name, so both forms can exist under one name. Certificates are
// passed in the caller's order, on which the duplicate test in the dialog depends.
std::string ImportFiles::P7(const std::string& name, const std::vector<std::string>& certs, bool der) {
    std::string out = File(name + (der ? ".der.p7b" : ".pem.p7b"));
    std::vector<std::string> args{"crl2pkcs7", "-nocrl", "-out", out, "-outform", der ? "DER" : "PEM"};
    for (const std::string& c : certs) {
        args.push_back("-certfile");
        args.push_back(c);
    }
    OpenSsl(args);
    return out;
}

// Goes from the inside out: bags into a safe, the safe into a list of safes, that list into the
// PKCS#12 structure, and the MAC last because it covers the content.
std::string ImportFiles::CraftP12(const std::string& name, const std::vector<Bag>& bags, const char* password) {
    STACK_OF(PKCS12_SAFEBAG)* safe = sk_PKCS12_SAFEBAG_new_null();
    for (const Bag& b : bags) {
        PKCS12_SAFEBAG* bag = nullptr;
        // A certificate path wins if both paths are filled in. The bag pointer set below belongs
        // to the stack, so it is not freed on its own.
        if (!b.certPath.empty()) {
            X509Ptr x = LoadCert(b.certPath);
            bag = PKCS12_add_cert(&safe, x.get());
        } else {
            BIO* bio = BIO_new_file(b.keyPath.c_str(), "r");
            EVP_PKEY* k = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
            BIO_free(bio);
            if (k == nullptr) throw std::runtime_error("cannot read key " + b.keyPath);
            bag = PKCS12_add_key(&safe, k, 0, PKCS12_DEFAULT_ITER, NID_pbe_WithSHA1And3_Key_TripleDES_CBC,
                                 password);
            EVP_PKEY_free(k);
        }
        if (bag == nullptr) throw std::runtime_error("cannot add a bag");
        // The ID is passed with its length, so it may contain zero bytes; an empty one adds no
        // attribute.
        if (!b.localKeyId.empty() &&
            !PKCS12_add_localkeyid(bag, reinterpret_cast<unsigned char*>(const_cast<char*>(b.localKeyId.data())),
                                   static_cast<int>(b.localKeyId.size())))
            throw std::runtime_error("cannot add a localKeyID");
    }
    STACK_OF(PKCS7)* safes = nullptr;
    // The -1 asks for a plain safe; 0 would select OpenSSL's default encryption. The bags are
    // encoded into the safe here, so their stack can be freed right after.
    if (!PKCS12_add_safe(&safes, safe, -1, 0, nullptr)) throw std::runtime_error("cannot add the safe");
    sk_PKCS12_SAFEBAG_pop_free(safe, PKCS12_SAFEBAG_free);
    PKCS12* p12 = PKCS12_add_safes(safes, 0);
    sk_PKCS7_pop_free(safes, PKCS7_free);
    // A length of -1 makes OpenSSL measure the string, while a null password goes with length 0.
    if (p12 == nullptr || !PKCS12_set_mac(p12, password, password ? -1 : 0, nullptr, 0, 0, nullptr))
        throw std::runtime_error("cannot make the PKCS#12 structure");
    std::string out = File(name + ".p12");
    BIO* bio = BIO_new_file(out.c_str(), "wb");
    int ok = i2d_PKCS12_bio(bio, p12);
    BIO_free(bio);
    PKCS12_free(p12);
    // Checked only after both objects are freed, so a failed write releases them too.
    if (!ok) throw std::runtime_error("cannot write " + out);
    return out;
}

// Tries DER first, then PEM. d2i_X509 moves the pointer it is given, so it gets a separate one and
// the second attempt still starts at the first byte. The caller gets an owned certificate or an
// exception, never null.
X509Ptr ImportFiles::LoadCert(const std::string& path) {
    Bytes b = Read(path);
    const unsigned char* p = b.data();
    X509* c = d2i_X509(nullptr, &p, static_cast<long>(b.size()));
    if (c == nullptr) {
        BIO* bio = BIO_new_mem_buf(b.data(), static_cast<int>(b.size()));
        c = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
        BIO_free(bio);
    }
    if (c == nullptr) throw std::runtime_error("not a certificate: " + path);
    return X509Ptr(c);
}

// A missing file throws, while an empty one gives an empty result.
Bytes ImportFiles::Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void ImportFiles::Write(const std::string& path, const Bytes& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    // A failed open leaves the stream in a failed state as well, so this one check also covers it.
    if (!out) throw std::runtime_error("cannot write " + path);
}

// First looks in the listing for a private key of the expected type and a certificate, then passes
// on to the signature check. An ASSERT here leaves only this function; the caller goes on.
void ExpectToolSignsAndOpensslVerifies(ImportFiles& files, unsigned long slot, const std::string& pin,
                                       const std::string& id, const std::string& certPath, bool ec) {
    CmdResult list = RunPkcs11Tool(SimTokenLibraryPath(), {"--slot", std::to_string(slot), "--login", "--pin", pin, "-O"});
    ASSERT_EQ(list.exitCode, 0) << Describe(list);
    EXPECT_NE(list.out.find(ec ? "Private Key Object; EC" : "Private Key Object; RSA"), std::string::npos) << list.out;
    EXPECT_NE(list.out.find("Certificate Object"), std::string::npos) << list.out;
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    // The unsigned type keeps bytes from 0x80 up positive, so both indexes stay within 0 to 15:
    // 0xAF gives "a" and then "f".
    for (unsigned char c : id) {
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    const std::string pub = files.File("signed.pub");
    // The public key comes from the certificate, so a signature that verifies shows the token's
    // private key belongs to it.
    ImportFiles::OpenSsl({"x509", "-in", certPath, "-pubkey", "-noout", "-out", pub});
    ExpectToolSignatureVerifies(files, SimTokenLibraryPath(), slot, pin, hex, pub, ec);
}

void ExpectToolSignatureVerifies(ImportFiles& files, const std::string& module, unsigned long slot,
                                 const std::string& pin, const std::string& idHex, const std::string& publicKeyPem,
                                 bool ec) {
    const std::string data = files.File("signed.bin"), sig = files.File("signed.sig");
    // Thirty-two bytes is the length of a SHA-256 digest, so the same data can stand as a ready
    // digest for ECDSA and as a plain message for RSA.
    ImportFiles::Write(data, Bytes(32, 0x5a));
    std::vector<std::string> args{"--slot", std::to_string(slot), "--login", "--pin", pin, "--sign", "--id", idHex,
                                  "-i", data, "-o", sig};
    if (ec) {
        // Plain ECDSA output is the two numbers side by side; openssl expects them in a DER
        // sequence, which this format option produces.
        args.insert(args.end(), {"--mechanism", "ECDSA", "--signature-format", "openssl"});
    } else {
        args.insert(args.end(), {"--mechanism", "SHA256-RSA-PKCS"});
    }
    CmdResult sg = RunPkcs11Tool(module, args);
    ASSERT_EQ(sg.exitCode, 0) << Describe(sg);
    // The verifier must hash exactly as the signer did. The ECDSA mechanism signs the data as it
    // is, and pkeyutl verifies without hashing; SHA256-RSA-PKCS hashes first, so dgst does the
    // same.
    CmdResult v = ec ? RunCommand({"openssl", "pkeyutl", "-verify", "-pubin", "-inkey", publicKeyPem, "-in", data,
                                   "-sigfile", sig})
                     : RunCommand({"openssl", "dgst", "-sha256", "-verify", publicKeyPem, "-signature", sig, data});
    EXPECT_EQ(v.exitCode, 0) << Describe(v);
}

}  // namespace keydesk::test
