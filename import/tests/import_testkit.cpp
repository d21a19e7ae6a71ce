#include "import_testkit.h"

#include <openssl/pem.h>

#include <fstream>
#include <iterator>
#include <stdexcept>

#include "support/command.h"

namespace keydesk::test {

ImportFiles::ImportFiles() : dir_("import") {}

void ImportFiles::OpenSsl(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"openssl"};
    argv.insert(argv.end(), args.begin(), args.end());
    CmdResult r = RunCommand(argv, std::chrono::seconds(120));
    if (r.exitCode != 0) throw std::runtime_error("openssl failed: " + Describe(r));
}

std::string ImportFiles::Key(const std::string& name, const std::string& kind) {
    std::string out = File(name + ".key.pem");
    auto colon = kind.find(':');
    std::string algo = kind.substr(0, colon), param = kind.substr(colon + 1);
    if (algo == "rsa") {
        OpenSsl({"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:" + param, "-out", out});
    } else if (algo == "ec") {
        OpenSsl({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:" + param, "-out", out});
    } else if (algo == "dsa") {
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
    std::string cnf = File(name + ".cnf");
    {
        std::ofstream c(cnf);
        c << "[req]\ndistinguished_name = dn\nutf8 = yes\n";
        if (bmp) c << "string_mask = MASK:0x800\n";
        c << "[dn]\n";
    }
    std::vector<std::string> args{"req", "-new", "-x509", "-key", key, "-config", cnf, "-subj", subject,
                                  "-days", "365", "-sha256", "-out", out};
    if (serial > 0) {
        args.push_back("-set_serial");
        args.push_back(std::to_string(serial));
    }
    OpenSsl(args);
    return out;
}

std::string ImportFiles::Issued(const std::string& name, const std::string& key, const std::string& subject,
                                const std::string& caCert, const std::string& caKey) {
    std::string csr = File(name + ".csr");
    std::string out = File(name + ".crt.pem");
    OpenSsl({"req", "-new", "-key", key, "-subj", subject, "-utf8", "-out", csr});
    OpenSsl({"x509", "-req", "-in", csr, "-CA", caCert, "-CAkey", caKey, "-CAcreateserial", "-days", "365",
             "-sha256", "-out", out});
    return out;
}

std::string ImportFiles::ToDer(const std::string& pemCert) {
    std::string out = pemCert.substr(0, pemCert.rfind('.')) + ".der";
    OpenSsl({"x509", "-in", pemCert, "-outform", "DER", "-out", out});
    return out;
}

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

Bytes ImportFiles::Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void ImportFiles::Write(const std::string& path, const Bytes& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
}

}  // namespace keydesk::test
