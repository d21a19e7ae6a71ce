/*
 * Prepares and inspects soft tokens through simtokenctl and pkcs11-tool, so that the tests can
 * compare keydesk with tools that share none of its state. Certificates are made as files first,
 * then imported, and afterwards deleted, read back or listed by slot and hex ID. A tool that exits
 * with an error is reported with its full result.
 */
#include "objects_testkit.h"

#include <gtest/gtest.h>

#include "support/paths.h"

namespace keydesk::objtest {

CertFiles MakeCert(test::ImportFiles& files, const std::string& name, const std::string& keyKind,
                   const std::string& subject, bool bmp) {
    CertFiles out;
    out.key = files.Key(name, keyKind);
    out.cert = files.SelfSigned(name, out.key, subject, bmp);
    out.certDer = files.ToDer(out.cert);
    return out;
}

void Import(unsigned long slot, const std::string& cert, const std::string& key, const std::string& label,
            const std::string& idHex) {
    std::vector<std::string> args{"import", std::to_string(slot), "--pin", kPin, "--cert", cert};
    // Without a key the option is left out altogether, so the token gets the certificate alone.
    if (!key.empty()) {
        args.push_back("--key");
        args.push_back(key);
    }
    args.insert(args.end(), {"--label", label, "--id", idHex});
    const test::CmdResult r = test::RunSimTokenCtl(args);
    ASSERT_EQ(r.exitCode, 0) << test::Describe(r);
}

test::CmdResult Pkcs11Tool(const std::vector<std::string>& args) {
    return test::RunPkcs11Tool(test::SimTokenLibraryPath(), args);
}

void ToolDelete(unsigned long slot, const std::string& type, const std::string& idHex) {
    const test::CmdResult r = Pkcs11Tool({"--slot", std::to_string(slot), "--login", "--pin", kPin,
                                          "--delete-object", "--type", type, "--id", idHex});
    ASSERT_EQ(r.exitCode, 0) << test::Describe(r);
}

test::Bytes ToolReadCert(unsigned long slot, const std::string& idHex, const std::string& dir) {
    const std::string out = dir + "/tool-read-" + idHex + ".der";
    const test::CmdResult r = Pkcs11Tool({"--slot", std::to_string(slot), "--read-object", "--type", "cert",
                                          "--id", idHex, "--output-file", out});
    EXPECT_EQ(r.exitCode, 0) << test::Describe(r);
    // EXPECT and an early return stand here because ASSERT works only in functions that return
    // void.
    if (r.exitCode != 0) return {};
    return test::ImportFiles::Read(out);
}

std::vector<std::string> StatusLines(unsigned long slot) {
    const test::CmdResult r = test::RunSimTokenCtl({"status"});
    std::vector<std::string> lines;
    std::size_t start = 0;
    const std::string slotText = std::to_string(slot);
    while (start < r.out.size()) {
        std::size_t end = r.out.find('\n', start);
        if (end == std::string::npos) end = r.out.size();
        const std::string line = r.out.substr(start, end - start);
        // The space after the number keeps slot 1 from matching a line that begins "object 10 ".
        if (line.rfind("object " + slotText + " ", 0) == 0) lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

}  // namespace keydesk::objtest
