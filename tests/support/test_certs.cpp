/*
 * Builds test keys and certificates by running the openssl command once per output file, all in
 * the temporary directory the object owns. Making an RSA or EC key writes just the PEM private
 * key; one shared last step derives the other four files from it, so both kinds end with the same
 * set. A PKCS#12 file is packed from the PEM files of such a result. A command that exits non-zero
 * throws, which stops the sequence with the earlier files still in place.
 */
#include "support/test_certs.h"

#include <fstream>
#include <iterator>
#include <stdexcept>

#include "support/command.h"

namespace keydesk::test {

namespace {

void Run(const std::vector<std::string>& argv) {
    CmdResult r = RunCommand(argv, std::chrono::seconds(60));
    if (r.exitCode != 0) throw std::runtime_error("openssl failed: " + Describe(r));
}

}  // namespace

TestCerts::TestCerts() : dir_("testcerts") {}

KeyFiles TestCerts::MakeRsa(const std::string& name, const std::string& commonName, int bits) {
    Run({"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:" + std::to_string(bits),
         "-out", dir_.File(name + ".key.pem")});
    return Finish(name, commonName);
}

KeyFiles TestCerts::MakeEc(const std::string& name, const std::string& commonName) {
    Run({"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out",
         dir_.File(name + ".key.pem")});
    return Finish(name, commonName);
}

KeyFiles TestCerts::Finish(const std::string& name, const std::string& commonName) {
    KeyFiles f;
    // This must be the same path the key was generated under, since the commands below read the
    // key from it.
    f.keyPem = dir_.File(name + ".key.pem");
    f.keyDer = dir_.File(name + ".key.der");
    f.pubPem = dir_.File(name + ".pub.pem");
    f.certPem = dir_.File(name + ".crt.pem");
    f.certDer = dir_.File(name + ".crt.der");
    Run({"openssl", "pkey", "-in", f.keyPem, "-outform", "DER", "-out", f.keyDer});
    Run({"openssl", "pkey", "-in", f.keyPem, "-pubout", "-out", f.pubPem});
    // With -x509, req writes a self-signed certificate instead of a request, and -subj keeps it
    // from prompting for a name.
    Run({"openssl", "req", "-new", "-x509", "-key", f.keyPem, "-subj", "/CN=" + commonName, "-days",
         "365", "-sha256", "-out", f.certPem});
    Run({"openssl", "x509", "-in", f.certPem, "-outform", "DER", "-out", f.certDer});
    return f;
}

std::string TestCerts::MakeP12(const KeyFiles& files, const std::string& name,
                               const std::string& password, bool legacy) {
    std::string out = dir_.File(name + ".p12");
    std::vector<std::string> argv{"openssl", "pkcs12", "-export", "-inkey", files.keyPem, "-in",
                                  files.certPem, "-name", name, "-passout", "pass:" + password,
                                  "-out", out};
    // The command must be able to load openssl's legacy provider for this, otherwise Run throws.
    if (legacy) argv.push_back("-legacy");
    Run(argv);
    return out;
}

Bytes TestCerts::ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void TestCerts::WriteFile(const std::string& path, const Bytes& data) {
    // Opening already truncates, so empty data leaves an empty file.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
}

}  // namespace keydesk::test
