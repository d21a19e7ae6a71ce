// The GUI face of the language tables on real windows: a dialog loaded from
// an XRC form, relabelled by window name; the wxString lookups.
// Needs a display (the test suite runs under Xvfb).
#include "wxmultilang.h"

#include <gtest/gtest.h>

#include <wx/app.h>
#include <wx/button.h>
#include <wx/combobox.h>
#include <wx/dialog.h>
#include <wx/init.h>
#include <wx/filesys.h>
#include <wx/fs_mem.h>
#include <wx/panel.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/xrc/xmlres.h>

#include <cstring>
#include <string>

#include "multilang.h"

namespace {

// A form shaped like the program's: direct children, a panel and a static
// box holding children of their own, controls without labels.
const char kForm[] = R"(<?xml version="1.0" encoding="ISO-8859-1"?>
<resource xmlns="http://www.wxwidgets.org/wxxrc" version="2.3.0.1">
  <object class="wxDialog" name="ID_DIALOG_TEST">
    <style>wxCAPTION|wxSYSTEM_MENU|wxCLOSE_BOX</style>
    <title>Form Title</title>
    <object class="wxBoxSizer">
      <orient>wxVERTICAL</orient>
      <object class="sizeritem">
        <object class="wxStaticText" name="wxID_TEST_STATIC"><label>Form label</label></object>
      </object>
      <object class="sizeritem">
        <object class="wxStaticText" name="wxID_TEST_KEEP"><label>Kept label</label></object>
      </object>
      <object class="sizeritem">
        <object class="wxStaticText" name="wxID_TEST_EMPTYENTRY"><label>Own label</label></object>
      </object>
      <object class="sizeritem">
        <object class="wxTextCtrl" name="ID_TEXTCTRL_TEST"><size>300,-1</size></object>
      </object>
      <object class="sizeritem">
        <object class="wxComboBox" name="ID_COMBOBOX_TEST"><style>wxCB_DROPDOWN</style></object>
      </object>
      <object class="sizeritem">
        <object class="wxPanel" name="ID_PANEL_TEST">
          <object class="wxBoxSizer">
            <orient>wxVERTICAL</orient>
            <object class="sizeritem">
              <object class="wxStaticText" name="wxID_INNER_STATIC"><label>Inner label</label></object>
            </object>
          </object>
        </object>
      </object>
      <object class="sizeritem">
        <object class="wxStaticBoxSizer" name="ID_BOX_TEST">
          <orient>wxVERTICAL</orient>
          <label>Box label</label>
          <object class="sizeritem">
            <object class="wxStaticText" name="wxID_BOXED_STATIC"><label>Boxed label</label></object>
          </object>
        </object>
      </object>
      <object class="sizeritem">
        <object class="wxButton" name="wxID_OK"><label>OK</label></object>
      </object>
    </object>
  </object>
</resource>
)";

const char kTable[] =
    "[settings]\nCodePage=2052\nLanguage=简体中文\n[strings]\n"
    "133=Corvane Keydesk(用户)\n"
    "134=\n"
    "10140=Title from number\n"
    "ID_DIALOG_TEST=对话框标题\n"
    "wxID_TEST_STATIC=静态文本\n"
    "wxID_TEST_EMPTYENTRY=\n"
    "ID_TEXTCTRL_TEST=must not appear\n"
    "ID_COMBOBOX_TEST=must not appear\n"
    "ID_PANEL_TEST=must not appear\n"
    "wxID_INNER_STATIC=内部\n"
    "wxID_BOXED_STATIC=框内\n"
    "wxID_OK=确定\n"
    "wxID_CHUP_NEW_STATIC=输入新的用户 PIN(%d 到 %d 个字符):\n";

wxString U8(const char* s) { return wxString::FromUTF8(s); }

class FormTest : public ::testing::Test {
protected:
    void SetUp() override {
        static bool loaded = false;
        if (!loaded) {
            // The form goes through the in-memory file system, as the
            // program's embedded forms do.
            wxFileSystem::AddHandler(new wxMemoryFSHandler);
            wxMemoryFSHandler::AddFileWithMimeType("multilang_test.xrc", kForm, std::strlen(kForm), "text/xml");
            ASSERT_TRUE(wxXmlResource::Get()->Load("memory:multilang_test.xrc"));
            loaded = true;
        }
        dialog_ = new wxDialog;
        ASSERT_TRUE(wxXmlResource::Get()->LoadDialog(dialog_, nullptr, "ID_DIALOG_TEST"));
    }
    void TearDown() override {
        if (dialog_) dialog_->Destroy();
    }

    wxWindow* Find(const char* name) { return dialog_->FindWindow(wxString(name)); }
    wxString LabelOf(const char* name) {
        wxWindow* w = Find(name);
        return w ? w->GetLabel() : wxString("<missing>");
    }

    wxDialog* dialog_ = nullptr;
};

// Without a table nothing changes and the lookups give their defaults.
// Runs first (name order is declaration order) while no table is loaded.
TEST_F(FormTest, A_WithoutTableNothingChanges) {
    ASSERT_FALSE(talvo::ml_getInstance()->IsLoaded());
    EXPECT_EQ(__(133, "Corvane Keydesk(User)"), "Corvane Keydesk(User)");
    EXPECT_EQ(___("wxID_OK", "OK"), "OK");
    wx_ml_loadDlgStr(dialog_);
    EXPECT_EQ(dialog_->GetTitle(), "Form Title");
    EXPECT_EQ(LabelOf("wxID_TEST_STATIC"), "Form label");
    EXPECT_EQ(LabelOf("wxID_OK"), "OK");
    EXPECT_EQ(LabelOf("wxID_INNER_STATIC"), "Inner label");
}

TEST_F(FormTest, B_RelabelsTheDialogAndItsDirectChildrenOnly) {
    ASSERT_TRUE(talvo::ml_loadData(kTable));
    // The title set in code before the call is replaced by the form's entry.
    dialog_->SetTitle(__(10140, "Token Login"));
    EXPECT_EQ(dialog_->GetTitle(), "Title from number");
    wx_ml_loadDlgStr(dialog_);

    EXPECT_EQ(dialog_->GetTitle(), U8("对话框标题"));
    EXPECT_EQ(LabelOf("wxID_TEST_STATIC"), U8("静态文本"));
    EXPECT_EQ(LabelOf("wxID_OK"), U8("确定"));
    EXPECT_EQ(LabelOf("wxID_TEST_KEEP"), "Kept label");          // no entry
    EXPECT_EQ(LabelOf("wxID_TEST_EMPTYENTRY"), "Own label");     // empty entry
    EXPECT_EQ(LabelOf("ID_TEXTCTRL_TEST"), "");                  // empty label: not looked up
    EXPECT_EQ(LabelOf("ID_COMBOBOX_TEST"), "");
    EXPECT_EQ(LabelOf("ID_PANEL_TEST"), "");

    // Grandchildren keep their form labels.
    wxWindow* inner = Find("wxID_INNER_STATIC");
    ASSERT_NE(inner, nullptr);
    ASSERT_NE(inner->GetParent(), dialog_);
    EXPECT_EQ(inner->GetLabel(), "Inner label");
    wxWindow* boxed = Find("wxID_BOXED_STATIC");
    ASSERT_NE(boxed, nullptr);
    ASSERT_NE(boxed->GetParent(), dialog_);
    EXPECT_EQ(boxed->GetLabel(), "Boxed label");

    // A container passed on its own relabels its children.
    wx_ml_loadDlgStr(Find("ID_PANEL_TEST"));
    EXPECT_EQ(LabelOf("wxID_INNER_STATIC"), U8("内部"));
    EXPECT_EQ(LabelOf("ID_PANEL_TEST"), "");
}

TEST_F(FormTest, C_LookupsDecodeUtf8) {
    ASSERT_TRUE(talvo::ml_loadData(kTable));
    EXPECT_EQ(__(133, "Corvane Keydesk(User)"), U8("Corvane Keydesk(用户)"));
    EXPECT_EQ(__(134, "default"), "");  // an empty entry under a number is empty
    EXPECT_EQ(__(999, "default"), "default");
    const wxString prompt = ___("wxID_CHUP_NEW_STATIC", "Input new user PIN(%d to %d characters):");
    EXPECT_EQ(wxString::Format(prompt, 4, 16), U8("输入新的用户 PIN(4 到 16 个字符):"));
    EXPECT_EQ(___("missing", "Input new user PIN(%d to %d characters):"),
              "Input new user PIN(%d to %d characters):");
}

TEST_F(FormTest, D_NullWindowAndMenuBarAreIgnored) {
    wx_ml_loadDlgStr(nullptr);
    wx_ml_loadMenuStr(nullptr);
    SUCCEED();
}

TEST_F(FormTest, E_SettingsPassThrough) {
    // A failed code page drops the table: forms keep their labels again.
    wx_ml_setPath("/nonexistent-language-dir");
    wx_ml_setPrefix("keydesk");
    EXPECT_FALSE(wx_ml_setCodePage(3082));
    EXPECT_EQ(talvo::ml_getInstance()->Path(), "/nonexistent-language-dir");
    EXPECT_EQ(talvo::ml_getInstance()->Prefix(), "keydesk");
    EXPECT_EQ(talvo::ml_getInstance()->CodePage(), 1033u);
    wx_ml_loadDlgStr(dialog_);
    EXPECT_EQ(dialog_->GetTitle(), "Form Title");
    EXPECT_EQ(__(133, "Corvane Keydesk(User)"), "Corvane Keydesk(User)");
}

void FailOnAssert(const wxString& file, int line, const wxString& func, const wxString& cond,
                  const wxString& msg) {
    ADD_FAILURE() << "wx assertion " << cond << " " << msg << " at " << file << ":" << line << " in " << func;
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    wxApp::SetInstance(new wxApp);
    if (!wxEntryStart(argc, argv)) {
        std::fprintf(stderr, "cannot start the GUI toolkit: this test needs a display (run under xvfb-run)\n");
        return 1;
    }
    wxSetAssertHandler(FailOnAssert);
    wxXmlResource::Get()->InitAllHandlers();
    const int rc = RUN_ALL_TESTS();
    wxEntryCleanup();
    return rc;
}
