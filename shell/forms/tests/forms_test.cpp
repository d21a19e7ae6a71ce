// The embedded forms after start-up registration: memory files, the form
// files' common properties, every form loaded by name into a constructed
// dialog or panel with the controls its window needs, the bitmaps and icons.
#include "forms.h"
#include "icons.h"
#include "wx_test_env.h"
#include "wxmultilang.h"

#include <gtest/gtest.h>
#include <wx/bitmap.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/combobox.h>
#include <wx/dialog.h>
#include <wx/frame.h>
#include <wx/sizer.h>
#include <wx/listctrl.h>
#include <wx/mstream.h>
#include <wx/panel.h>
#include <wx/slider.h>
#include <wx/statbmp.h>
#include <wx/statline.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/treectrl.h>
#include <wx/xml/xml.h>

#include <dlfcn.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <stdexcept>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace {

using formstest::HandlerPeek;
using formstest::Log;

// ------------------------------------------------------------------ tables

struct FormFile {
  // The prefix keeps one form's memory files apart from another's: TalvoNgMgr.bmp is registered
  // under three prefixes, which gives three separate memory files.
  const char* prefix;     // window module prefix in the memory file name
  const char* file;       // form file name (also under xrc/ in the sources)
  const char* form;       // name of the top-level object
  bool dialog;            // dialog or panel
  const char* title;      // default title (dialogs)
  const char* subclass;   // "" when none
  // Only the width is tested for 0, so a form with a fixed size needs a non-zero width here. For a
  // dialog the pair is compared with the client area, for a panel with the whole window.
  int width, height;      // form size, 0 when the form gives none
  // Selects which of two complete style strings the form file must contain, and whether the loaded
  // dialog must have wxRESIZE_BORDER. Panels keep false, since neither check is made for them.
  bool resizable;
  std::vector<const char*> bitmaps;
};

// Built on the first call and kept for the whole process, so references from FormByName stay
// valid. Titles and names are compared exactly with the form files, so a text changed there has to
// change here too. A new form needs a row here and one in Controls(), because a test compares the
// two sizes.
const std::vector<FormFile>& Forms() {
  static const std::vector<FormFile> forms = {
      {"dlg_About", "xrc_Dlg_About.xrc", "ID_DIALOG_ABOUT", true, "About Corvane Keydesk", "", 0, 0, false, {"TalvoNgMgr.bmp"}},
      {"dlg_ChangeSOPin", "xrc_Dlg_ChangeSOPin.xrc", "ID_DIALOG_CHANGESOPIN", true, "Change Secure Officer PIN", "MyDialog", 0, 0, false, {}},
      {"dlg_ChangeTokenName", "xrc_Dlg_ChangeTokenName.xrc", "ID_DIALOG_CHANGETOKENNAME", true, "Change Token Name", "MyDialog", 0, 0, false, {}},
      {"dlg_ChangeUserPin", "xrc_Dlg_ChangeUserPin.xrc", "ID_DIALOG_CHANGEUSERPIN", true, "Change User PIN", "MyDialog", 0, 0, false, {}},
      {"dlg_DelFinger", "Dlg_DelFinger.xrc", "ID_DELETE_FINGER", true, "Figner Manager", "", 0, 0, false, {"TalvoNgMgr.bmp"}},
      {"dlg_FingerMgr", "Dlg_FingerMgr.xrc", "ID_FINGER_MGR", true, "Fingers Manager", "", 0, 0, false, {"._hand.bmp"}},
      {"dlg_ImportCert", "Dlg_ImportCert.xrc", "ID_DIALOG_IMPORTCERT", true, "Import Certificate", "MyDialog", 0, 0, false, {}},
      {"dlg_InitToken", "xrc_Dlg_InitToken.xrc", "ID_DIALOG_INITTOKEN", true, "Initialize Token", "MyDialog", 0, 0, false, {}},
      {"dlg_Login", "Dlg_Login.xrc", "ID_DIALOG_LOGIN", true, "Token Login", "MyDialog", 0, 0, false, {}},
      {"dlg_RegAndVerifyFinger", "Dlg_RegAndVerify.xrc", "ID_REG_VERIFY_FINGER", true, "Figner Manager", "", 0, 0, false, {"TalvoNgMgr.bmp", "wipe.bmp"}},
      {"dlg_SelectLanguage", "dlg_SelectLanguage.xrc", "ID_DIALOG_SELECT_LANGUAGE", true, "Select Language", "CDlgSelectLanguage", 0, 0, true, {}},
      {"dlg_SetLoginTimer", "Dlg_SetLoginTimer.xrc", "ID_DIALOG_SETLOGINTIMER", true, "Set Login Timer", "DlgSetLoginTimer", 0, 0, false, {}},
      {"dlg_UnlockToken", "xrc_Dlg_UnlockToken.xrc", "ID_DIALOG_UNLOCKTOKEN", true, "Unlock Token", "MyDialog", 0, 0, false, {}},
      {"dlg_ViewValue", "Dlg_ViewValue.xrc", "ID_DIALOG_VIEWVALUE", true, "View Data", "MyDialog", 393, 330, true, {}},
      {"panel_DataMgr", "DataMgrPanel.xrc", "ID_DIALOG_DATAMGR", false, "", "MyDialog", 400, 300, false, {}},
      {"panel_SlotInfo", "SlotInfoPanel.xrc", "ID_DIALOG_SLOTINFO", false, "", "MyDialog", 400, 300, false, {}},
      {"panel_SlotsInfo", "SlotsInfoPanel.xrc", "ID_DIALOG_SLOTSINFO", false, "", "", 400, 300, false, {}},
      {"panel_TokenInfo", "TokenInfoPanel.xrc", "ID_DIALOG_TOKENINFO", false, "", "", 400, 300, false, {}},
      {"dlg_GenKeyPair", "Dlg_GenKeyPair.xrc", "ID_DIALOG_GENKEYPAIR", true, "Generate Key Pair", "MyDialog", 0, 0, false, {}},
      {"dlg_CertRequest", "Dlg_CertRequest.xrc", "ID_DIALOG_CERTREQUEST", true, "Certificate Request", "MyDialog", 0, 0, false, {}},
      {"dlg_CertDetails", "Dlg_CertDetails.xrc", "ID_DIALOG_CERTDETAILS", true, "Certificate Details", "MyDialog", 0, 0, true, {}},
  };
  return forms;
}

// A control as the window that loads the form expects it.
struct Control {
  const char* name;
  // Looked up at run time with wxClassInfo::FindClass, so it must be the exact name the toolkit
  // registers for the class. A name the toolkit does not know fails the test before the control is
  // examined.
  const char* cls;         // toolkit class the control must be (or derive from)
  // nullptr and "" differ: nullptr skips the check, while "" demands an empty label. Labels with
  // "%d to %d" are the raw templates of the form, before a window has filled in the numbers.
  const char* label;       // exact label, nullptr: not checked
  // Compared for equality with the control's minimum size, not as a lower bound: 300 fails for a
  // form that gives 310.
  int width = -1;          // minimum width the form gives, -1: not checked
  // Additional bits on the control are accepted; with 0 nothing is checked.
  long style = 0;          // style bits that must be set
  // Compared like the width. It comes after style, so a row that gives a height must also give a
  // style, as the bitmap rows do with 0.
  int height = -1;
};

// Joined to Forms() by the name of the top-level object and not by position, so the two tables may
// be in different orders. Controls of a form that have no row here are not reported.
struct FormControls {
  const char* form;
  std::vector<Control> controls;
};

constexpr long kPass = wxTE_PASSWORD;
// Slot details is the one list expected with just these bits; the other lists add wxLC_SINGLE_SEL.
// As extra bits pass, its row does not forbid single selection.
constexpr long kReportRules = wxLC_REPORT | wxLC_HRULES | wxLC_VRULES;

// Builds the rows of the four dialogs that ask for one PIN and then a new one twice. They share
// the names of the three entry fields and differ in the names and labels of the texts above them.
// The pointers are stored as given, so callers must pass strings that live as long as the table,
// such as literals.
std::vector<Control> PinDialog(const char* first, const char* firstLabel, const char* prompt,
                               const char* promptLabel, const char* confirm,
                               const char* confirmLabel) {
  return {{first, "wxStaticText", firstLabel},
          {"ID_TEXTCTRL_PIN", "wxTextCtrl", nullptr, 300, kPass},
          {prompt, "wxStaticText", promptLabel},
          {"ID_TEXTCTRL_NEWPIN", "wxTextCtrl", nullptr, 300, kPass},
          {confirm, "wxStaticText", confirmLabel},
          {"ID_TEXTCTRL_CONFIRMPIN", "wxTextCtrl", nullptr, 300, kPass},
          {"wxID_OK", "wxButton", "OK"},
          {"wxID_CANCEL", "wxButton", "Cancel"}};
}

const std::vector<FormControls>& Controls() {
  // The lambda runs once, on the first call. It allows the table to mix rows written out in full
  // with rows built by PinDialog.
  static const std::vector<FormControls> table = [] {
    std::vector<FormControls> t = {
        {"ID_DIALOG_ABOUT",
         {{"wxID_ABOUT_BITMAP", "wxStaticBitmap", nullptr, 32, 0, 32},
          {"wxID_ABOUT_V_STATIC", "wxStaticText", "Corvane Keydesk v1.0"},
          {"wxID_ABOUT_P_STATIC", "wxStaticText", nullptr},
          {"wxID__ABOUT_C_STATIC", "wxStaticText", nullptr},
          {"wxID_ABOUT_LINE", "wxStaticLine", nullptr, 400, wxLI_HORIZONTAL},
          {"wxID_OK", "wxButton", "OK"}}},
        {"ID_DIALOG_CHANGESOPIN",
         PinDialog("wxID_CHSP_SP_STATIC", "Please input SO PIN:", "wxID_CHSP_NEW_STATIC",
                   "Input new SO PIN(%d to %d characters):", "wxID_CHSP_RE_STATIC",
                   "Confirm new SO PIN:")},
        {"ID_DIALOG_CHANGEUSERPIN",
         PinDialog("wxID_CHUP_UP_STATIC", "Please input user PIN:", "wxID_CHUP_NEW_STATIC",
                   "Input new user PIN(%d to %d characters):", "wxID_CHUP_RE_STATIC",
                   "Confirm new user PIN:")},
        {"ID_DIALOG_UNLOCKTOKEN",
         PinDialog("wxID_UNLOCK_SP_STATIC", "Please input SO PIN:", "wxID_UNLOCK_NEW_UP_STATIC",
                   "Input new user PIN(%d to %d characters):", "wxID_UNLOCK_RE_UP_STATIC",
                   "Confirm new user PIN:")},
        {"ID_DIALOG_INITTOKEN",
         PinDialog("wxID_INIT_SP_STATIC", "Please input SO PIN:", "wxID_INIT_NEW_UP_STATIC",
                   "Input new user PIN(%d to %d characters):", "wxID_INIT_RE_UP_STATIC",
                   "Confirm new user PIN:")},
        {"ID_DIALOG_CHANGETOKENNAME",
         {{"wxID_CHTN_CTN_STATIC", "wxStaticText", "Current Token Name:"},
          {"wxID_STATIC_TOKENNAME", "wxStaticText", nullptr},
          {"wxID_CHTN_NEW_STATIC", "wxStaticText", "Set New Token Name(Max to 32 characters):"},
          {"ID_TEXTCTRL_TOKENNAME", "wxTextCtrl", "", 380},
          {"wxID_OK", "wxButton", "OK"},
          {"wxID_CANCEL", "wxButton", "Cancel"}}},
        {"ID_DELETE_FINGER",
         {{"wxID_DELETE_BITMAP", "wxStaticBitmap", nullptr, 32, 0, 32},
          {"wxID_Delete_Text1", "wxStaticText", "Welcome to delete Finger Operations"},
          {"wxID_Delete_Text2", "wxStaticText", "Choose Finger id to delete."},
          {"wxID_Delete_Text3", "wxStaticText", "Choose finger ID"},
          {"wxID_wxComBOBOX_FINGER_ID", "wxComboBox", nullptr, 80, wxCB_DROPDOWN},
          {"wxID_OK", "wxButton", "OK"},
          {"wxID_Cancel", "wxButton", "Cancel"}}},
        {"ID_FINGER_MGR",
         {{"wxID_FINGER_HAND_BITMAP", "wxStaticBitmap", nullptr, 320, 0, 242},
          {"ID_BUTTON_Finger_Verify", "wxButton", "Verify"},
          {"ID_BUTTON_Finger_Register", "wxButton", "Register"},
          {"ID_BUTTON_Finger_Delete", "wxButton", "Delete"},
          {"ID_BUTTON_Finger_Format", "wxButton", "Format"},
          {"wxID_FINGER_MGR_LINE", "wxStaticLine", nullptr},
          {"wxID_OK", "wxButton", "OK"}}},
        {"ID_DIALOG_IMPORTCERT",
         {{"wxID_IMC_PATH_STATIC", "wxStaticText", "Certificate Path:"},
          {"ID_TEXTCTRL_PATH", "wxTextCtrl", "", 270},
          {"ID_BUTTON_SELPATH", "wxButton", "...", 30},
          {"wxID_STATIC_PASSWORD", "wxStaticText", "Certificate Password:"},
          {"ID_TEXTCTRL_PASSWORD", "wxTextCtrl", "", 310, kPass},
          {"wxID_OK", "wxButton", "OK"},
          {"wxID_CANCEL", "wxButton", "Cancel"}}},
        {"ID_DIALOG_LOGIN",
         {{"wxID_LOGIN_PIN_STATIC", "wxStaticText", "Please input user PIN:"},
          {"ID_TEXTCTRL_USERPIN", "wxTextCtrl", "", 300, kPass},
          {"wxID_OK", "wxButton", "OK"},
          {"wxID_CANCEL", "wxButton", "Cancel"}}},
        {"ID_REG_VERIFY_FINGER",
         {{"wxID_RegVerify_Bitmap", "wxStaticBitmap", nullptr, 32, 0, 32},
          {"wxID_RegVerify_Text1", "wxStaticText", nullptr},
          {"wxID_RegVerify_Text2", "wxStaticText", nullptr},
          {"wxID_RegVerify_Text3", "wxStaticText", nullptr},
          {"wxID_RegVerify_Wipe", "wxStaticBitmap", nullptr, 96, 0, 96},
          {"wxID_RegVerify_Line", "wxStaticLine", nullptr},
          {"wxID_OK", "wxButton", "OK"}}},
        {"ID_DIALOG_SELECT_LANGUAGE",
         {{"wxID_STATIC_SELECT_LANGUAGE", "wxStaticText", "  Select  language  :"},
          {"ID_COMBOBOX_SELECT_LANGUAGE", "wxComboBox", nullptr, 150, wxCB_DROPDOWN},
          {"wxID_OK", "wxButton", "OK"},
          {"wxID_CANCEL", "wxButton", "Cancel"}}},
        {"ID_DIALOG_SETLOGINTIMER",
         {{"ID_CHECKBOX_SET_TIMEOUT", "wxCheckBox", "Set login timeout"},
          {"wxID_STATIC_SET_LOGIN_TIMER", "wxStaticText", "  Set login timeout  : "},
          {"ID_SPINCTRL_LOGIN_TIMER", "wxSlider", nullptr, 170, wxSL_LABELS},
          {"wxID_STATIC_TIMER_UNIT", "wxStaticText", "(1--240 MIN)"},
          {"wxID_OK", "wxButton", "OK"},
          {"wxID_CANCEL", "wxButton", "Cancel"}}},
        {"ID_DIALOG_VIEWVALUE",
         {{"ID_LISTCTRL_FIELD", "wxListCtrl", nullptr, 370, kReportRules | wxLC_SINGLE_SEL, 150},
          {"ID_TEXTCTRL_VALUE", "wxTextCtrl", "", 370,
           wxTE_MULTILINE | wxTE_READONLY | wxHSCROLL, 100},
          {"wxID_OK", "wxButton", "OK"}}},
        {"ID_DIALOG_DATAMGR",
         {{"wxID_CERT_STATIC", "wxStaticText", "Your Certificates:"},
          {"ID_TREECTRL_DATACONTENT", "wxTreeCtrl", nullptr, 100,
           wxTR_HAS_BUTTONS | wxTR_LINES_AT_ROOT | wxTR_HIDE_ROOT | wxTR_SINGLE | wxSIMPLE_BORDER, 100},
          {"ID_BUTTON_IMPORT", "wxButton", "Import"},
          {"ID_BUTTON_EXPORT", "wxButton", "Export"},
          {"ID_BUTTON_VIEW", "wxButton", "View"},
          {"ID_BUTTON_DELETE", "wxButton", "Delete"},
          {"ID_BUTTON_FINGERMGR", "wxButton", "Fingerprints"},
          {"ID_BUTTON_GENKEYPAIR", "wxButton", "Generate key pair..."},
          {"ID_BUTTON_CSR", "wxButton", "Certificate request..."},
          {"ID_BUTTON_CERTDETAILS", "wxButton", "Details"}}},
        {"ID_DIALOG_GENKEYPAIR",
         {{"wxID_STATIC_KEYTYPE", "wxStaticText", "Key type:"},
          {"ID_CHOICE_KEYTYPE", "wxChoice", nullptr, 320},
          {"wxID_STATIC_KEYLABEL", "wxStaticText", "Label:"},
          {"ID_TEXTCTRL_KEYLABEL", "wxTextCtrl", "", 320},
          {"wxID_STATIC_KEYID", "wxStaticText", "ID in hexadecimal (empty: SHA-1 of the public key):"},
          {"ID_TEXTCTRL_KEYID", "wxTextCtrl", "", 320},
          {"wxID_OK", "wxButton", "OK"},
          {"wxID_CANCEL", "wxButton", "Cancel"}}},
        {"ID_DIALOG_CERTREQUEST",
         {{"wxID_STATIC_CSR_CN", "wxStaticText", "Common name (CN):"},
          {"ID_TEXTCTRL_CSR_CN", "wxTextCtrl", "", 320},
          {"ID_TEXTCTRL_CSR_O", "wxTextCtrl", "", 320},
          {"ID_TEXTCTRL_CSR_OU", "wxTextCtrl", "", 320},
          {"ID_TEXTCTRL_CSR_C", "wxTextCtrl", "", 320},
          {"ID_TEXTCTRL_CSR_EMAIL", "wxTextCtrl", "", 320},
          {"ID_TEXTCTRL_CSR_SANEMAIL", "wxTextCtrl", "", 320},
          {"ID_TEXTCTRL_CSR_SANDNS", "wxTextCtrl", "", 320},
          {"wxID_OK", "wxButton", "OK"},
          {"wxID_CANCEL", "wxButton", "Cancel"}}},
        {"ID_DIALOG_CERTDETAILS",
         {{"ID_LISTCTRL_DETAILS", "wxListCtrl", nullptr, 520, kReportRules | wxLC_SINGLE_SEL, 300},
          {"wxID_OK", "wxButton", "OK"}}},
        {"ID_DIALOG_SLOTINFO",
         {{"wxID_SLOT_STATIC", "wxStaticText", "Slot detailed infomation:"},
          {"ID_LISTCTRL_SLOTINFO", "wxListCtrl", nullptr, 100, kReportRules, 100}}},
        {"ID_DIALOG_SLOTSINFO",
         {{"wxID_SLOTS_STATIC", "wxStaticText", "Slots Infomation:"},
          {"ID_LISTCTRL_SLOTSINFO", "wxListCtrl", nullptr, 100, kReportRules | wxLC_SINGLE_SEL, 100}}},
        {"ID_DIALOG_TOKENINFO",
         {{"wxID_TOKEN_STATIC", "wxStaticText", "Token detailed infomation:"},
          {"ID_LISTCTRL_TOKENINFO", "wxListCtrl", nullptr, 100, kReportRules | wxLC_SINGLE_SEL, 120},
          {"wxID_STATIC_USER", "wxStaticText", "User Purview:"},
          {"ID_BUTTON_LOGIN", "wxButton", "Login", 150},
          {"ID_BUTTON_CHANGEUSERPIN", "wxButton", "Change User PIN", 235},
          {"ID_BUTTON_CHANGETOKENNAME", "wxButton", "Change Token Name", 235},
          {"wxID_STATIC_SO", "wxStaticText", "Secure Officer Purview:"},
          {"ID_BUTTON_CHANGESOPIN", "wxButton", "Change SO PIN", 150},
          {"ID_BUTTON_UNLOCKTOKEN", "wxButton", "Unlock Token", 235},
          {"ID_BUTTON_INITTOKEN", "wxButton", "Initialize Token", 235}}},
    };
    return t;
  }();
  return table;
}

// Throws instead of returning a null pointer, so a misspelt name in a test ends that test as a
// failure naming the form. The reference points into the static table and needs no copy.
const FormFile& FormByName(const std::string& name) {
  for (const FormFile& f : Forms())
    if (name == f.form) return f;
  throw std::runtime_error("no form " + name);
}

// ------------------------------------------------------------------ helpers

std::vector<unsigned char> ReadSourceFile(const std::string& rel) {
  // Binary mode keeps line ends as they are on disk, which the byte comparison needs. A file that
  // cannot be opened gives an empty vector, so the comparison with a non-empty registered file
  // fails rather than being skipped.
  std::ifstream in(std::string(KEYDESK_FORMS_SOURCE_DIR) + "/" + rel, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The found flag separates a name that is not registered from a registered file with no bytes.
struct MemoryFile {
  bool found = false;
  std::string mime;
  std::vector<unsigned char> bytes;
};

// Reads a file through wxFileSystem, the same route the XRC loader takes, so the handler lookup
// and the MIME type are tested along with the bytes. The location must include the "memory:"
// protocol; an unknown name returns found == false and no error.
MemoryFile OpenMemory(const wxString& location) {
  MemoryFile out;
  wxFileSystem fs;
  std::unique_ptr<wxFSFile> f(fs.OpenFile(location));
  if (!f) return out;
  out.found = true;
  out.mime = f->GetMimeType().ToStdString();
  // The stream belongs to the wxFSFile, so f must stay alive until the loop is done.
  wxInputStream* s = f->GetStream();
  unsigned char buf[4096];
  while (s && !s->Eof()) {
    s->Read(buf, sizeof buf);
    // The last block is usually short, so only the bytes really read are appended. The 78518-byte
    // hand picture takes 19 full blocks of 4096 (77824 bytes) and one of 694.
    size_t n = s->LastRead();
    // Ends the loop when a read yields nothing although the end was not flagged, for instance
    // after a stream error; without it the loop could run forever.
    if (n == 0) break;
    out.bytes.insert(out.bytes.end(), buf, buf + n);
  }
  return out;
}

// Must build names exactly as the registration code does, including the "$". For the login form
// the result is "memory:XRC_resource/dlg_Login$Dlg_Login.xrc".
wxString MemoryName(const FormFile& f, const char* file) {
  return wxString("memory:XRC_resource/") + f.prefix + "$" + file;
}

// Reads four bytes, lowest first; the caller must make sure that at + 3 is inside the vector. The
// bytes 36 0C 00 00 (hex) give 54 + 12 * 256 = 3126. The top byte is made unsigned before the
// shift, since a value of 0x80 or more would otherwise reach the sign bit of an int.
uint32_t Le32(const std::vector<unsigned char>& b, size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | uint32_t(b[at + 3]) << 24;
}
// The caller must make sure that at + 1 is inside the vector. The bytes 18 00 (hex) give 24.
uint16_t Le16(const std::vector<unsigned char>& b, size_t at) { return b[at] | b[at + 1] << 8; }

// A form loaded into a constructed object, destroyed with the test.
struct LoadedForm {
  // Stays null for a dialog; the destructor uses this to tell the two cases apart.
  std::unique_ptr<wxFrame> host;  // parent of panels
  // Null when loading failed, so each test asserts on it before use. It is a plain pointer because
  // a created toolkit window is disposed of with Destroy(), not with delete.
  wxWindow* window = nullptr;

  // Follows the two-step way the product's windows use: the object is constructed empty, then the
  // loader creates the native window and the controls inside it. If loading fails, the empty
  // object is deleted directly and window stays null.
  explicit LoadedForm(const FormFile& f) {
    if (f.dialog) {
      auto* dlg = new wxDialog;
      if (wxXmlResource::Get()->LoadDialog(dlg, nullptr, f.form))
        window = dlg;
      else
        delete dlg;
    } else {
      // A panel cannot exist without a parent, so a frame that is never shown holds it.
      host.reset(new wxFrame(nullptr, wxID_ANY, "host"));
      auto* panel = new wxPanel;
      if (wxXmlResource::Get()->LoadPanel(panel, host.get(), f.form))
        window = panel;
      else
        delete panel;
    }
  }
  ~LoadedForm() {
    // A panel is a child of the host and goes away with it, so only a dialog is destroyed here.
    if (window && !host) window->Destroy();
    // Destroy() takes over deletion of the frame, so the unique_ptr has to let go first or the
    // frame would be deleted twice.
    if (host) host.release()->Destroy();
    // Destroy() on a top-level window only schedules the deletion, which happens in idle
    // processing. No event loop runs in these tests, so idle processing is triggered by hand;
    // otherwise dead forms would pile up while a test loops over the table.
    wxTheApp->ProcessIdle();
  }
};

// Registration happens once per process, in start-up order, with the
// handler count observed around it.
struct Registration {
  // The -1 marks a value not yet observed, which cannot be confused with a real count of 0.
  int handlersBefore = -1;
  int handlersAfter = -1;
  size_t errorsLogged = 0;
};

// The first caller performs the registration and later callers get the stored counts, so the tests
// can run in any order or alone. Registering again would add the same memory file names a second
// time, which the toolkit reports as errors.
Registration& Registered() {
  static Registration r = [] {
    Registration x;
    formstest::InitImageAndXrcHandlers();
    x.handlersBefore = HandlerPeek::MemoryHandlers();
    // Taken after the image and XRC handlers are set up, so the difference counts only errors
    // logged by RegisterAllForms().
    size_t errors = Log()->errors.size();
    RegisterAllForms();
    x.handlersAfter = HandlerPeek::MemoryHandlers();
    x.errorsLogged = Log()->errors.size() - errors;
    return x;
  }();
  return r;
}

// Gives each test the registered forms and checks that it leaves no new toolkit errors behind. The
// log is shared by the whole process and is not cleared between tests, so the fixture compares
// counts against a starting point.
class FormsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must come before the count below is taken; otherwise errors from registration would be
    // blamed on whichever test happens to run first.
    Registered();
    errorsAtStart_ = Log()->errors.size();
  }
  void TearDown() override {
    // Catches problems the toolkit merely logs, such as an unknown property in a form, even when
    // the expectations in the test body all hold.
    EXPECT_EQ(Log()->errors.size(), errorsAtStart_) << "the toolkit logged errors";
  }
  size_t errorsAtStart_ = 0;
};

// ------------------------------------------------------------------ tests

TEST_F(FormsTest, RegistrationInstallsExactlyOneMemoryHandler) {
  // The 0 shows that the handler found afterwards was installed by the registration itself and not
  // by the test set-up. Each RegisterForm call probes again, so a probe that failed to see the
  // installed handler would push the second count above 1.
  EXPECT_EQ(Registered().handlersBefore, 0);
  EXPECT_EQ(Registered().handlersAfter, 1);
  EXPECT_EQ(Registered().errorsLogged, 0u);
}

TEST_F(FormsTest, ProbeFileIsGoneAfterStartUp) {
  // A leftover probe file would do harm beyond this lookup: the next registration adds the same
  // name again, and the toolkit logs an error for a name already present.
  EXPECT_FALSE(OpenMemory("memory:XRC_resource/dummy_file").found);
  // The handler itself works: a registered file opens.
  EXPECT_TRUE(OpenMemory("memory:XRC_resource/dlg_Login$Dlg_Login.xrc").found);
}

TEST_F(FormsTest, EveryFormAndBitmapIsInMemoryWithItsTypeAndExactBytes) {
  for (const FormFile& f : Forms()) {
    SCOPED_TRACE(f.form);
    MemoryFile form = OpenMemory(MemoryName(f, f.file));
    ASSERT_TRUE(form.found) << MemoryName(f, f.file);
    EXPECT_EQ(form.mime, "text/xml");
    // Compares with the file in the source tree, so a truncated or outdated embedded copy fails
    // here even if it would still load.
    EXPECT_EQ(form.bytes, ReadSourceFile(std::string("xrc/") + f.file));
    for (const char* bmp : f.bitmaps) {
      MemoryFile b = OpenMemory(MemoryName(f, bmp));
      ASSERT_TRUE(b.found) << MemoryName(f, bmp);
      EXPECT_EQ(b.mime, "image/x-ms-bmp");
      EXPECT_EQ(b.bytes, ReadSourceFile(std::string("bitmaps/") + bmp));
    }
  }
  // The application bitmap is registered for three forms, the others once.
  int appBitmaps = 0;
  // Counts rows of the table, not memory files; the loop above has already shown that each listed
  // bitmap can be opened under its own prefix.
  for (const FormFile& f : Forms())
    for (const char* bmp : f.bitmaps) appBitmaps += std::strcmp(bmp, "TalvoNgMgr.bmp") == 0;
  EXPECT_EQ(appBitmaps, 3);
}

TEST_F(FormsTest, FormFilesShareTheCommonHeaderAndOneTopLevelObject) {
  const std::string decl = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>";
  for (const FormFile& f : Forms()) {
    SCOPED_TRACE(f.form);
    MemoryFile mem = OpenMemory(MemoryName(f, f.file));
    ASSERT_TRUE(mem.found);
    std::string text(mem.bytes.begin(), mem.bytes.end());
    EXPECT_EQ(text.compare(0, decl.size(), decl), 0);

    // The stream reads directly from mem.bytes without copying, so mem must outlive the parsing.
    wxMemoryInputStream in(mem.bytes.data(), mem.bytes.size());
    wxXmlDocument doc(in);
    ASSERT_TRUE(doc.IsOk());
    EXPECT_EQ(doc.GetFileEncoding().Upper(), "ISO-8859-1");
    wxXmlNode* root = doc.GetRoot();
    EXPECT_EQ(root->GetName(), "resource");
    EXPECT_EQ(root->GetAttribute("version"), "2.3.0.1");
    EXPECT_EQ(root->GetAttribute("xmlns"), "http://www.wxwidgets.org/wxxrc");
    std::vector<wxXmlNode*> tops;
    // Comments are nodes as well, so only elements are counted as top-level objects.
    for (wxXmlNode* n = root->GetChildren(); n; n = n->GetNext())
      if (n->GetType() == wxXML_ELEMENT_NODE) tops.push_back(n);
    // Has to be an assertion that stops the test, because the next line takes the first element.
    ASSERT_EQ(tops.size(), 1u);
    wxXmlNode* top = tops[0];
    EXPECT_EQ(top->GetAttribute("name"), f.form);
    EXPECT_EQ(top->GetAttribute("class"), f.dialog ? "wxDialog" : "wxPanel");
    // The default "" makes a form without the attribute equal to the "" in the table.
    EXPECT_EQ(top->GetAttribute("subclass", ""), f.subclass);
    // Collects the form's own properties only. Nested objects, meaning sizers and controls, are
    // left out, so a child's size or style cannot stand in for the form's.
    std::map<wxString, wxString> params;
    for (wxXmlNode* n = top->GetChildren(); n; n = n->GetNext())
      if (n->GetType() == wxXML_ELEMENT_NODE && n->GetName() != "object")
        params[n->GetName()] = n->GetNodeContent();
    // A missing size property reads as an empty string from the map and fails the comparison. The
    // viewer, for example, must say "393,330".
    if (f.width) { EXPECT_EQ(params["size"], wxString::Format("%d,%d", f.width, f.height)); }
    if (f.dialog) {
      EXPECT_EQ(params["title"], f.title);
      EXPECT_EQ(params["centered"], "1");
      EXPECT_EQ(params["exstyle"], "wxWS_EX_BLOCK_EVENTS");
      // The comparison is on the text, so the flags must also be in this order in the form file;
      // the loaded style bits are tested separately.
      EXPECT_EQ(params["style"], f.resizable ? "wxCAPTION|wxRESIZE_BORDER|wxSYSTEM_MENU|wxCLOSE_BOX"
                                             : "wxCAPTION|wxSYSTEM_MENU|wxCLOSE_BOX");
    } else {
      // Uses count() because reading with [] would insert an empty title, hiding the difference
      // between absent and empty.
      EXPECT_EQ(params.count("title"), 0u);
    }
  }
}

TEST_F(FormsTest, EveryFormLoadsByNameIntoAConstructedObject) {
  // Catches a form added to one table but not to the other, which would otherwise go without a
  // check of its controls.
  ASSERT_EQ(Controls().size(), Forms().size());
  for (const FormFile& f : Forms()) {
    SCOPED_TRACE(f.form);
    LoadedForm loaded(f);
    ASSERT_NE(loaded.window, nullptr);
    wxWindow* w = loaded.window;
    EXPECT_EQ(w->GetName(), f.form);
    if (f.dialog) {
      auto* dlg = static_cast<wxDialog*>(w);
      EXPECT_EQ(dlg->GetTitle(), f.title);
      EXPECT_TRUE(dlg->GetExtraStyle() & wxWS_EX_BLOCK_EVENTS);
      for (long bit : {long(wxCAPTION), long(wxSYSTEM_MENU), long(wxCLOSE_BOX)})
        EXPECT_TRUE(dlg->HasFlag(bit)) << bit;
      EXPECT_EQ(dlg->HasFlag(wxRESIZE_BORDER), f.resizable);
    }
    if (f.width) {
      // XRC applies a dialog's size to its client area, without title bar and borders, but a
      // panel's size to the whole window. Comparing a dialog's outer size would depend on the
      // window manager.
      wxSize size = f.dialog ? w->GetClientSize() : w->GetSize();
      EXPECT_EQ(size, wxSize(f.width, f.height));
    }
  }
}

TEST_F(FormsTest, EveryFormHoldsTheControlsItsWindowLooksUp) {
  for (const FormControls& fc : Controls()) {
    SCOPED_TRACE(fc.form);
    LoadedForm loaded(FormByName(fc.form));
    ASSERT_NE(loaded.window, nullptr);
    for (const Control& c : fc.controls) {
      SCOPED_TRACE(c.name);
      // XRCID turns the name into the numeric id that the loader gave the control, so this is the
      // same lookup a window performs with XRCCTRL.
      wxWindow* w = loaded.window->FindWindow(XRCID(c.name));
      ASSERT_NE(w, nullptr);
      EXPECT_EQ(w->GetName(), c.name);
      // Relabelling visits the form's direct children only.
      EXPECT_EQ(w->GetParent(), loaded.window);
      wxClassInfo* cls = wxClassInfo::FindClass(c.cls);
      ASSERT_NE(cls, nullptr);
      // Accepts derived classes, since a port may create a subclass of the class named in the
      // form.
      EXPECT_TRUE(w->IsKindOf(cls)) << w->GetClassInfo()->GetClassName();
      if (c.label) { EXPECT_EQ(w->GetLabel(), wxString::FromUTF8(c.label)); }
      // The minimum size is what the form asked for; the current size may be larger because the
      // sizer stretches controls.
      if (c.width >= 0) { EXPECT_EQ(w->GetMinSize().x, c.width); }
      if (c.height >= 0) { EXPECT_EQ(w->GetMinSize().y, c.height); }
      if (c.style) { EXPECT_EQ(w->GetWindowStyleFlag() & c.style, c.style); }
    }
  }
}

TEST_F(FormsTest, StockButtonsKeepTheirStockIds) {
  LoadedForm login(FormByName("ID_DIALOG_LOGIN"));
  ASSERT_NE(login.window, nullptr);
  // wxDialog itself handles buttons with the stock ids, closing the dialog with the matching
  // result. That works only if the loader maps the names wxID_OK and wxID_CANCEL to the toolkit's
  // own numbers.
  EXPECT_NE(login.window->FindWindow(wxID_OK), nullptr);
  EXPECT_NE(login.window->FindWindow(wxID_CANCEL), nullptr);
  // The delete-finger form's "wxID_Cancel" is its own id, not the stock one.
  LoadedForm del(FormByName("ID_DELETE_FINGER"));
  ASSERT_NE(del.window, nullptr);
  // Names are case-sensitive, so "wxID_Cancel" gets a generated id. The built-in cancel handling
  // of wxDialog is tied to wxID_CANCEL and does not apply to this button, so code that reacts to
  // it must use XRCID("wxID_Cancel").
  EXPECT_EQ(del.window->FindWindow(wxID_CANCEL), nullptr);
  EXPECT_NE(del.window->FindWindow(XRCID("wxID_Cancel")), nullptr);
}

TEST_F(FormsTest, ControlStatesOfTheForms) {
  LoadedForm timer(FormByName("ID_DIALOG_SETLOGINTIMER"));
  ASSERT_NE(timer.window, nullptr);
  // The control is a wxSlider although its name says SPINCTRL; code that casts it to a spin
  // control would be wrong.
  auto* slider = XRCCTRL(*timer.window, "ID_SPINCTRL_LOGIN_TIMER", wxSlider);
  ASSERT_NE(slider, nullptr);
  EXPECT_EQ(slider->GetMin(), 0);
  EXPECT_EQ(slider->GetMax(), 240);
  EXPECT_EQ(slider->GetValue(), 1);
  auto* box = XRCCTRL(*timer.window, "ID_CHECKBOX_SET_TIMEOUT", wxCheckBox);
  ASSERT_NE(box, nullptr);
  EXPECT_FALSE(box->IsChecked());
  EXPECT_FALSE(box->Is3State());

  // The value field of the viewer is multi-line, read-only, fixed-pitch.
  LoadedForm view(FormByName("ID_DIALOG_VIEWVALUE"));
  ASSERT_NE(view.window, nullptr);
  auto* value = XRCCTRL(*view.window, "ID_TEXTCTRL_VALUE", wxTextCtrl);
  ASSERT_NE(value, nullptr);
  EXPECT_TRUE(value->IsMultiLine());
  EXPECT_FALSE(value->IsEditable());
  EXPECT_EQ(value->GetFont().GetFamily(), wxFONTFAMILY_TELETYPE);

  // The language combo box accepts typed text; the finger id one only choices.
  LoadedForm lang(FormByName("ID_DIALOG_SELECT_LANGUAGE"));
  ASSERT_NE(lang.window, nullptr);
  EXPECT_FALSE(XRCCTRL(*lang.window, "ID_COMBOBOX_SELECT_LANGUAGE", wxComboBox)->HasFlag(wxCB_READONLY));
  // The form supplies no entries, so they have to be appended after loading.
  EXPECT_EQ(XRCCTRL(*lang.window, "ID_COMBOBOX_SELECT_LANGUAGE", wxComboBox)->GetCount(), 0u);
}

// Choosing an entry in a combo box counts as a text change (the language and
// finger-id dialogs enable OK on text changes), also for the read-only one.
// The choice is made the way a user's click makes it, through the toolkit's
// own widget call, which the wx setters deliberately keep silent.
TEST_F(FormsTest, ChoosingAComboEntryRaisesATextChange) {
  using SetActive = void (*)(void*, int);
  // Searches the libraries already loaded into the process, so the test program needs neither GTK
  // headers nor a link to GTK. On another port the symbol is absent and the test is skipped.
  auto setActive = reinterpret_cast<SetActive>(dlsym(RTLD_DEFAULT, "gtk_combo_box_set_active"));
  if (!setActive) GTEST_SKIP() << "not the GTK port";
  struct Combo {
    const char* form;
    const char* name;
  };
  for (const Combo& c : {Combo{"ID_DELETE_FINGER", "wxID_wxComBOBOX_FINGER_ID"},
                         Combo{"ID_DIALOG_SELECT_LANGUAGE", "ID_COMBOBOX_SELECT_LANGUAGE"}}) {
    SCOPED_TRACE(c.form);
    LoadedForm loaded(FormByName(c.form));
    ASSERT_NE(loaded.window, nullptr);
    auto* combo = XRCCTRL(*loaded.window, c.name, wxComboBox);
    ASSERT_NE(combo, nullptr);
    combo->Append("00");
    combo->Append("07");
    wxString seen;
    int events = 0;
    // Command events travel from a control up to its parent, so the handler can sit on the dialog,
    // as it would in the product. The id restricts it to this combo box.
    loaded.window->Bind(wxEVT_TEXT, [&](wxCommandEvent& e) {
      ++events;
      seen = e.GetString();
    }, XRCID(c.name));
    // Index 1 is the second entry, "07", provided the form brought no entries of its own.
    // Selecting by index 0 would be a weaker test, as it could pass with a default selection.
    setActive(combo->GetHandle(), 1);
    // Delivers events that were queued rather than sent at once, so that the counts below are
    // complete.
    wxTheApp->ProcessPendingEvents();
    // At least one event is required, not exactly one, because the toolkit may raise several for
    // one choice. The variable seen holds the text of the last one.
    EXPECT_GE(events, 1);
    EXPECT_EQ(seen, "07");
    EXPECT_EQ(combo->GetValue(), "07");
  }
}

// The pictures come from the memory file system: compare them pixel by pixel
// with the registered bitmap files decoded on their own.
TEST_F(FormsTest, PicturesAreReadFromTheMemoryFileSystem) {
  struct Picture {
    const char* form;
    const char* control;
    const char* prefix;
    const char* file;
    int w, h;
  };
  const Picture pictures[] = {
      {"ID_DIALOG_ABOUT", "wxID_ABOUT_BITMAP", "dlg_About", "TalvoNgMgr.bmp", 32, 32},
      {"ID_DELETE_FINGER", "wxID_DELETE_BITMAP", "dlg_DelFinger", "TalvoNgMgr.bmp", 32, 32},
      {"ID_FINGER_MGR", "wxID_FINGER_HAND_BITMAP", "dlg_FingerMgr", "._hand.bmp", 320, 242},
      {"ID_REG_VERIFY_FINGER", "wxID_RegVerify_Bitmap", "dlg_RegAndVerifyFinger", "TalvoNgMgr.bmp", 32, 32},
      {"ID_REG_VERIFY_FINGER", "wxID_RegVerify_Wipe", "dlg_RegAndVerifyFinger", "wipe.bmp", 96, 96},
  };
  for (const Picture& p : pictures) {
    SCOPED_TRACE(std::string(p.form) + " " + p.control);
    LoadedForm loaded(FormByName(p.form));
    ASSERT_NE(loaded.window, nullptr);
    // Gives null both for a missing control and for one of another class, so the assertion below
    // covers both.
    auto* sb = wxDynamicCast(loaded.window->FindWindow(XRCID(p.control)), wxStaticBitmap);
    ASSERT_NE(sb, nullptr);
    wxBitmap shown = sb->GetBitmap();
    ASSERT_TRUE(shown.IsOk());
    EXPECT_EQ(shown.GetSize(), wxSize(p.w, p.h));

    MemoryFile mem = OpenMemory(wxString("memory:XRC_resource/") + p.prefix + "$" + p.file);
    ASSERT_TRUE(mem.found);
    wxMemoryInputStream in(mem.bytes.data(), mem.bytes.size());
    // Decodes the registered bytes without going through a form, which gives a reference that does
    // not depend on how the loader found the picture.
    wxImage expected(in, wxBITMAP_TYPE_BMP);
    ASSERT_TRUE(expected.IsOk());
    wxImage got = shown.ConvertToImage();
    // The sizes must match before the buffers are compared, as memcmp checks no bounds. Image data
    // holds three bytes per pixel, so a 32x32 picture compares 3072 bytes.
    ASSERT_EQ(got.GetSize(), expected.GetSize());
    EXPECT_EQ(std::memcmp(got.GetData(), expected.GetData(), size_t(p.w) * p.h * 3), 0);
  }
}

TEST_F(FormsTest, BitmapFilesHaveTheirSizesAndFormats) {
  struct Expect {
    const char* location;
    size_t bytes;
    int w, h, bpp;
    uint32_t colours;  // palette entries
  };
  const Expect table[] = {
      {"memory:XRC_resource/dlg_About$TalvoNgMgr.bmp", 3126, 32, 32, 24, 0},
      {"memory:XRC_resource/dlg_DelFinger$TalvoNgMgr.bmp", 3126, 32, 32, 24, 0},
      {"memory:XRC_resource/dlg_RegAndVerifyFinger$TalvoNgMgr.bmp", 3126, 32, 32, 24, 0},
      {"memory:XRC_resource/dlg_FingerMgr$._hand.bmp", 78518, 320, 242, 8, 256},
      {"memory:XRC_resource/dlg_RegAndVerifyFinger$wipe.bmp", 27702, 96, 96, 24, 0},
  };
  for (const Expect& e : table) {
    SCOPED_TRACE(e.location);
    MemoryFile f = OpenMemory(e.location);
    ASSERT_TRUE(f.found);
    // Stops the test on a wrong length, since the header fields below are read at fixed offsets up
    // to byte 49 without bounds checks.
    ASSERT_EQ(f.bytes.size(), e.bytes);
    const auto& b = f.bytes;
    EXPECT_EQ(b[0], 'B');
    EXPECT_EQ(b[1], 'M');
    EXPECT_EQ(Le32(b, 2), e.bytes);                 // file size field
    EXPECT_EQ(Le32(b, 14), 40u);                    // BITMAPINFOHEADER
    EXPECT_EQ(int32_t(Le32(b, 18)), e.w);
    EXPECT_EQ(int32_t(Le32(b, 22)), e.h);           // positive: bottom-up rows
    EXPECT_EQ(Le16(b, 26), 1);                      // planes
    EXPECT_EQ(Le16(b, 28), e.bpp);
    EXPECT_EQ(Le32(b, 30), 0u);                     // BI_RGB, uncompressed
    // In a BMP with at most 8 bits per pixel, a colour count of 0 means the full palette: 8 bits
    // give 1 << 8 = 256 entries. At 24 bits a 0 really means no palette.
    uint32_t palette = Le32(b, 46) == 0 && e.bpp <= 8 ? 1u << e.bpp : Le32(b, 46);
    EXPECT_EQ(palette, e.colours);
    // The headers take 14 + 40 = 54 bytes and a palette entry 4. The hand picture's pixels
    // therefore start at 54 + 4 * 256 = 1078, those of the 24-bit files at 54.
    EXPECT_EQ(Le32(b, 10), 54u + 4 * e.colours);    // pixel data offset
    // Rows are padded to a multiple of 4 bytes; adding 3 and clearing the low two bits rounds up.
    // For the hand picture a row is 320 bytes, and 1078 + 320 * 242 = 78518, the whole file. For
    // wipe.bmp it is 288, and 54 + 288 * 96 = 27702.
    size_t row = (size_t(e.w) * e.bpp / 8 + 3) & ~size_t(3);
    EXPECT_EQ(Le32(b, 10) + row * e.h, e.bytes);
  }
}

TEST_F(FormsTest, HandPictureShowsTwoHandsOnAPlainBackground) {
  MemoryFile f = OpenMemory("memory:XRC_resource/dlg_FingerMgr$._hand.bmp");
  ASSERT_TRUE(f.found);
  wxMemoryInputStream in(f.bytes.data(), f.bytes.size());
  wxImage img(in, wxBITMAP_TYPE_BMP);
  ASSERT_TRUE(img.IsOk());
  // The corners are background; the left and right halves each hold a hand,
  // mirror images of each other.
  const unsigned char bg[3] = {img.GetRed(0, 0), img.GetGreen(0, 0), img.GetBlue(0, 0)};
  auto isBg = [&](int x, int y) {
    return img.GetRed(x, y) == bg[0] && img.GetGreen(x, y) == bg[1] && img.GetBlue(x, y) == bg[2];
  };
  EXPECT_TRUE(isBg(319, 0));
  EXPECT_TRUE(isBg(160, 5));
  int left = 0, right = 0, mirrored = 0, drawn = 0;
  for (int y = 0; y < 242; ++y)
    for (int x = 0; x < 160; ++x) {
      // Pairs column x with its mirror column: 0 with 319, up to 159 with 160. Each column of the
      // picture is visited exactly once.
      bool l = !isBg(x, y), r = !isBg(319 - x, y);
      left += l;
      right += r;
      if (l || r) {
        ++drawn;
        // Counted only where at least one side is drawn, so the large matching background cannot
        // hide a difference. It compares outlines only; the colours of the two hands may differ.
        mirrored += l == r;
      }
    }
  // Each hand must cover more than a fifth of its half, 38720 / 5 = 7744 pixels. Without this
  // bound an empty picture would pass the two equalities below with zeros.
  EXPECT_GT(left, 160 * 242 / 5);
  EXPECT_EQ(left, right);
  EXPECT_EQ(mirrored, drawn);
}

TEST_F(FormsTest, IconsAreSixteenBySixteenWithTransparency) {
  struct Icon {
    const char* name;
    const char* const* xpm;
  };
  const Icon icons[] = {
      {"slot_xpm", slot_xpm},
      {"incard_xpm", incard_xpm},
      {"cert_xpm", cert_xpm},
      {"data_rootdata_xpm", data_rootdata_xpm},
      {"data_cert_xpm", data_cert_xpm},
      {"data_pubkey_xpm", data_pubkey_xpm},
      {"data_prikey_xpm", data_prikey_xpm},
  };
  std::vector<std::string> pixels;
  for (const Icon& i : icons) {
    SCOPED_TRACE(i.name);
    wxBitmap bmp(i.xpm);
    ASSERT_TRUE(bmp.IsOk());
    EXPECT_EQ(bmp.GetSize(), wxSize(16, 16));
    // A mask exists only if the XPM declares a transparent colour; without one the icon would show
    // as a solid square in the tree.
    EXPECT_NE(bmp.GetMask(), nullptr);
    wxImage img = bmp.ConvertToImage();
    // The string serves as a byte container. The length of 768 is passed explicitly because black
    // pixels are zero bytes, which would otherwise end the string early.
    pixels.emplace_back(reinterpret_cast<const char*>(img.GetData()), 16 * 16 * 3);
  }
  // Seven different pictures.
  for (size_t a = 0; a < pixels.size(); ++a)
    for (size_t b = a + 1; b < pixels.size(); ++b) EXPECT_NE(pixels[a], pixels[b]) << a << " " << b;
}

// Nothing cut, nothing overlapping: every labelled control gets at least its
// best size, lies inside the form, and no two controls share pixels.
void ExpectNothingCutOrOverlapping(wxWindow* w) {
  // A hidden control (shown only for some tokens) takes no room.
  std::vector<wxWindow*> kids;
  for (wxWindow* c : w->GetChildren())
    if (c->IsShown()) kids.push_back(c);
  for (wxWindow* c : kids) {
    SCOPED_TRACE(c->GetName().ToStdString());
    // The rectangle is relative to the parent's client area, so it can be compared directly with
    // that area and with its siblings.
    wxRect r = c->GetRect();
    wxSize best = c->GetBestSize();
    // Controls without a label, such as empty text fields and lists, are left out: their contents
    // scroll, so a size below the best size cuts nothing off.
    if (!c->GetLabel().empty()) {
      // A button given a fixed width in its form may give up part of its
      // padding, never its text.
      int need = dynamic_cast<wxButton*>(c) != nullptr && c->GetMinSize().x > 0
                     ? std::min(best.x, c->GetTextExtent(c->GetLabel()).x + 12)
                     : best.x;
      // For a button with a fixed width the text plus 12 pixels is enough. If "..." measured 10
      // pixels and its best width were 80, the 30-pixel button would pass, because it needs only
      // 22.
      EXPECT_GE(r.width, need) << c->GetLabel();
      EXPECT_GE(r.height, best.y) << c->GetLabel();
    }
    EXPECT_TRUE(wxRect(w->GetClientSize()).Contains(r))
        << r.x << "," << r.y << " " << r.width << "x" << r.height;
  }
  // Each pair is tested once. Rectangles that merely touch do not intersect, so controls may be
  // placed side by side without a gap.
  for (size_t a = 0; a < kids.size(); ++a)
    for (size_t b = a + 1; b < kids.size(); ++b)
      EXPECT_FALSE(kids[a]->GetRect().Intersects(kids[b]->GetRect()))
          << kids[a]->GetName() << " overlaps " << kids[b]->GetName();
}

// Panels are shown at least at their form size, larger when the sizer asks.
void SizePanel(wxWindow* w, const FormFile& f) {
  // Each direction is decided separately: a sizer minimum of 430x250 with a form size of 400x300
  // gives 430x300. The window must have a sizer.
  wxSize min = w->GetSizer()->GetMinSize();
  w->SetSize(wxSize(std::max(min.x, f.width), std::max(min.y, f.height)));
  // Places the children right away, so the rectangles can be checked without waiting for a size
  // event.
  w->Layout();
}

TEST_F(FormsTest, LayoutLeavesNothingCutOrOverlapping) {
  for (const FormFile& f : Forms()) {
    SCOPED_TRACE(f.form);
    LoadedForm loaded(f);
    ASSERT_NE(loaded.window, nullptr);
    wxWindow* w = loaded.window;
    ASSERT_NE(w->GetSizer(), nullptr);
    if (f.dialog) {
      // As loaded: the form sizes the dialog itself.
      wxSize min = w->GetSizer()->GetMinSize();
      // Checked before Layout() is called, as it is about the size that loading alone gave the
      // dialog. A smaller client area would squeeze the controls when the dialog opens.
      EXPECT_GE(w->GetClientSize().x, min.x);
      EXPECT_GE(w->GetClientSize().y, min.y);
      w->Layout();
    } else {
      SizePanel(w, f);
    }
    ExpectNothingCutOrOverlapping(w);
  }
}

// The "strings" section of a language file: window name -> text.
std::map<std::string, std::string> LanguageStrings(const std::string& path) {
  // A file that cannot be opened leaves the map empty, which the caller treats as a language that
  // is not there.
  std::map<std::string, std::string> out;
  std::ifstream in(path);
  std::string line;
  bool strings = false;
  while (std::getline(in, line)) {
    // getline removes only the line feed, so a file with Windows line ends would otherwise keep a
    // carriage return at the end of each text.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && line[0] == '[') {
      // A section header turns collecting on or off: lines before "[strings]" and lines in other
      // sections are ignored. Only the beginning is compared, so trailing characters after the
      // bracket do no harm.
      strings = line.rfind("[strings]", 0) == 0;
      continue;
    }
    size_t eq = line.find('=');
    // Splits at the first "=", so a text may contain further ones: "a=b=c" gives the name "a" and
    // the text "b=c". Spaces are kept, and when a name occurs twice the later line wins.
    if (strings && eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

// Line breaks in the language files are written as in C.
std::string Unescaped(std::string text) {
  // Looks for the two characters backslash and n and puts one line feed in their place. The next
  // search starts at that line feed, which cannot begin a match, so the loop moves on. Other
  // escape sequences are left as they are.
  for (size_t at = text.find("\\n"); at != std::string::npos; at = text.find("\\n", at))
    text.replace(at, 2, "\n");
  return text;
}

// Relabelled from the shipped language files by the product's own
// wx_ml_loadDlgStr (the form itself and its direct children, labelled windows
// only) and fitted again, every form shows the file's texts, whole.
TEST_F(FormsTest, TranslatedLabelsFitAfterRelayout) {
  int files = 0;
  // Directory and prefix are set before a language is chosen, because wx_ml_setCodePage receives
  // only the number. The path built in the loop has to name the same file.
  wx_ml_setPath(KEYDESK_LANG_DIR);
  wx_ml_setPrefix("keydesk");
  for (unsigned long code : {3082UL, 2052UL, 1033UL}) {
    std::string path = std::string(KEYDESK_LANG_DIR) + "/keydesk_" + std::to_string(code) + ".lng";
    std::map<std::string, std::string> strings = LanguageStrings(path);
    // A language that is not present is passed over; only when none of the three is found does the
    // whole test count as skipped.
    if (strings.empty()) continue;
    ++files;
    ASSERT_TRUE(wx_ml_setCodePage(code)) << path;
    int relabelled = 0;
    for (const FormFile& f : Forms()) {
      SCOPED_TRACE(std::to_string(code) + " " + f.form);
      LoadedForm loaded(f);
      ASSERT_NE(loaded.window, nullptr);
      wxWindow* w = loaded.window;
      // Holds the form first and then its direct children, the windows the relabelling covers. The
      // vector labelled uses the same indexes.
      std::vector<wxWindow*> targets{w};
      for (wxWindow* c : w->GetChildren()) targets.push_back(c);
      std::vector<bool> labelled;
      // Must be recorded before wx_ml_loadDlgStr runs, as it decides from the original labels
      // which windows are relabelled. An unlabelled window keeps its state even if the file has an
      // entry with its name.
      for (wxWindow* t : targets) labelled.push_back(!t->GetLabel().empty());
      wx_ml_loadDlgStr(w);
      for (size_t i = 0; i < targets.size(); ++i) {
        auto it = strings.find(targets[i]->GetName().ToStdString());
        // Skips windows that had no label, that the file does not name, or whose text in the file
        // is empty; no new label is expected for them.
        if (!labelled[i] || it == strings.end() || it->second.empty()) continue;
        EXPECT_EQ(targets[i]->GetLabel(), wxString::FromUTF8(Unescaped(it->second)))
            << targets[i]->GetName();
        ++relabelled;
      }
      // Translated texts can be longer, so the size has to be worked out again. SetSizeHints fits
      // the dialog to its sizer and makes that its minimum size, while a panel keeps at least its
      // form size.
      if (f.dialog)
        w->GetSizer()->SetSizeHints(w);
      else
        SizePanel(w, f);
      w->Layout();
      ExpectNothingCutOrOverlapping(w);
    }
    // Guards against passing with nothing compared: if the names in the file matched no control,
    // the checks above would all have been skipped.
    EXPECT_GT(relabelled, 0) << "no form control is named in " << path;
  }
  if (files == 0) GTEST_SKIP() << "no language files in " << KEYDESK_LANG_DIR;
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Listing the tests needs no display, so it is answered before the toolkit starts; a build
  // machine without a screen can still discover them. The flag is set only after InitGoogleTest
  // has parsed the arguments.
  if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
  // The forms need a running toolkit, so a failed start ends the program with an error code before
  // any test runs.
  if (!formstest::StartToolkit(argc, argv)) {
    fprintf(stderr, "cannot start the toolkit (no display?)\n");
    return 1;
  }
  int rc = RUN_ALL_TESTS();
  // Comes after the last test, when the LoadedForm objects are gone, since windows must not
  // outlive the toolkit. The test result is kept in rc so that the clean-up cannot change the exit
  // code.
  wxEntryCleanup();
  return rc;
}
