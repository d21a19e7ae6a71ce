// The enrolment round trip of the README on the demo token, as a user runs
// it: keydesk --keygen and --csr, a local CA signs the request with
// `openssl x509 -req`, keydesk --import brings the certificate back, and
// tokenhost signs with the new key through the bridge service (bus
// activation on a private bus); openssl checks every signature.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>

#include "driver_support.h"
#include "private_bus.h"
#include "support/paths.h"
#include "support/test_certs.h"

using namespace keydesk::test;
using namespace std::chrono_literals;

namespace {

// Takes new keys on one soft token from generation to a checked signature. The fixture supplies
// the token directory, a scratch directory and a private bus, and two helpers run the programs and
// wait for them. The test makes one pass per key type on the same token, so the second pass also
// sees what the first left there. Within a pass the order is fixed: the id printed by key
// generation names the key for the request, the certificate made from the request is imported, and
// the listing afterwards gives the number tokenhost signs with.
class EnrolRoundTrip : public ::testing::Test {
protected:
    void SetUp() override {
        CmdResult demo = dir.Ctl({"demo"});
        ASSERT_EQ(demo.exitCode, 0) << Describe(demo);
        bus = std::make_unique<PrivateBus>(KEYDESK_TEST_SERVICE_DIR);
        ASSERT_TRUE(bus->ok()) << bus->error();
    }
    // Runs even when SetUp failed early, when the pointer may still be null; reset does nothing
    // then. The bus goes while the token and scratch directories still exist.
    void TearDown() override { bus.reset(); }

    // The default input is the PIN line, so a call here can log in without a prompt being
    // answered.
    CmdResult Keydesk(const std::vector<std::string>& args, const std::string& input = "123456\n") {
        std::vector<std::string> argv{KEYDESK_TEST_PROGRAM};
        argv.insert(argv.end(), args.begin(), args.end());
        return RunWithInput(argv, input);
    }
    // Returns void because the ASSERT macros need it. A failure leaves just this helper, so
    // callers wrap the call in ASSERT_NO_FATAL_FAILURE to stop the test as well.
    void OpenSsl(const std::vector<std::string>& args) {
        std::vector<std::string> argv{"openssl"};
        argv.insert(argv.end(), args.begin(), args.end());
        const CmdResult r = RunCommand(argv);
        ASSERT_EQ(r.exitCode, 0) << Describe(r);
    }

    SimTokenDir dir;
    TempDir files{"keydesk-enrol-roundtrip"};
    std::unique_ptr<PrivateBus> bus;
};

TEST_F(EnrolRoundTrip, GenerateRequestSignImportAndSignWithTokenhost) {
    const std::string caKey = files.File("ca.key"), caCert = files.File("ca.pem");
    // A self-signed CA. With -nodes the key has no passphrase, so the later signing runs
    // unattended; its CN comes back in the label expected after the import.
    ASSERT_NO_FATAL_FAILURE(OpenSsl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", caKey, "-subj",
                                     "/CN=Local CA/O=Local CA", "-days", "30", "-out", caCert}));
    struct Case {
        const char* type;
        const char* cn;
    };
    int certificates = 2;  // the demo token's
    for (const Case& c : {Case{"rsa:2048", "Round Trip RSA"}, Case{"ec:p256", "Round Trip EC"}}) {
        SCOPED_TRACE(c.type);
        const CmdResult gen = Keydesk({"--keygen", "--slot", "1", "--type", c.type, "--label", c.cn});
        ASSERT_EQ(gen.exitCode, 0) << Describe(gen);
        // The whole output must be 40 upper-case hex digits and a newline, 20 bytes of id, so the
        // first 40 characters are the id without the line end.
        ASSERT_TRUE(std::regex_match(gen.out, std::regex("[0-9A-F]{40}\n"))) << gen.out;
        const std::string id = gen.out.substr(0, 40);

        const std::string csr = files.File(std::string(c.type).replace(2, 1, "-") + ".csr");
        const CmdResult req = Keydesk({"--csr", "--slot", "1", "--id", id, "--subject",
                                       std::string("/CN=") + c.cn + "/O=Keydesk Users", csr});
        ASSERT_EQ(req.exitCode, 0) << Describe(req);
        const std::string cert = csr + ".cer";
        // The serial file is created in the first pass if it is absent. The certificate is written
        // as PEM.
        ASSERT_NO_FATAL_FAILURE(OpenSsl({"x509", "-req", "-in", csr, "-CA", caCert, "-CAkey", caKey,
                                         "-CAcreateserial", "-days", "30", "-sha256", "-out", cert}));
        // No id is passed here; that the certificate found its key pair is shown by the listing
        // below, where the three objects carry the same id.
        const CmdResult imp = Keydesk({"--import", cert, "--slot", "1"});
        ASSERT_EQ(imp.exitCode, 0) << Describe(imp);
        ++certificates;

        // The certificate joined the new pair's group.
        const CmdResult list = Keydesk({"--list", "--slot", "1", "--login"});
        ASSERT_EQ(list.exitCode, 0) << Describe(list);
        const std::string label = std::string(c.cn) + "'s Local CA ID";
        std::vector<std::string> lines;
        // Cuts the output into lines, dropping text after the last newline. On a line without a
        // URI the search finds a later line's or nothing, and min then takes the line's own end.
        for (std::size_t start = 0, end; (end = list.out.find('\n', start)) != std::string::npos; start = end + 1)
            // Kind, label and id; the object's URI (last column) is left out.
            lines.push_back(list.out.substr(start, std::min(end, list.out.find("\tpkcs11:", start)) - start));
        const auto header = std::find(lines.begin(), lines.end(), label);
        ASSERT_NE(header, lines.end()) << list.out;
        // The header and three lines after it must exist, or the range built next would run past
        // the end.
        ASSERT_GE(lines.end() - header, 4) << list.out;
        // A set, as the order of the three objects does not matter; a repeated line would shrink
        // it and fail the comparison.
        const std::set<std::string> members(header + 1, header + 4);
        EXPECT_EQ(members, (std::set<std::string>{"\tCertificate\t" + label + "\t" + id,
                                                  "\tPrivateKey\t" + std::string(c.cn) + "\t" + id,
                                                  "\tPublicKey\t" + std::string(c.cn) + "\t" + id}))
            << list.out;

        // tokenhost publishes it and signs with its key.
        const CmdResult items = RunCommand({KEYDESK_TEST_TOKENHOST, "list"}, 120s);
        ASSERT_EQ(items.exitCode, 0) << Describe(items);
        // Two items per certificate, itself and its key: 3 certificates give 6 items in the first
        // pass, 4 give 8 in the second.
        EXPECT_NE(items.out.find("token HaldenSmartCardDriver: " + std::to_string(2 * certificates) + " items"),
                  std::string::npos)
            << items.out;
        std::smatch m;
        // The request named CN before O, but the listing is matched with O first. The match points
        // into items.out, which must stay unchanged while m is used.
        ASSERT_TRUE(std::regex_search(items.out, m,
                                      std::regex(std::string("certificate objectID=<([0-9]+)> subject=O = Keydesk Users, CN = ") + c.cn)))
            << items.out;
        // Certificates are numbered from 20 and keys from 16 in the same order, so certificate 22
        // belongs to key 16 + (22 - 20) = 18.
        const int key = 16 + (std::stoi(m[1].str()) - 20);
        const std::string in = files.File("document.txt"), sig = files.File(std::string("document.") + c.type + ".sig");
        TestCerts::WriteFile(in, Bytes(3000, 'r'));
        const CmdResult sign = RunWithInput(
            {KEYDESK_TEST_TOKENHOST, "sign", "--key", std::to_string(key), "--in", in, "--out", sig}, "123456\n");
        ASSERT_EQ(sign.exitCode, 0) << Describe(sign);
        EXPECT_NE(sign.out.find("verified with certificate"), std::string::npos) << sign.out;
        const std::string der = cert + ".der";
        // The verification helper is given the certificate as DER, so the PEM file is converted
        // first. An empty string from it means that the signature verified.
        ASSERT_NO_FATAL_FAILURE(OpenSsl({"x509", "-in", cert, "-outform", "DER", "-out", der}));
        EXPECT_EQ(OpensslDgstVerify(TestCerts::ReadFile(der), TestCerts::ReadFile(in), TestCerts::ReadFile(sig)), "");
    }
}

}  // namespace
