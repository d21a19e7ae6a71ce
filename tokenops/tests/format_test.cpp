// Texts with numbers: the formats come from the language files, so only
// number conversions are filled and anything else is shown as written.
#include <wx/stattext.h>
#include <wx/xrc/xmlres.h>

#include "ChangeUserPinDlg.h"
#include "InitTokenDlg.h"
#include "LoginDlg.h"
#include "TokenOpsCommon.h"
#include "multilang.h"
#include "tokenops_testkit.h"

namespace tokenopstest {
namespace {

TEST(FormatNumbers, FillsNumberConversionsOnly) {
    struct Case {
        const char* format;
        // b is passed only when count is 2; in the one-number cases its value plays no part.
        long a, b;
        int count;
        const char* want;
    };
    // A doubled percent sign collapses to one, a conversion with no number left stays as written
    // (1 and 2 in "%d %d %d" give "1 2 %d"), and surplus numbers are dropped. The literal split
    // before "2" keeps that digit from being read as part of the hex escape.
    const Case cases[] = {
        {"left times is>>%d", 3, 0, 1, "left times is>>3"},
        {"Input new user PIN(%d to %d characters):", 4, 16, 2, "Input new user PIN(4 to 16 characters):"},
        {"100%% sure: %d", 5, 0, 1, "100% sure: 5"},
        {"%s and %n stay, %d fills", 7, 0, 1, "%s and %n stay, 7 fills"},
        {"%d %d %d", 1, 2, 2, "1 2 %d"},
        {"%ld and %i", 8, 9, 2, "8 and 9"},
        {"\xE5\x89\xA9\xE4\xBD\x99\xEF\xBC\x9A%d", 2, 0, 1, "\xE5\x89\xA9\xE4\xBD\x99\xEF\xBC\x9A" "2"},
        {"ends with %", 1, 0, 1, "ends with %"},
        {"no number", 1, 2, 2, "no number"},
    };
    for (const Case& c : cases) {
        const wxString format = wxString::FromUTF8(c.format);
        // count selects the call with one number or with two.
        const wxString got = c.count == 1 ? tokenops::FormatNumbers(format, c.a)
                                          : tokenops::FormatNumbers(format, c.a, c.b);
        EXPECT_EQ(got, wxString::FromUTF8(c.want)) << c.format;
    }
}

class TranslatedTextsTest : public TokenOpsTest {
protected:
    // The loaded texts outlive a single test, so without this step a translation would leak into
    // the tests that follow.
    void TearDown() override {
        talvo::ml_load("/nonexistent/keydesk_0.lng");  // back to the built-in texts
        TokenOpsTest::TearDown();
    }
};

// About refusals: one wrong user PIN under a hostile translation.
TEST_F(TranslatedTextsTest, TranslatedFormatsAreFilledSafely) {
    // Entry 805 is the wrong-PIN text. Passed to a printf-style function, its %s and %n would
    // consume arguments that do not exist. The load comes before the dialog is built because the
    // prompt is checked straight after construction.
    ASSERT_TRUE(talvo::ml_loadData(
        "[settings]\nCodePage=1033\nLanguage=Test\n[strings]\n"
        "805=%s%s%n tries: %d\n"
        "wxID_CHUP_NEW_STATIC=\xE4\xBB\x8E %d \xE5\x88\xB0 %d\n"));
    wxChangeUserPinDlg change(kSlot, frame_);
    auto* prompt = dynamic_cast<wxStaticText*>(change.FindWindow(XRCID("wxID_CHUP_NEW_STATIC")));
    ASSERT_NE(prompt, nullptr);
    // The two conversions are filled with the PIN limits of the token, 4 and 8.
    EXPECT_EQ(prompt->GetLabel(), wxString::FromUTF8("\xE4\xBB\x8E 4 \xE5\x88\xB0 8"));

    wxLoginDlg dlg(kSlot, frame_);
    int tries = -1;
    RunModal(dlg, [&] {
        Type(&dlg, "ID_TEXTCTRL_USERPIN", "9999");
        ASSERT_TRUE(Click(&dlg, wxID_OK));
        // Read right after the refusal, so the expected text carries the token's own count.
        tries = TriesLeft(true);
    });
    ASSERT_EQ(DialogHook::Get().messages.size(), 1u);
    // The doubled percent signs yield a literal %s%s%n; with 5 tries left the whole text is
    // "%s%s%n tries: 5".
    EXPECT_EQ(DialogHook::Get().messages[0].message, wxString::Format("%%s%%s%%n tries: %d", tries));
}

// Forms are laid out for the English texts; a longer translation must not be cut.
TEST_F(TranslatedTextsTest, LongTranslatedPromptsFitTheirDialogs) {
    ASSERT_TRUE(talvo::ml_loadData(
        "[settings]\nCodePage=3082\nLanguage=Test\n[strings]\n"
        "wxID_CHUP_NEW_STATIC=Introduzca el nuevo PIN de usuario, que debe tener de %d a %d "
        "caracteres, y conf\xC3\xADrmelo:\n"
        "wxID_INIT_NEW_UP_STATIC=Introduzca el nuevo PIN de usuario, que debe tener de %d a %d "
        "caracteres, y conf\xC3\xADrmelo:\n"));
    wxChangeUserPinDlg change(kSlot, frame_);
    wxInitTokenDlg init(kSlot, frame_);
    const struct {
        wxDialog* dialog;
        const char* prompt;
    } cases[] = {{&change, "wxID_CHUP_NEW_STATIC"}, {&init, "wxID_INIT_NEW_UP_STATIC"}};
    for (const auto& c : cases) {
        auto* prompt = dynamic_cast<wxStaticText*>(c.dialog->FindWindow(XRCID(c.prompt)));
        ASSERT_NE(prompt, nullptr) << c.prompt;
        // Makes sure the long translation is really on screen; the shorter English prompt could
        // pass the size checks without proving anything.
        ASSERT_TRUE(prompt->GetLabel().StartsWith("Introduzca")) << c.prompt;
        // A control narrower than its best size would clip its own text. The next check covers the
        // other way to be cut, running past the right edge of the dialog.
        EXPECT_GE(prompt->GetSize().x, prompt->GetBestSize().x) << c.prompt;
        EXPECT_LE(prompt->GetRect().GetRight(), c.dialog->GetClientSize().x) << c.prompt;
    }
}

}  // namespace
}  // namespace tokenopstest
