// The import dialog under Xvfb on the soft token: extension rules, the
// password row, the result messages and how the dialog ends.
#include <gtest/gtest.h>

#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/xrc/xmlres.h>

#include "ImportCertDlg.h"
#include "import_testkit.h"
#include "tokenops_testkit.h"

using namespace tokenopstest;
using keydesk::test::ImportFiles;

namespace {

// Each test starts with a user login on the token, an RSA key and a matching self-signed
// certificate on disk. The tests construct wxImportCertDlg themselves and drive it inside the
// callback given to RunModal, then compare the end code, the messages kept by DialogHook and the
// number of objects on the token.
class ImportDlgTest : public TokenOpsTest {
protected:
    void SetUp() override {
        TokenOpsTest::SetUp();
        // A fatal failure or skip in the base SetUp only returns from that function, so it has to
        // be tested here before the slot is used.
        if (HasFatalFailure() || IsSkipped()) return;
        ASSERT_EQ(Slot()->LoginUser(reinterpret_cast<const unsigned char*>(kUserPin), 4), CKR_OK);
        files_ = std::make_unique<ImportFiles>();
        key_ = files_->Key("rsa", "rsa:1024");
        cert_ = files_->SelfSigned("user", key_, "/CN=Dialog User/O=Dialog Org");
    }
    void TearDown() override {
        // Also runs when SetUp returned early; resetting an empty pointer does nothing.
        files_.reset();
        TokenOpsTest::TearDown();
    }
    // Gives the message texts in the order DialogHook holds them. Tests compare the whole vector,
    // so an extra, missing or repeated message fails them. The hook is shared, so a test that runs
    // several dialogs must Reset it between them.
    std::vector<wxString> Messages() const {
        std::vector<wxString> out;
        for (const Shown& s : DialogHook::Get().messages) out.push_back(s.message);
        return out;
    }
    // The empty search template matches every object the session may see. At most 64 handles are
    // fetched, so a fuller token would still give 64. When no session or search can be had the
    // result is -1, which cannot be mistaken for an empty token.
    int CountObjects() const {
        CK_SESSION_HANDLE s = 0;
        if (Slot()->GetSessionHandle(&s) != CKR_OK) return -1;
        CK_ULONG n = 0;
        CK_OBJECT_HANDLE h[64];
        if (p11Func->C_FindObjectsInit(s, nullptr, 0) != CKR_OK) return -1;
        p11Func->C_FindObjects(s, h, 64, &n);
        // PKCS#11 allows one active search per session; without this call the next
        // C_FindObjectsInit on it would be refused.
        p11Func->C_FindObjectsFinal(s);
        return static_cast<int>(n);
    }
    // True needs both the label and the text field visible, and a label that cannot be found
    // counts as hidden.
    bool PasswordShown(wxDialog& dlg) const {
        wxWindow* label = dlg.FindWindow(XRCID("wxID_STATIC_PASSWORD"));
        return Text(&dlg, "ID_TEXTCTRL_PASSWORD")->IsShown() && label != nullptr && label->IsShown();
    }

    std::unique_ptr<ImportFiles> files_;
    std::string key_, cert_;
};

TEST_F(ImportDlgTest, StartsWithOkAndPathDisabled) {
    // The third argument lists the certificates taken to be on the token already; here there are
    // none.
    wxImportCertDlg dlg(kSlot, frame_, {});
    EXPECT_EQ(dlg.GetTitle(), "Import Certificate");
    EXPECT_FALSE(OkEnabled(&dlg));
    EXPECT_FALSE(Text(&dlg, "ID_TEXTCTRL_PATH")->IsEnabled());
}

TEST_F(ImportDlgTest, PasswordRowFollowsTheExtensionAndUpperCaseIsRefused) {
    wxImportCertDlg dlg(kSlot, frame_, {});
    const int result = RunModal(dlg, [&] {
        // Nothing is written at the three lower-case paths, so the password row and the OK button
        // can follow only from the name.
        dlg._SetChosenPath(wxString::FromUTF8(files_->File("a.cer")));
        EXPECT_FALSE(PasswordShown(dlg));
        EXPECT_TRUE(OkEnabled(&dlg));
        dlg._SetChosenPath(wxString::FromUTF8(files_->File("a.pfx")));
        EXPECT_TRUE(PasswordShown(dlg));
        dlg._SetChosenPath(wxString::FromUTF8(files_->File("a.p7b")));
        EXPECT_FALSE(PasswordShown(dlg));
        EXPECT_TRUE(DialogHook::Get().messages.empty());
        // ".CER" is not ".cer": refused when chosen and again on OK.
        dlg._SetChosenPath(wxString::FromUTF8(cert_.substr(0, cert_.rfind('.')) + ".CER"));
        // The path just set ends in "user.crt.CER", as only the part after the last dot of
        // "user.crt.pem" was replaced. OK stays enabled after the refusal, so the click is
        // possible and brings the second of the two expected messages.
        EXPECT_TRUE(OkEnabled(&dlg));
        EXPECT_TRUE(Click(&dlg, wxID_OK));
    });
    EXPECT_EQ(result, kLeftOpen);
    EXPECT_EQ(Messages(), (std::vector<wxString>{"Not supported certificate!", "Not supported certificate!"}));
    EXPECT_EQ(CountObjects(), 0);
}

TEST_F(ImportDlgTest, WrongPasswordClearsTheFieldAndStaysOpen) {
    const std::string p12 = files_->P12("user", key_, cert_, "right");
    wxImportCertDlg dlg(kSlot, frame_, {});
    const int result = RunModal(dlg, [&] {
        dlg._SetChosenPath(wxString::FromUTF8(p12));
        Type(&dlg, "ID_TEXTCTRL_PASSWORD", "wrong");
        EXPECT_TRUE(Click(&dlg, wxID_OK));
        // The dialog stays up for another try, and that try has to start from an empty field.
        EXPECT_TRUE(FieldHolds(&dlg, "ID_TEXTCTRL_PASSWORD", ""));
    });
    EXPECT_EQ(result, kLeftOpen);
    EXPECT_EQ(Messages(), (std::vector<wxString>{"Wrong password!"}));
    EXPECT_EQ(CountObjects(), 0);
}

TEST_F(ImportDlgTest, SuccessEndsWithOne) {
    const std::string p12 = files_->P12("user", key_, cert_, "right");
    wxImportCertDlg dlg(kSlot, frame_, {});
    const int result = RunModal(dlg, [&] {
        dlg._SetChosenPath(wxString::FromUTF8(p12));
        Type(&dlg, "ID_TEXTCTRL_PASSWORD", "right");
        EXPECT_TRUE(Click(&dlg, wxID_OK));
    });
    EXPECT_EQ(result, 1);
    EXPECT_TRUE(Messages().empty());
    // The file carries one private key and one certificate, yet three objects are expected on the
    // token. The fixed number relies on the token starting empty, as the zero counts in the other
    // tests do.
    EXPECT_EQ(CountObjects(), 3);
}

// The kind selects which file a round builds and which certificate is listed as present; the
// result is the end code expected from RunModal.
struct DuplicateCase {
    const char* name;
    const char* kind;  // cer, p7b, rsa, ec
    int result;
};

TEST_F(ImportDlgTest, DuplicatesShow5033Only) {
    const std::string ecKey = files_->Key("ec", "ec:P-256");
    const std::string ecCert = files_->SelfSigned("ec", ecKey, "/CN=Dialog EC");
    const DuplicateCase cases[] = {
        {"certificate file", "cer", kLeftOpen},
        {"PKCS#7 whose last certificate is there", "p7b", kLeftOpen},
        {"RSA PKCS#12", "rsa", kLeftOpen},
        {"EC PKCS#12: taken as done", "ec", 1},
    };
    for (const DuplicateCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this each round would also see the messages of the rounds before it.
        DialogHook::Get().Reset();
        const std::string kind = c.kind;
        std::string path;
        // The certificate is only put on the list handed to the dialog, not written to the token,
        // so the duplicate has to be found through that list. Entries are DER.
        CertValueList onToken{ImportFiles::Read(files_->ToDer(kind == "ec" ? ecCert : cert_))};
        if (kind == "cer") {
            path = files_->File("dup.crt");
            // The file holds PEM text while the list holds DER, so a match needs the certificate
            // decoded first.
            ImportFiles::Write(path, ImportFiles::Read(cert_));
        }
        // The order matters: the EC certificate is not on the list and gets written, then the last
        // one is met as a duplicate.
        if (kind == "p7b") path = files_->P7("dup", {ecCert, cert_}, false);
        if (kind == "rsa") path = files_->P12("dup", key_, cert_, "pw");
        if (kind == "ec") path = files_->P12("dupec", ecKey, ecCert, "pw");
        // Taken anew each round because the PKCS#7 round leaves an object behind. From an empty
        // token the counts go 0 to 0, 0 to 1, 1 to 1 and 1 to 1.
        const int before = CountObjects();
        wxImportCertDlg dlg(kSlot, frame_, onToken);
        const int result = RunModal(dlg, [&] {
            dlg._SetChosenPath(wxString::FromUTF8(path));
            Type(&dlg, "ID_TEXTCTRL_PASSWORD", "pw");
            EXPECT_TRUE(Click(&dlg, wxID_OK));
        });
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(Messages(), (std::vector<wxString>{"The certificate already exists, cannot import!"}));
        // Only the PKCS#7 file's first certificate is written.
        EXPECT_EQ(CountObjects() - before, kind == "p7b" ? 1 : 0);
    }
}

// After an import that ended on a duplicate, the next import's failure is
// shown as any other: nothing of the last import carries over.
TEST_F(ImportDlgTest, FailureAfterADuplicateIsShown) {
    const std::string ecKey = files_->Key("ec", "ec:P-256");
    const std::string ecCert = files_->SelfSigned("ec", ecKey, "/CN=Dialog EC");
    const std::string ecP12 = files_->P12("dupec", ecKey, ecCert, "pw");
    const std::string rsaP12 = files_->P12("user", key_, cert_, "right");
    {
        wxImportCertDlg dlg(kSlot, frame_, {ImportFiles::Read(files_->ToDer(ecCert))});
        const int result = RunModal(dlg, [&] {
            dlg._SetChosenPath(wxString::FromUTF8(ecP12));
            Type(&dlg, "ID_TEXTCTRL_PASSWORD", "pw");
            EXPECT_TRUE(Click(&dlg, wxID_OK));
        });
        // The cases below prove something only if this import really ended by way of the
        // duplicate, so the test stops here otherwise.
        ASSERT_EQ(result, 1);
    }
    struct Case {
        const char* name;
        std::string path;
        const char* message;
    } cases[] = {
        {"wrong password", rsaP12, "Wrong password!"},
        {"file gone", files_->File("gone.p12"), "File not found!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DialogHook::Get().Reset();
        wxImportCertDlg dlg(kSlot, frame_, {});
        const int result = RunModal(dlg, [&] {
            dlg._SetChosenPath(wxString::FromUTF8(c.path));
            // Both cases type the same text. It matters only for the first, whose file was made
            // with the password "right".
            Type(&dlg, "ID_TEXTCTRL_PASSWORD", "wrong");
            EXPECT_TRUE(Click(&dlg, wxID_OK));
            if (std::string(c.name) == "wrong password") {
                EXPECT_TRUE(FieldHolds(&dlg, "ID_TEXTCTRL_PASSWORD", ""));
            }
        });
        EXPECT_EQ(result, kLeftOpen);
        EXPECT_EQ(Messages(), (std::vector<wxString>{c.message}));
    }
    // Covers all three dialogs: neither the duplicate nor the two failures may leave an object.
    EXPECT_EQ(CountObjects(), 0);
}

// The logout comes first because it needs the token present. The login is not restored before the
// removal, so the second block also shows that a removed token is reported ahead of a missing
// login. Both endings give 0, unlike a refused file, which leaves the dialog open.
TEST_F(ImportDlgTest, TokenPulledOrLoginGone) {
    const std::string der = files_->File("pulled.cer");
    ImportFiles::Write(der, ImportFiles::Read(files_->ToDer(cert_)));
    {
        ASSERT_EQ(Slot()->LogoutUser(), CKR_OK);
        wxImportCertDlg dlg(kSlot, frame_, {});
        const int result = RunModal(dlg, [&] {
            dlg._SetChosenPath(wxString::FromUTF8(der));
            EXPECT_TRUE(Click(&dlg, wxID_OK));
        });
        EXPECT_EQ(result, 0);
        EXPECT_EQ(Messages(), (std::vector<wxString>{"Logon is timeout!"}));
    }
    DialogHook::Get().Reset();
    {
        CtlOk({"remove", "1"});
        wxImportCertDlg dlg(kSlot, frame_, {});
        const int result = RunModal(dlg, [&] {
            dlg._SetChosenPath(wxString::FromUTF8(der));
            EXPECT_TRUE(Click(&dlg, wxID_OK));
        });
        EXPECT_EQ(result, 0);
        EXPECT_EQ(Messages(), (std::vector<wxString>{"Token is removed!"}));
    }
}

// The password is right, so the size alone causes the refusal: 3072 bits lies above the upper
// limit of 2048. The fixture's 1024-bit key sits on the lower limit and is imported in
// SuccessEndsWithOne. The certificate must not be written without its key either, hence the zero
// count.
TEST_F(ImportDlgTest, RsaKeyOutsideTheTokensSizes) {
    const std::string big = files_->Key("big", "rsa:3072");
    const std::string bigCert = files_->SelfSigned("big", big, "/CN=Big");
    const std::string p12 = files_->P12("big", big, bigCert, "pw");
    wxImportCertDlg dlg(kSlot, frame_, {});
    const int result = RunModal(dlg, [&] {
        dlg._SetChosenPath(wxString::FromUTF8(p12));
        Type(&dlg, "ID_TEXTCTRL_PASSWORD", "pw");
        EXPECT_TRUE(Click(&dlg, wxID_OK));
    });
    EXPECT_EQ(result, kLeftOpen);
    EXPECT_EQ(Messages(), (std::vector<wxString>{"Only support 1024-2048 bit RSA key pair!"}));
    EXPECT_EQ(CountObjects(), 0);
}

}  // namespace
