// The object panel and the attribute viewer in keydesk's real window under
// Xvfb, on tokens prepared with simtokenctl import (and on SoftHSM2 behind the
// forwarding module).
#include <unistd.h>

#include <gtest/gtest.h>
#include <wx/button.h>
#include <wx/choice.h>
#include <wx/filedlg.h>
#include <wx/listctrl.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>
#include <wx/textctrl.h>
#include <wx/treectrl.h>

#include <ctime>
#include <memory>
#include <set>

#include <wx/image.h>
#include <wx/xrc/xmlres.h>

#include "CertDetailsDlg.h"
#include "CertRequestDlg.h"
#include "DataMgrPanel.h"
#include "GenKeyPairDlg.h"
#include "cert_details.h"
#include "forms.h"
#include "mgr_pkcs.h"
#include "xrcdemo.h"
#include "SlotInfoPanel.h"
#include "TokenInfoPanel.h"
#include "ViewValueDlg.h"
#include "myframe.h"
#include "object_attributes.h"
#include "objects_testkit.h"
#include "slotmgr.h"
#include "slottree.h"
#include "support/env.h"
#include "support/paths.h"
#include "support/softhsm_token.h"
#include "window_harness.h"
#include "wrap_long_calls.h"

namespace keydesk::test {
namespace {

using objtest::CertFiles;

// Answers the next delete confirmation with No (and records that it was asked).
class DeclineHook : public wxModalDialogHook {
public:
    // Counts only the Yes/No questions, so a test can tell a declined question from one that was
    // never put.
    int asked = 0;

protected:
    // wxWidgets calls this before a dialog is shown. wxID_NONE lets the dialog go on as usual,
    // while any other value becomes the result of ShowModal and the dialog never appears. Message
    // boxes without Yes and No, such as the success or failure notices, therefore pass through.
    int Enter(wxDialog* dialog) override {
        auto* box = dynamic_cast<wxMessageDialogBase*>(dialog);
        if (box == nullptr || !(box->GetMessageDialogStyle() & wxYES_NO)) return wxID_NONE;
        ++asked;
        return wxID_NO;
    }
    void Exit(wxDialog*) override {}
};

// keydesk's start-up (MyApp::OnInit) without the single-instance lock: the
// lock file is the machine's, and keydesk copies of other runs may hold it.
bool StartWithoutInstanceLock() {
    // An already loaded function list is kept. KEYDESK_TOKEN_LIBRARY has to be set before this
    // call by tests that want another module, because the list is fetched here.
    if (p11Func == nullptr) p11Func = GetP11Func();
    if (p11Func == nullptr || !GetMgr_SlotMgr()->Initialize()) return false;
    wxImage::AddHandler(new wxXPMHandler);
    // The XRC handlers and the forms have to be in place before the main frame is constructed,
    // since panels and dialogs are built from those resources.
    wxXmlResource::Get()->InitAllHandlers();
    RegisterAllForms();
    wxMainFrame* frame = new wxMainFrame();
    frame->SetMinSize(wxSize(800, 600));
    wxGetApp().SetTopWindow(frame);
    wxGetApp().mainFrame = frame;
    frame->Show();
    // The event targets are windows of the frame, so the frame comes first, and the monitor starts
    // only after the targets are set. Started earlier, it could find a token change with nowhere
    // to report it.
    GetMgr_SlotMgr()->SetEventTargets(frame->slotTree, frame->slotTree->tokenInfoPanel);
    return GetMgr_SlotMgr()->StartMonitor() && GetMgr_SlotMgr()->StartTimeOut();
}

// Records what a file dialog asks and answers it with Cancel.
class FileDialogSpy : public wxModalDialogHook {
public:
    std::string message, file, wildcard;
    bool save = false;

protected:
    // The settings are read while the dialog is constructed but not yet shown, so the file name is
    // the one keydesk proposes and not a user's choice. Other dialogs get wxID_NONE and run
    // normally.
    int Enter(wxDialog* dialog) override {
        auto* f = dynamic_cast<wxFileDialog*>(dialog);
        if (f == nullptr) return wxID_NONE;
        message = std::string(f->GetMessage().utf8_str());
        file = std::string(f->GetFilename().utf8_str());
        wildcard = std::string(f->GetWildcard().utf8_str());
        // True only when both flags are set: a save dialog that doesn't ask before it overwrites a
        // file counts as wrong here.
        save = f->HasFdFlag(wxFD_SAVE) && f->HasFdFlag(wxFD_OVERWRITE_PROMPT);
        return wxID_CANCEL;
    }
    void Exit(wxDialog*) override {}
};

// One node of the object tree: text, icon, and the children of a group.
struct Node {
    std::string text;
    // Index into the tree's image list. In the expected trees 0 is a group with a certificate, 1 a
    // certificate, 2 a public key, 3 a private key, and -1 means that the node has no image.
    int icon;
    std::vector<Node> children;
    // Compares the children recursively and in order, so a test that compares trees also fixes the
    // order in which keydesk lists the objects.
    bool operator==(const Node& o) const { return text == o.text && icon == o.icon && children == o.children; }
};

// GoogleTest prints failed comparisons with this operator, which it finds because it is in the
// namespace of Node. A group with one key reads {"Panel Token" -1 {"PublicKey" 2}}.
std::ostream& operator<<(std::ostream& os, const Node& n) {
    os << "{\"" << n.text << "\" " << n.icon;
    for (const Node& c : n.children) os << " " << c;
    return os << "}";
}

// Enabled state of Import, Export, View and Delete.
struct Buttons {
    // The order of these fields matters: State() and the expected tables fill them by position.
    // The odd name exportB is needed because export is a C++ keyword.
    bool import, exportB, view, del;
    bool operator==(const Buttons& o) const {
        return import == o.import && exportB == o.exportB && view == o.view && del == o.del;
    }
};

std::ostream& operator<<(std::ostream& os, const Buttons& b) {
    return os << "import " << b.import << " export " << b.exportB << " view " << b.view << " delete " << b.del;
}

class PanelTest : public ::testing::Test {
protected:
    static constexpr unsigned long kSlot = 1;

    // Prepares the token and two certificates on disk but doesn't start keydesk. Each test can
    // thus fill the token, change the environment or install language files before Open() loads
    // the library and builds the window.
    void SetUp() override {
        w_.Ctl({"init", "--slots", "2"});
        w_.Insert(kSlot, "Panel Token");
        rsa_ = objtest::MakeCert(files_, "rsa", "rsa:2048", "/CN=Alice/O=Example CA");
        ec_ = objtest::MakeCert(files_, "ec", "ec:prime256v1", "/CN=Eve/O=Curve CA");
    }

    // A key pair with certificate (01) and an EC key pair without one (02).
    void FillBasic() {
        // Each import with a key leaves three objects: certificate, private key and public key.
        // Removing Eve's certificate afterwards gives a key pair that has no certificate, and five
        // objects in all. Keydesk shows those two keys under the token's label, as there is no
        // subject to name a group after.
        objtest::Import(kSlot, rsa_.cert, rsa_.key, "Alice", "01");
        objtest::Import(kSlot, ec_.cert, ec_.key, "Eve", "02");
        objtest::ToolDelete(kSlot, "cert", "02");
    }

    // Starts keydesk and selects the token's "Data management" node.
    void Open(unsigned long slot = kSlot) {
        // A fatal assertion leaves only the function it stands in. Callers wrap Open, ShowData and
        // Login in ASSERT_NO_FATAL_FAILURE, as otherwise they would go on with a null or outdated
        // panel_.
        ASSERT_TRUE(StartWithoutInstanceLock());
        ShowData(slot);
    }
    void ShowData(unsigned long slot = kSlot) {
        const wxTreeItemId node = w_.NodeOfSlot(slot);
        ASSERT_TRUE(node.IsOk());
        wxTreeItemIdValue cookie;
        const wxTreeItemId data = w_.tree()->GetFirstChild(node, cookie);
        ASSERT_TRUE(data.IsOk());
        // Drops the selection first, so that selecting the node is a change even if it was already
        // current. Login() depends on this: it calls ShowData for the node on display and needs
        // the panel to be filled again.
        w_.tree()->Unselect();
        w_.Select(data);
        panel_ = w_.tree()->dataMgrPanel;
        ASSERT_EQ(panel_, w_.RightPane());
    }
    void Login(unsigned long slot = kSlot) {
        // Logs in through the slot object, without the PIN dialog. The 6 is the length of kPin and
        // has to change with it. The ShowData at the end fills the panel again, so tree item ids
        // taken before the login must be fetched anew, as the tests do with Groups().
        CMgr_Slot* s = GetMgr_SlotMgr()->GetSlot(slot);
        ASSERT_NE(s, nullptr);
        ASSERT_EQ(s->LoginUser(reinterpret_cast<const unsigned char*>(objtest::kPin), 6), static_cast<CK_RV>(CKR_OK));
        ShowData(slot);
    }

    wxTreeCtrl* Tree() { return panel_->tree; }
    std::vector<wxTreeItemId> Children(const wxTreeItemId& parent) {
        std::vector<wxTreeItemId> out;
        wxTreeItemIdValue cookie;
        // Collects direct children only, in display order. The cookie holds the position of the
        // walk and has to be the same variable in both calls.
        for (wxTreeItemId c = Tree()->GetFirstChild(parent, cookie); c.IsOk(); c = Tree()->GetNextChild(parent, cookie))
            out.push_back(c);
        return out;
    }
    // An empty panel may have no root item at all, and GetFirstChild needs a valid one, so that
    // case becomes an empty list.
    std::vector<wxTreeItemId> Groups() { return Tree()->GetRootItem().IsOk() ? Children(Tree()->GetRootItem()) : std::vector<wxTreeItemId>(); }
    std::string Text(const wxTreeItemId& id) { return std::string(Tree()->GetItemText(id).utf8_str()); }
    // Copies the two visible levels, groups and their objects, into plain values. Such a snapshot
    // stays usable after the tree is refilled or the token is gone, so tests take one before an
    // action and compare it afterwards.
    std::vector<Node> Shown() {
        std::vector<Node> out;
        for (const wxTreeItemId& g : Groups()) {
            Node n{Text(g), Tree()->GetItemImage(g), {}};
            for (const wxTreeItemId& c : Children(g)) n.children.push_back(Node{Text(c), Tree()->GetItemImage(c), {}});
            out.push_back(n);
        }
        return out;
    }
    // The first node below `group` whose text is `text`.
    wxTreeItemId Child(const wxTreeItemId& group, const std::string& text) {
        // Of several nodes with the same text the first wins. When there is none, the failure is
        // recorded without ending the test, and the caller gets an invalid id.
        for (const wxTreeItemId& c : Children(group))
            if (Text(c) == text) return c;
        ADD_FAILURE() << "no child " << text;
        return wxTreeItemId();
    }
    wxTreeItemId Group(const std::string& text) {
        for (const wxTreeItemId& g : Groups())
            if (Text(g) == text) return g;
        ADD_FAILURE() << "no group " << text;
        return wxTreeItemId();
    }
    void SelectNode(const wxTreeItemId& id) {
        Tree()->SelectItem(id);
        // Lets pending events run before the caller looks at the buttons, whose state follows the
        // selection.
        w_.Pump(10);
    }
    // Clicks a button as a user can: only while it is enabled.
    bool Click(wxButton* b) {
        // Returning false for a disabled button lets ASSERT_TRUE(Click(...)) check two things at
        // once: that the button was available and that its handler ran. ProcessEvent is
        // synchronous, so every dialog the handler opens has been answered by the time it returns.
        if (b == nullptr || !b->IsEnabled()) return false;
        wxCommandEvent ev(wxEVT_BUTTON, b->GetId());
        ev.SetEventObject(b);
        b->GetEventHandler()->ProcessEvent(ev);
        w_.Pump(10);
        return true;
    }
    std::vector<std::string> Messages() {
        std::vector<std::string> out;
        // Gathers the texts since the last Clear(), in the order shown. Dialogs without a message
        // are skipped, so a test that must rule out a viewer counts shown() instead.
        for (const ShownDialog& d : w_.dialogs().shown())
            if (!d.message.empty()) out.push_back(d.message);
        return out;
    }
    Buttons State() {
        return {panel_->importButton->IsEnabled(), panel_->exportButton->IsEnabled(), panel_->viewButton->IsEnabled(),
                panel_->deleteButton->IsEnabled()};
    }

    KeydeskWindow w_;
    ImportFiles files_;
    CertFiles rsa_, ec_;
    // Borrowed from the slot tree, never deleted here. It is null until ShowData() has run, and
    // Tree() and State() use it without a check.
    wxDataMgrPanel* panel_ = nullptr;
};

TEST_F(PanelTest, GroupsNamedByTheLabelRuleAndPrivateKeysAfterLogin) {
    FillBasic();
    // These certificates cover the naming cases: one has no CN, one has neither CN nor O, and two
    // come from the same organization but get IDs that both begin with a zero byte.
    const CertFiles org = objtest::MakeCert(files_, "org", "rsa:1024", "/O=Only Org");
    const CertFiles mail = objtest::MakeCert(files_, "mail", "rsa:1024", "/emailAddress=bob@example.org");
    const CertFiles zed = objtest::MakeCert(files_, "zed", "rsa:1024", "/CN=Zed/O=Zero CA");
    const CertFiles zero = objtest::MakeCert(files_, "zero", "rsa:1024", "/CN=Nil/O=Zero CA");
    // Two certificates share the ID 05 and so form one group. Its name comes from the first of
    // them, where the missing CN is replaced by the O: "Only Org's Only Org ID".
    objtest::Import(kSlot, org.cert, "", "Org", "05");
    objtest::Import(kSlot, mail.cert, "", "Mail", "05");
    objtest::Import(kSlot, zed.cert, zed.key, "Zed", "00AA");
    objtest::Import(kSlot, zero.cert, "", "Nil", "00");
    // A certificate without CKA_ID, written by pkcs11-tool.
    const auto r = objtest::Pkcs11Tool({"--slot", "1", "--login", "--pin", objtest::kPin, "--write-object",
                                        zero.certDer, "--type", "cert", "--label", "NoId"});
    ASSERT_EQ(r.exitCode, 0) << Describe(r);
    ASSERT_NO_FATAL_FAILURE(Open());
    // The IDs 00AA and 00 and the certificate without an ID are all expected in Zed's group, which
    // therefore holds three certificates. Eve's key has no certificate and goes to the last group,
    // named after the token. Private keys are absent, since the token hides them until the login.
    const std::vector<Node> loggedOut = {
        {"Alice's Example CA ID", 0, {{"Certificate", 1, {}}, {"PublicKey", 2, {}}}},
        {"Only Org's Only Org ID", 0, {{"Certificate", 1, {}}, {"Certificate", 1, {}}}},
        {"Zed's Zero CA ID", 0, {{"Certificate", 1, {}}, {"PublicKey", 2, {}}, {"Certificate", 1, {}}, {"Certificate", 1, {}}}},
        {"Panel Token", -1, {{"PublicKey", 2, {}}}},
    };
    EXPECT_EQ(Shown(), loggedOut);
    EXPECT_TRUE(Tree()->IsExpanded(Groups().at(0)));
    EXPECT_EQ(Tree()->GetSelection(), Groups().at(0)) << "the first group is selected";
    // One value per certificate on the token: Alice, Org, Mail, Zed, Nil and NoId.
    EXPECT_EQ(panel_->certValues.size(), 6u);

    ASSERT_NO_FATAL_FAILURE(Login());
    // The groups keep their order and names. Each private key takes its place between the
    // certificate and the public key with the same ID, not at the end of the group.
    const std::vector<Node> loggedIn = {
        {"Alice's Example CA ID", 0, {{"Certificate", 1, {}}, {"PrivateKey", 3, {}}, {"PublicKey", 2, {}}}},
        {"Only Org's Only Org ID", 0, {{"Certificate", 1, {}}, {"Certificate", 1, {}}}},
        {"Zed's Zero CA ID", 0,
         {{"Certificate", 1, {}}, {"PrivateKey", 3, {}}, {"PublicKey", 2, {}}, {"Certificate", 1, {}}, {"Certificate", 1, {}}}},
        {"Panel Token", -1, {{"PrivateKey", 3, {}}, {"PublicKey", 2, {}}}},
    };
    EXPECT_EQ(Shown(), loggedIn);
    // Every node's data is its own record.
    const auto* alice = panel_->ObjectOf(Child(Groups().at(0), "PrivateKey"));
    ASSERT_NE(alice, nullptr);
    EXPECT_EQ(alice->label, "Alice");
    EXPECT_EQ(alice->objClass, static_cast<CK_OBJECT_CLASS>(CKO_PRIVATE_KEY));
    // A group node carries a record too. For the keys without a certificate it is that of the
    // private key, the first child after the login.
    EXPECT_EQ(panel_->ObjectOf(Groups().at(3))->objClass, static_cast<CK_OBJECT_CLASS>(CKO_PRIVATE_KEY));
}

TEST_F(PanelTest, ButtonsFollowSelectionAndLogin) {
    FillBasic();
    ASSERT_NO_FATAL_FAILURE(Open());
    const wxTreeItemId group = Groups().at(0);
    // One selection with the button states expected for it, first logged out and then logged in.
    struct Case {
        const char* node;
        Buttons out, in;
    };
    // Import depends on the login alone and Export on a selected certificate alone. View needs a
    // single object, so a group doesn't enable it. Delete needs the login but accepts a group as
    // well as an object.
    const std::vector<Case> cases = {
        {"group", {false, false, false, false}, {true, false, false, true}},
        {"Certificate", {false, true, true, false}, {true, true, true, true}},
        {"PublicKey", {false, false, true, false}, {true, false, true, true}},
    };
    // The panel selects its first group when it fills, so the state equals that of the "group"
    // case without any click.
    EXPECT_EQ(State(), (Buttons{false, false, false, false})) << "after the panel filled";
    for (const Case& c : cases) {
        SelectNode(std::string(c.node) == "group" ? group : Child(group, c.node));
        EXPECT_EQ(State(), c.out) << c.node << " logged out";
    }
    ASSERT_NO_FATAL_FAILURE(Login());
    EXPECT_EQ(State(), (Buttons{true, false, false, true})) << "after the panel filled";
    for (const Case& c : cases) {
        // The group is looked up again for each case, because the login refilled the tree and the
        // id in `group` belongs to the old contents.
        SelectNode(std::string(c.node) == "group" ? Groups().at(0) : Child(Groups().at(0), c.node));
        EXPECT_EQ(State(), c.in) << c.node << " logged in";
    }
    SelectNode(Child(Groups().at(0), "PrivateKey"));
    EXPECT_EQ(State(), (Buttons{true, false, true, true}));
    // The login ends behind the panel's back: the library reports it.
    GetMgr_SlotMgr()->GetSlot(kSlot)->LogoutUser();
    // The handler is called directly, so the test doesn't have to wait for the notice. Import and
    // Delete are the two buttons checked, being the ones that the table above ties to the login.
    w_.tree()->HandleProcessCallBack(kSlot, 6);
    EXPECT_FALSE(panel_->importButton->IsEnabled());
    EXPECT_FALSE(panel_->deleteButton->IsEnabled());
}

TEST_F(PanelTest, DeleteOneObjectThenAWholeGroup) {
    FillBasic();
    ASSERT_NO_FATAL_FAILURE(Open());
    ASSERT_NO_FATAL_FAILURE(Login());
    const size_t before = objtest::StatusLines(kSlot).size();
    // Alice's certificate and two keys plus Eve's two keys. The later counts are relative to this
    // number.
    ASSERT_EQ(before, 5u);
    SelectNode(Child(Group("Alice's Example CA ID"), "PublicKey"));
    ASSERT_TRUE(Click(panel_->deleteButton));
    EXPECT_EQ(Messages(), (std::vector<std::string>{"Are you sure to delete it?", "Delete data successfully!"}));
    EXPECT_EQ(Shown().at(0), (Node{"Alice's Example CA ID", 0, {{"Certificate", 1, {}}, {"PrivateKey", 3, {}}}}));
    // The count comes from simtokenctl, so it shows that the object has left the token and not
    // merely the tree.
    EXPECT_EQ(objtest::StatusLines(kSlot).size(), before - 1);
    EXPECT_EQ(Tree()->GetSelection(), Groups().at(0));

    w_.dialogs().Clear();
    SelectNode(Group("Panel Token"));
    ASSERT_TRUE(Click(panel_->deleteButton));
    // A group is confirmed once, however many objects it has: here one question and one notice for
    // Eve's two keys. That leaves 5 - 1 - 2 = 2 objects on the token.
    EXPECT_EQ(Messages(), (std::vector<std::string>{"Are you sure to delete it?", "Delete data successfully!"}));
    EXPECT_EQ(Groups().size(), 1u);
    EXPECT_EQ(objtest::StatusLines(kSlot).size(), before - 3);

    // The certificate: its value leaves the list handed to the import.
    ASSERT_EQ(panel_->certValues.size(), 1u);
    SelectNode(Child(Group("Alice's Example CA ID"), "Certificate"));
    ASSERT_TRUE(Click(panel_->deleteButton));
    EXPECT_TRUE(panel_->certValues.empty());
    // The group keeps the name it got from the certificate even though only the private key is
    // left, as a deletion takes nodes out without grouping the rest anew.
    EXPECT_EQ(Shown(), (std::vector<Node>{{"Alice's Example CA ID", 0, {{"PrivateKey", 3, {}}}}}));
    // The last object of a group takes the group with it.
    SelectNode(Child(Groups().at(0), "PrivateKey"));
    ASSERT_TRUE(Click(panel_->deleteButton));
    EXPECT_TRUE(Groups().empty());
    EXPECT_TRUE(objtest::StatusLines(kSlot).empty());
}

TEST_F(PanelTest, DeclinedOrFailedDeletionLeavesTreeAndToken) {
    FillBasic();
    ASSERT_NO_FATAL_FAILURE(Open());
    ASSERT_NO_FATAL_FAILURE(Login());
    const std::vector<Node> before = Shown();
    const std::vector<std::string> status = objtest::StatusLines(kSlot);

    DeclineHook decline;
    // A hook registered later is asked earlier, so this one answers before the harness records the
    // question. It is removed again right after the click, so the next deletion gets the harness's
    // usual answer.
    decline.Register();
    SelectNode(Child(Groups().at(0), "Certificate"));
    ASSERT_TRUE(Click(panel_->deleteButton));
    decline.Unregister();
    EXPECT_EQ(decline.asked, 1);
    EXPECT_TRUE(panel_->deleteButton->IsEnabled());
    // After a No the button stays enabled and gets the keyboard focus back, so the user can try
    // again at once.
    EXPECT_EQ(wxWindow::FindFocus(), panel_->deleteButton);
    EXPECT_EQ(Shown(), before);
    EXPECT_EQ(objtest::StatusLines(kSlot), status);

    // From here the user agrees but the token refuses C_DestroyObject, which is the second way for
    // a deletion to change nothing.
    w_.Ctl({"fail", "1", "C_DestroyObject", "CKR_FUNCTION_FAILED"});
    ASSERT_TRUE(Click(panel_->deleteButton));
    // No language file here: the built-in text (the English file spells it "Delete data failed!").
    EXPECT_EQ(Messages(), (std::vector<std::string>{"Are you sure to delete it?", "Deleted date failed!"}));
    EXPECT_EQ(Shown(), before);
    EXPECT_EQ(objtest::StatusLines(kSlot), status);
    EXPECT_FALSE(panel_->deleteButton->IsEnabled()) << "until the selection changes";
    // The certificate's value may leave the list only after the token has really deleted the
    // object.
    EXPECT_EQ(panel_->certValues.size(), 1u);
    SelectNode(Groups().at(1));
    EXPECT_TRUE(panel_->deleteButton->IsEnabled());
}

TEST_F(PanelTest, ExportWritesWhatPkcs11ToolReads) {
    FillBasic();
    ASSERT_NO_FATAL_FAILURE(Open());
    // There is no login in this test: a certificate is a public object, so exporting it has to
    // work without the PIN.
    SelectNode(Child(Groups().at(0), "Certificate"));
    ASSERT_TRUE(panel_->exportButton->IsEnabled());
    // The button asks for the path first (answered with Cancel here: nothing written).
    FileDialogSpy spy;
    spy.Register();
    ASSERT_TRUE(Click(panel_->exportButton));
    spy.Unregister();
    EXPECT_EQ(spy.message, "Select a path to export your certificate");
    EXPECT_EQ(spy.file, ".cer");
    EXPECT_EQ(spy.wildcard, "Cert files (*.cer)|*.cer");
    EXPECT_TRUE(spy.save);
    const std::string path = files_.File("alice");
    // Calls the step that follows the file dialog, with a path of the test's own. It works on the
    // certificate still selected above. The name has no .cer ending and the file is read back
    // under the same name, so nothing may be appended to it.
    panel_->ExportSelectedCert(wxString::FromUTF8(path), panel_);
    EXPECT_EQ(Messages(), std::vector<std::string>{"Export certificate successfully!"});
    // Both sides are raw DER, so the exported file has to match byte for byte what pkcs11-tool
    // takes from the token.
    EXPECT_EQ(ImportFiles::Read(path), objtest::ToolReadCert(kSlot, "01", files_.dir()));
    w_.dialogs().Clear();
    // The directory in this path doesn't exist, so the file can't be created and the user must be
    // told.
    panel_->ExportSelectedCert(wxString::FromUTF8(files_.File("no/dir/a.cer")), panel_);
    EXPECT_EQ(Messages(), std::vector<std::string>{"Create file failed!"});
}

// Runs the viewer from the View button; `inspect` runs inside its modal loop.
void ViewWith(PanelTest* t, KeydeskWindow& w, wxButton* view, const std::function<void(wxViewValueDlg*)>& inspect,
              bool& ran) {
    // Reset on entry, because tests reuse one flag for several viewers and an earlier true would
    // hide a viewer that never opened.
    ran = false;
    // The script has to be queued before the click, since ProcessEvent returns only when the modal
    // loop is over. A dialog of another kind is closed as well, but leaves `ran` false: the test
    // then fails instead of hanging. Capturing by reference works because the script runs before
    // this function returns.
    w.dialogs().QueueScript([&](wxDialog* d) {
        auto* v = dynamic_cast<wxViewValueDlg*>(d);
        if (v != nullptr) {
            inspect(v);
            ran = true;
        }
        d->EndModal(1);
    });
    (void)t;
    ASSERT_TRUE(view->IsEnabled());
    wxCommandEvent ev(wxEVT_BUTTON, view->GetId());
    ev.SetEventObject(view);
    view->GetEventHandler()->ProcessEvent(ev);
}

std::vector<std::string> Column(wxListCtrl* list, int col) {
    std::vector<std::string> out;
    // Reads the cells from top to bottom, so comparing the result also checks the order of the
    // rows.
    for (long i = 0; i < list->GetItemCount(); ++i) out.push_back(KeydeskWindow::Cell(list, i, col));
    return out;
}

TEST_F(PanelTest, ViewerListsTheCertificateLastAttributeFirst) {
    FillBasic();
    ASSERT_NO_FATAL_FAILURE(Open());
    SelectNode(Child(Groups().at(0), "Certificate"));
    bool ran = false;
    std::vector<std::string> names, values;
    std::string title, dump, header0, header1;
    ViewWith(this, w_, panel_->viewButton, [&](wxViewValueDlg* v) {
        title = std::string(v->GetTitle().utf8_str());
        names = Column(v->list, 0);
        values = Column(v->list, 1);
        wxListItem col;
        col.SetMask(wxLIST_MASK_TEXT);
        v->list->GetColumn(0, col);
        header0 = std::string(col.GetText().utf8_str());
        v->list->GetColumn(1, col);
        header1 = std::string(col.GetText().utf8_str());
        // Selecting a row makes the viewer write that row's full value into the text field below
        // the list. The dump must be read inside the script, while the dialog still exists.
        v->list->SetItemState(0, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
        w_.Pump(20);
        dump = std::string(v->valueText->GetValue().utf8_str());
    }, ran);
    ASSERT_TRUE(ran);
    EXPECT_EQ(title, "Certificate");
    EXPECT_EQ(header0, "Type");
    EXPECT_EQ(header1, "Value");
    // The rows run from the last attribute to the first, so CKA_CLASS is at the bottom. With 13
    // rows, index 12 is CKA_CLASS, 11 is CKA_TOKEN and 10 is CKA_PRIVATE. The top row, PUBLIC KEY,
    // is a description of the key and not an attribute of the token.
    EXPECT_EQ(names, (std::vector<std::string>{"PUBLIC KEY", "CKA_CONTAINER_NAME", "CKA_VALUE", "CKA_SERIAL_NUMBER",
                                               "CKA_ISSUER", "CKA_ID", "CKA_SUBJECT", "CKA_CERTIFICATE_TYPE",
                                               "CKA_LABEL", "CKA_MODIFIABLE", "CKA_PRIVATE", "CKA_TOKEN",
                                               "CKA_CLASS"}));
    ASSERT_EQ(values.size(), 13u);
    EXPECT_EQ(values[11], "TRUE");   // CKA_TOKEN
    EXPECT_EQ(values[10], "FALSE");  // CKA_PRIVATE
    // The list leaves this cell empty. The value appears only in the dump, which is compared with
    // the 15 bytes of the text below.
    EXPECT_EQ(values[0], "");
    const std::string text = "RSA (2048 bits)";
    EXPECT_EQ(dump, nByteToStr(text.size(), reinterpret_cast<const unsigned char*>(text.data()), 1, 16));
}

TEST_F(PanelTest, ViewerOfKeysAndOfAnObjectLackingAnAttribute) {
    FillBasic();
    ASSERT_NO_FATAL_FAILURE(Open());
    ASSERT_NO_FATAL_FAILURE(Login());
    bool ran = false;
    std::vector<std::string> names;
    std::string title;
    // Shared by the three viewers of this test. It overwrites both variables each time, so every
    // check below sees the viewer opened last.
    auto grab = [&](wxViewValueDlg* v) {
        names = Column(v->list, 0);
        title = std::string(v->GetTitle().utf8_str());
    };
    SelectNode(Child(Group("Panel Token"), "PublicKey"));
    ViewWith(this, w_, panel_->viewButton, grab, ran);
    ASSERT_TRUE(ran);
    EXPECT_EQ(title, "PublicKey");
    // The EC key has its point and parameters where an RSA key has modulus and exponent. The
    // absence of CKA_PUBLIC_EXPONENT shows that the list is chosen by key type.
    ASSERT_EQ(names.size(), 16u);
    EXPECT_EQ(names[0], "CKA_EC_POINT");
    EXPECT_EQ(names[1], "CKA_ECDSA_PARAMS");
    EXPECT_EQ(std::count(names.begin(), names.end(), "CKA_PUBLIC_EXPONENT"), 0);

    SelectNode(Child(Group("Alice's Example CA ID"), "PublicKey"));
    ViewWith(this, w_, panel_->viewButton, grab, ran);
    ASSERT_TRUE(ran);
    ASSERT_EQ(names.size(), 17u);
    EXPECT_EQ(names[0], "CKA_PUBLIC_EXPONENT");

    // The soft token keeps no CKA_EC_POINT on an EC private key: nothing is listed.
    SelectNode(Child(Group("Panel Token"), "PrivateKey"));
    ViewWith(this, w_, panel_->viewButton, grab, ran);
    ASSERT_TRUE(ran);
    // One attribute that can't be read empties the whole list, not just its own row. `ran` shows
    // that the viewer did open, so the empty list is its real content.
    EXPECT_TRUE(names.empty());
}

TEST_F(PanelTest, PrivateKeyViewNeedsTheLogin) {
    FillBasic();
    ASSERT_NO_FATAL_FAILURE(Open());
    ASSERT_NO_FATAL_FAILURE(Login());
    SelectNode(Child(Groups().at(0), "PrivateKey"));
    bool ran = false;
    std::vector<std::string> names;
    ViewWith(this, w_, panel_->viewButton, [&](wxViewValueDlg* v) { names = Column(v->list, 0); }, ran);
    ASSERT_TRUE(ran);
    ASSERT_EQ(names.size(), 20u);
    EXPECT_EQ(names.back(), "CKA_CLASS");
    EXPECT_EQ(names[0], "CKA_PUBLIC_EXPONENT");

    // The logout bypasses the window, so the panel still looks logged in. The View handler has to
    // find out for itself that the private key can no longer be read.
    GetMgr_SlotMgr()->GetSlot(kSlot)->LogoutUser();
    w_.dialogs().Clear();
    wxCommandEvent ev(wxEVT_BUTTON, panel_->viewButton->GetId());
    panel_->viewButton->GetEventHandler()->ProcessEvent(ev);
    EXPECT_EQ(Messages(), std::vector<std::string>{"Invalid session handle due to other operation."});
    // Messages() would not show a viewer, as it skips dialogs without a text. The count of all
    // dialogs proves that the error was the only one.
    ASSERT_EQ(w_.dialogs().shown().size(), 1u) << "no viewer";
    // After the failed view the panel withdraws the buttons that need a login, without waiting for
    // a notice from the library.
    EXPECT_FALSE(panel_->importButton->IsEnabled());
    EXPECT_FALSE(panel_->deleteButton->IsEnabled());
}

// The monitor thread frees the slot's object list on removal: the panel and
// an open viewer keep working from their own copies.
// Clicks an enrolment button with `script` queued for the dialog it opens.
void ClickWith(KeydeskWindow& w, wxButton* button, const std::function<void(wxDialog*)>& script) {
    // Unlike ViewWith, this doesn't close the dialog: the script has to bring it to its end, by OK
    // or by EndModal, or the modal loop goes on. The events pumped at the end let the panel finish
    // its own updates.
    w.dialogs().QueueScript(script);
    ASSERT_NE(button, nullptr);
    ASSERT_TRUE(button->IsEnabled());
    wxCommandEvent ev(wxEVT_BUTTON, button->GetId());
    ev.SetEventObject(button);
    button->GetEventHandler()->ProcessEvent(ev);
    w.Pump(10);
}

// Meant for use inside a dialog script. It insists that OK is enabled, so a form that isn't
// complete fails the test here. The handler may return while the token is still working, so
// callers wait for the dialog to end.
void PressOk(wxDialog* d) {
    wxWindow* ok = d->FindWindow(wxID_OK);
    ASSERT_NE(ok, nullptr);
    ASSERT_TRUE(ok->IsEnabled());
    wxCommandEvent ev(wxEVT_BUTTON, wxID_OK);
    ev.SetEventObject(ok);
    ok->GetEventHandler()->ProcessEvent(ev);
}

TEST_F(PanelTest, GenerateAKeyPairThenARequestForItsGroup) {
    ASSERT_NO_FATAL_FAILURE(Open());
    EXPECT_FALSE(panel_->genKeyButton->IsEnabled());
    EXPECT_FALSE(panel_->csrButton->IsEnabled());
    EXPECT_EQ(std::string(panel_->genKeyButton->GetLabel().utf8_str()), "Generate key pair…");
    ASSERT_NO_FATAL_FAILURE(Login());
    EXPECT_TRUE(panel_->genKeyButton->IsEnabled());
    // Logged in, but the token is empty: a request needs a key to sign it, so the login alone
    // isn't enough.
    EXPECT_FALSE(panel_->csrButton->IsEnabled());

    std::vector<std::string> listed;
    int result = 0;
    ClickWith(w_, panel_->genKeyButton, [&](wxDialog* d) {
        auto* g = dynamic_cast<wxGenKeyPairDlg*>(d);
        ASSERT_NE(g, nullptr);
        auto* type = XRCCTRL(*d, "ID_CHOICE_KEYTYPE", wxChoice);
        for (unsigned i = 0; i < type->GetCount(); ++i) listed.emplace_back(type->GetString(i).utf8_str());
        EXPECT_FALSE(d->FindWindow(wxID_OK)->IsEnabled());  // no label yet
        XRCCTRL(*d, "ID_TEXTCTRL_KEYLABEL", wxTextCtrl)->SetValue("Bob key");
        // Index 1 is "EC P-256" in the list checked below.
        type->SetSelection(1);
        PressOk(d);
        // PressOk comes back before the key pair exists. Waiting here keeps events running until
        // the dialog ends itself, and only then is its return code final.
        EXPECT_TRUE(w_.WaitFor([&] { return !d->IsModal(); }));
        result = d->GetReturnCode();
    });
    ASSERT_EQ(result, 1);
    // The token's RSA range is 1024 to 2048 bits: larger keys are not offered.
    EXPECT_EQ(listed, (std::vector<std::string>{"RSA 2048 bits", "EC P-256", "EC P-384"}));
    EXPECT_EQ(Messages(), std::vector<std::string>{"The key pair was generated."});
    const std::vector<Node> shown = Shown();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].text, "Panel Token");
    // A multiset ignores the order of the two keys but would still reveal a duplicate.
    std::multiset<std::string> kinds;
    for (const Node& c : shown[0].children) kinds.insert(c.text);
    EXPECT_EQ(kinds, (std::multiset<std::string>{"PublicKey", "PrivateKey"}));
    // The new group is selected, ready for its request.
    EXPECT_EQ(Tree()->GetSelection(), Groups().at(0));
    ASSERT_TRUE(panel_->csrButton->IsEnabled());

    const std::string csr = files_.File("bob.csr");
    w_.dialogs().Clear();
    ClickWith(w_, panel_->csrButton, [&](wxDialog* d) {
        auto* r = dynamic_cast<wxCertRequestDlg*>(d);
        ASSERT_NE(r, nullptr);
        EXPECT_FALSE(d->FindWindow(wxID_OK)->IsEnabled());  // no subject yet
        XRCCTRL(*d, "ID_TEXTCTRL_CSR_CN", wxTextCtrl)->SetValue("Bob");
        XRCCTRL(*d, "ID_TEXTCTRL_CSR_O", wxTextCtrl)->SetValue("Bob Org");
        // The spaces around the comma are deliberate. The request must contain both names trimmed,
        // which the openssl output below confirms.
        XRCCTRL(*d, "ID_TEXTCTRL_CSR_SANDNS", wxTextCtrl)->SetValue(" bob.example.org , www.bob.example.org");
        EXPECT_TRUE(d->FindWindow(wxID_OK)->IsEnabled());
        // Passes the target path directly, so no file dialog comes up. As with the key pair,
        // signing goes on after the call returns.
        r->SaveRequestTo(wxString::FromUTF8(csr));
        EXPECT_TRUE(w_.WaitFor([&] { return !d->IsModal(); }));
    });
    EXPECT_EQ(Messages(), std::vector<std::string>{"The certificate request was saved."});
    // OpenSSL checks the request's signature against the public key inside it, so this fails
    // unless the token signed with the private key of the same pair.
    const CmdResult verify = RunCommand({"openssl", "req", "-in", csr, "-verify", "-noout", "-text"});
    EXPECT_EQ(verify.exitCode, 0) << Describe(verify);
    EXPECT_NE(verify.out.find("Subject: O = Bob Org, CN = Bob"), std::string::npos) << verify.out;
    EXPECT_NE(verify.out.find("DNS:bob.example.org, DNS:www.bob.example.org"), std::string::npos) << verify.out;
}


// A card takes its time to generate a key or sign a request. Meanwhile the
// window handles its events, the dialog cannot be closed, and the result
// arrives when the token is done.
TEST_F(PanelTest, KeyGenerationAndSigningThatTakeLongLeaveTheWindowWorking) {
    // Set before Open(), which loads the library named here. The wrapper module stands between
    // keydesk and the token and can hold a long call for as long as the test wants.
    ScopedEnv library("KEYDESK_TOKEN_LIBRARY", std::string(WRAP_MODULE));
    WrapLongCalls calls(WRAP_MODULE);
    ASSERT_TRUE(calls.ok());
    ASSERT_NO_FATAL_FAILURE(Open());
    ASSERT_NO_FATAL_FAILURE(Login());
    // Called once the dialog has handed the work to the token, which holds it.
    const auto whileTheTokenWorks = [&](wxDialog* d, const std::function<bool()>& running) {
        // Waits until the call has really reached the token. Checks made earlier could pass merely
        // because the work had not begun.
        ASSERT_TRUE(calls.WaitInside(30000));
        EXPECT_TRUE(running());
        EXPECT_FALSE(d->FindWindow(wxID_OK)->IsEnabled());
        EXPECT_FALSE(d->FindWindow(wxID_CANCEL)->IsEnabled());
        bool ran = false;
        // A call queued this way runs only when the event loop gets to it, so `ran` turns true
        // only if the window still handles events while the token is held.
        wxTheApp->CallAfter([&] { ran = true; });
        EXPECT_TRUE(w_.WaitFor([&] { return ran; }));
        // Neither the close box nor Cancel (Escape) ends it.
        d->Close();
        // The Cancel button is disabled, so the event goes straight to the dialog, the way Escape
        // would bring it. The dialog itself has to refuse.
        wxCommandEvent cancel(wxEVT_BUTTON, wxID_CANCEL);
        d->GetEventHandler()->ProcessEvent(cancel);
        w_.Pump(50);
        EXPECT_TRUE(d->IsModal());
        // One call is still held, so all the checks above took place during the token's work and
        // not after it.
        EXPECT_EQ(calls.Inside(), 1) << "the token's work ended before the checks";
        // Releases the token only now. The dialog can then end with its result, and both dialogs
        // below share this last step.
        calls.Hold(false);
        EXPECT_TRUE(w_.WaitFor([&] { return !d->IsModal(); }));
        EXPECT_FALSE(running());
    };

    // Must come before the click, or the token could finish before anyone looks.
    calls.Hold(true);
    int result = 0;
    ClickWith(w_, panel_->genKeyButton, [&](wxDialog* d) {
        auto* g = dynamic_cast<wxGenKeyPairDlg*>(d);
        ASSERT_NE(g, nullptr);
        XRCCTRL(*d, "ID_TEXTCTRL_KEYLABEL", wxTextCtrl)->SetValue("Slow key");
        XRCCTRL(*d, "ID_CHOICE_KEYTYPE", wxChoice)->SetSelection(1);  // EC P-256
        PressOk(d);  // returns while the token works
        // The form is locked during the work, so the label can't drift from the one handed to the
        // token.
        EXPECT_FALSE(XRCCTRL(*d, "ID_TEXTCTRL_KEYLABEL", wxTextCtrl)->IsEnabled());
        whileTheTokenWorks(d, [g] { return g->generating(); });
        result = d->GetReturnCode();
    });
    EXPECT_EQ(result, 1);
    EXPECT_EQ(Messages(), std::vector<std::string>{"The key pair was generated."});
    std::multiset<std::string> kinds;
    for (const Node& group : Shown())
        for (const Node& c : group.children) kinds.insert(c.text);
    EXPECT_EQ(kinds, (std::multiset<std::string>{"PublicKey", "PrivateKey"}));

    const std::string csr = files_.File("slow.csr");
    w_.dialogs().Clear();
    // The helper released the hold at the end of the first round, so it is set again for the
    // signature. `result` goes back to 0 as well, since the 1 from the key pair would otherwise
    // pass the check below unaided.
    calls.Hold(true);
    result = 0;
    ClickWith(w_, panel_->csrButton, [&](wxDialog* d) {
        auto* r = dynamic_cast<wxCertRequestDlg*>(d);
        ASSERT_NE(r, nullptr);
        XRCCTRL(*d, "ID_TEXTCTRL_CSR_CN", wxTextCtrl)->SetValue("Slow");
        r->SaveRequestTo(wxString::FromUTF8(csr));  // returns while the token signs
        whileTheTokenWorks(d, [r] { return r->signing(); });
        result = d->GetReturnCode();
    });
    EXPECT_EQ(result, 1);
    EXPECT_EQ(Messages(), std::vector<std::string>{"The certificate request was saved."});
    const CmdResult verify = RunCommand({"openssl", "req", "-in", csr, "-verify", "-noout"});
    EXPECT_EQ(verify.exitCode, 0) << Describe(verify);
}

TEST_F(PanelTest, GenerationWithTheTokenTakenOutEndsWithTokenIsRemoved) {
    ASSERT_NO_FATAL_FAILURE(Open());
    ASSERT_NO_FATAL_FAILURE(Login());
    ClickWith(w_, panel_->genKeyButton, [&](wxDialog* d) {
        XRCCTRL(*d, "ID_TEXTCTRL_KEYLABEL", wxTextCtrl)->SetValue("lost");
        // The token leaves while the form is open and before OK is pressed, so the dialog was
        // opened for a valid session but the generation finds none. The dialog must then end with
        // 0, not stay open.
        w_.Ctl({"remove", "1"});
        PressOk(d);
        EXPECT_TRUE(w_.WaitFor([&] { return !d->IsModal(); }));
        EXPECT_EQ(d->GetReturnCode(), 0);
    });
    EXPECT_EQ(Messages(), std::vector<std::string>{"Token is removed!"});
    EXPECT_FALSE(w_.dialogs().guardFired());
}

TEST_F(PanelTest, DetailsOfACertificateAsTheModelReadsThem) {
    FillBasic();
    ASSERT_NO_FATAL_FAILURE(Open());
    SelectNode(Child(Groups().at(0), "PublicKey"));
    // Details are for certificates only; a key leaves the button disabled. No login is needed.
    EXPECT_FALSE(panel_->detailsButton->IsEnabled());
    SelectNode(Child(Groups().at(0), "Certificate"));
    std::vector<std::pair<std::string, std::string>> rows;
    ClickWith(w_, panel_->detailsButton, [&](wxDialog* d) {
        auto* dlg = dynamic_cast<wxCertDetailsDlg*>(d);
        ASSERT_NE(dlg, nullptr);
        for (long i = 0; i < dlg->list->GetItemCount(); ++i)
            rows.emplace_back(KeydeskWindow::Cell(dlg->list, i, 0), KeydeskWindow::Cell(dlg->list, i, 1));
        d->EndModal(1);
    });
    ASSERT_EQ(rows.size(), 12u);
    CertDetails expected;
    // The expected values are read from the DER file made before the import, so the dialog has to
    // show the same certificate after its way through the token.
    ASSERT_TRUE(ReadCertDetails(ImportFiles::Read(rsa_.certDer), expected, std::time(nullptr)));
    EXPECT_EQ(rows[0], std::make_pair(std::string("Subject"), std::string("CN = Alice, O = Example CA")));
    EXPECT_EQ(rows[2].second, expected.serial);
    EXPECT_EQ(rows[5], std::make_pair(std::string("Valid now"), std::string("Yes")));
    EXPECT_EQ(rows[6], std::make_pair(std::string("Key"), std::string("RSA (2048 bits)")));
    // A certificate without the key usage extension gives an empty text in the model, which the
    // dialog shows as "(none)".
    EXPECT_EQ(rows[7], std::make_pair(std::string("Key usage"),
                                      expected.keyUsage.empty() ? std::string("(none)") : expected.keyUsage));
    EXPECT_EQ(rows[11], std::make_pair(std::string("SHA-256 fingerprint"), expected.sha256));
}

TEST_F(PanelTest, TokenRemovedWhilePanelAndViewerAreOpen) {
    FillBasic();
    ASSERT_NO_FATAL_FAILURE(Open());
    ASSERT_NO_FATAL_FAILURE(Login());
    // Taken before the removal, to be compared with the hidden panel afterwards.
    const std::vector<Node> shown = Shown();
    SelectNode(Child(Groups().at(0), "Certificate"));
    bool ran = false;
    std::string before, after, label;
    ViewWith(this, w_, panel_->viewButton, [&](wxViewValueDlg* v) {
        v->list->SetItemState(8, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);  // CKA_LABEL
        w_.Pump(20);
        before = std::string(v->valueText->GetValue().utf8_str());
        w_.Ctl({"remove", "1"});
        // The monitor empties the slot; the tree returns to the overview.
        EXPECT_TRUE(w_.WaitFor([&] { return w_.tree()->currentSlotId == wxSlotTree::kNoSlot; }));
        {
            // The monitor thread changes the object list, so it is read under the manager's lock.
            // The block ends the lock before events are pumped again, so that other users of it
            // aren't held up.
            auto guard = GetMgr_SlotMgr()->Lock();
            EXPECT_TRUE(GetMgr_SlotMgr()->GetSlot(1)->objects.empty());
        }
        // Row 8 is already selected, and selecting it again would change nothing. Going through
        // row 7 makes the viewer write the label's dump once more, this time without a token.
        v->list->SetItemState(7, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
        v->list->SetItemState(8, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
        w_.Pump(20);
        after = std::string(v->valueText->GetValue().utf8_str());
        label = v->object.label;
    }, ran);
    ASSERT_TRUE(ran);
    // The dump has a text column after the bar, where the label is readable.
    EXPECT_NE(before.find("|  Alice"), std::string::npos) << before;
    EXPECT_EQ(after, before);
    EXPECT_EQ(label, "Alice");

    // The hidden panel still holds its tree; every node's record is intact.
    EXPECT_EQ(Shown(), shown);
    for (const wxTreeItemId& g : Groups())
        for (const wxTreeItemId& c : Children(g)) EXPECT_FALSE(panel_->ObjectOf(c)->label.empty());
    // Its handlers now meet a token that is gone.
    w_.dialogs().Clear();
    SelectNode(Child(Groups().at(0), "PublicKey"));
    // The viewer still opens for the stored record but can't read any attribute, so its list is
    // empty. `label` is reused here to carry the row count out of the script.
    ViewWith(this, w_, panel_->viewButton, [&](wxViewValueDlg* v) { label = std::to_string(v->list->GetItemCount()); }, ran);
    EXPECT_TRUE(ran);
    EXPECT_EQ(label, "0");
    wxCommandEvent del(wxEVT_BUTTON, panel_->deleteButton->GetId());
    // Enabled by hand, so the handler is reached whatever the panel did to the button, and has to
    // notice the missing token itself.
    panel_->deleteButton->Enable();
    panel_->deleteButton->GetEventHandler()->ProcessEvent(del);
    EXPECT_EQ(Messages(), std::vector<std::string>{"Invalid session handle due to other operation."});

    // Re-inserted, the token's objects show again.
    w_.Ctl({"insert", "1"});
    // The node is looked up anew at each try, because the tree may replace its items when the
    // token returns. The null check comes first, as the node may not have its data yet.
    ASSERT_TRUE(w_.WaitFor([&] { return w_.DataOf(w_.NodeOfSlot(1)) != nullptr && w_.DataOf(w_.NodeOfSlot(1))->type == 1; }));
    ASSERT_NO_FATAL_FAILURE(ShowData());
    // Alice's group and the one for Eve's public key. The new token session isn't logged in, so no
    // private keys are there.
    EXPECT_EQ(Groups().size(), 2u);
}

TEST_F(PanelTest, SpanishTextsIncludingTheViewersOwnTypeColumn) {
    FillBasic();
    w_.InstallLanguageFiles();
    // Written before Open(), because keydesk picks its language at start-up. The number is the one
    // in the name of the language file used below.
    w_.WriteSettings(0, 3082);
    ASSERT_NO_FATAL_FAILURE(Open());
    EXPECT_EQ(Shown().at(0).children.at(0).text, "Certificado");
    EXPECT_EQ(std::string(panel_->deleteButton->GetLabel().utf8_str()), LanguageText("keydesk_3082.lng", "10154"));
    // The import and delete buttons are wide enough for their texts.
    EXPECT_GE(panel_->importButton->GetSize().x, panel_->importButton->GetBestSize().x);
    SelectNode(Child(Groups().at(0), "Certificado"));
    bool ran = false;
    std::string header0, header1, title;
    bool fits = false;
    ViewWith(this, w_, panel_->viewButton, [&](wxViewValueDlg* v) {
        wxListItem col;
        col.SetMask(wxLIST_MASK_TEXT);
        v->list->GetColumn(0, col);
        header0 = std::string(col.GetText().utf8_str());
        v->list->GetColumn(1, col);
        header1 = std::string(col.GetText().utf8_str());
        title = std::string(v->GetTitle().utf8_str());
        // The sizer's minimum size is the space that the translated controls need, so the client
        // area must not be smaller in either direction.
        const wxSize need = v->GetSizer()->GetMinSize(), have = v->GetClientSize();
        fits = have.x >= need.x && have.y >= need.y;
    }, ran);
    ASSERT_TRUE(ran);
    EXPECT_EQ(title, "Certificado");
    EXPECT_TRUE(fits) << "the viewer grows to fit its texts";
    EXPECT_EQ(header0, "Tipo");
    EXPECT_EQ(header1, "Valor");
    // 10135 is the slot panel's "Value" only.
    wxSlotInfoPanel* info = w_.tree()->slotInfoPanel;
    ASSERT_NE(info, nullptr);
    wxListItem col;
    col.SetMask(wxLIST_MASK_TEXT);
    info->list->GetColumn(1, col);
    EXPECT_EQ(std::string(col.GetText().utf8_str()), "Valor");
}

TEST_F(PanelTest, CommandLineRunsBesideTheWindow) {
    FillBasic();
    ASSERT_NO_FATAL_FAILURE(Open());  // this process now runs keydesk's window
    // Starts a second copy of the program without DISPLAY, so it can't rely on an X server, while
    // this process holds the same token open.
    const CmdResult r = RunCommand({"env", "-u", "DISPLAY", KEYDESK_TEST_PROGRAM, "--list", "--slot", "1"});
    ASSERT_EQ(r.exitCode, 0) << Describe(r);
    // Each object line ends with the object's URI (the command-line tests check those).
    std::string listed = r.out;
    // Cuts each line from the tab before the URI up to its newline, which stays.
    // "\tCertificate\tAlice\t01\tpkcs11:...\n" becomes "\tCertificate\tAlice\t01\n". Every pass
    // removes one match, so the loop ends.
    for (std::size_t at; (at = listed.find("\tpkcs11:")) != std::string::npos;)
        listed.erase(at, listed.find('\n', at) - at);
    // The command line names the groups as the panel does. It has no PIN, so private keys are
    // missing from both groups.
    EXPECT_EQ(listed, "Alice's Example CA ID\n\tCertificate\tAlice\t01\n\tPublicKey\tAlice\t01\nPanel Token\n\tPublicKey\tEve\t02\n");
    EXPECT_EQ(w_.dialogs().shown().size(), 0u);
}

// OpenSC numbers its first reader's slot 0: there the panels work as on any
// other slot. SoftHSM2 behind a module that numbers its first slot 0.
TEST_F(PanelTest, SlotNumberedZeroIsAnOrdinarySlot) {
    SoftHsmToken token("kdzero");
    ASSERT_TRUE(token.ok()) << token.error();
    // Has to be set before Open(), which loads the module. From then on keydesk sees the SoftHSM2
    // token and not the one that SetUp prepared.
    ScopedEnv lib("KEYDESK_TOKEN_LIBRARY", SLOT_ZERO_MODULE);
    const CertFiles c = objtest::MakeCert(files_, "zero", "rsa:2048", "/CN=Zero User/O=Zero CA");
    // Certificate and private key get the same ID, so they end up in one group. No public key is
    // written.
    for (const std::vector<std::string>& obj :
         std::vector<std::vector<std::string>>{{c.certDer, "cert"}, {c.key, "privkey"}}) {
        const CmdResult r = token.WriteObject(obj[0], obj[1], "zero", "B2");
        ASSERT_EQ(r.exitCode, 0) << Describe(r);
    }
    ASSERT_NO_FATAL_FAILURE(Open(0));
    EXPECT_EQ(w_.tree()->currentSlotId, 0u);
    ASSERT_NO_FATAL_FAILURE(Login(0));
    ASSERT_EQ(Groups().size(), 1u);
    SelectNode(Child(Groups().at(0), "Certificate"));
    ASSERT_TRUE(Click(panel_->deleteButton));
    EXPECT_EQ(Messages(), (std::vector<std::string>{"Are you sure to delete it?", "Delete data successfully!"}));
    const CmdResult listed = token.Tool({"--list-objects", "--type", "cert"}, true);
    EXPECT_EQ(listed.exitCode, 0) << Describe(listed);
    // The certificate is looked for with pkcs11-tool on the token itself, so this shows that the
    // deletion reached slot 0 and not just the tree.
    EXPECT_EQ(listed.out.find("Certificate Object"), std::string::npos) << listed.out;
    // The overview selected: no slot is current, which is not slot 0.
    w_.Select(w_.tree()->rootItem);
    // "No slot" has its own value. Were 0 used for it, the overview and this token could not be
    // told apart.
    EXPECT_EQ(w_.tree()->currentSlotId, wxSlotTree::kNoSlot);
}

// The same panel on SoftHSM2 behind the forwarding module, objects written by pkcs11-tool.
TEST(PanelSoftHsm, ListsWhatPkcs11ToolWrote) {
    // Constructed first, as it sets up the environment that the window needs; the variable set
    // below then points keydesk to SoftHSM2.
    KeydeskWindow w;  // its soft token stays unused
    SoftHsmToken token("kdpanel");
    ASSERT_TRUE(token.ok()) << token.error();
    ScopedEnv lib("KEYDESK_TOKEN_LIBRARY", SOFTHSM_FORWARD_MODULE);
    ImportFiles files;
    const CertFiles c = objtest::MakeCert(files, "hsm", "rsa:2048", "/CN=Hsm User/O=Hsm CA");
    for (const std::vector<std::string>& obj : std::vector<std::vector<std::string>>{
             {c.certDer, "cert"}, {c.key, "privkey"}}) {
        const CmdResult r = token.WriteObject(obj[0], obj[1], "hsm", "A1");
        ASSERT_EQ(r.exitCode, 0) << Describe(r);
    }
    ASSERT_TRUE(StartWithoutInstanceLock());
    const wxTreeItemId node = w.NodeOfSlot(token.slot());
    ASSERT_TRUE(node.IsOk());
    CMgr_Slot* slot = GetMgr_SlotMgr()->GetSlot(token.slot());
    ASSERT_NE(slot, nullptr);
    // The login comes before the panel is shown for the first time, so a single fill already
    // includes the private key.
    ASSERT_EQ(slot->LoginUser(reinterpret_cast<const unsigned char*>(token.userPin().data()),
                              static_cast<CK_ULONG>(token.userPin().size())),
              static_cast<CK_RV>(CKR_OK));
    wxTreeItemIdValue cookie;
    w.Select(w.tree()->GetFirstChild(node, cookie));
    wxDataMgrPanel* panel = w.tree()->dataMgrPanel;
    ASSERT_EQ(panel, w.RightPane());
    wxTreeCtrl* tree = panel->tree;
    ASSERT_TRUE(tree->GetRootItem().IsOk());
    const wxTreeItemId group = tree->GetFirstChild(tree->GetRootItem(), cookie);
    ASSERT_TRUE(group.IsOk());
    EXPECT_EQ(std::string(tree->GetItemText(group).utf8_str()), "Hsm User's Hsm CA ID");
    // Order doesn't matter here, since the token decides in which order it returns its objects.
    std::multiset<std::string> children;
    wxTreeItemIdValue c2;
    for (wxTreeItemId ch = tree->GetFirstChild(group, c2); ch.IsOk(); ch = tree->GetNextChild(group, c2))
        children.insert(std::string(tree->GetItemText(ch).utf8_str()));
    // Only a certificate and a private key were written, and keydesk must not make up a public key
    // for them.
    EXPECT_EQ(children, (std::multiset<std::string>{"Certificate", "PrivateKey"}));
    EXPECT_EQ(panel->certValues.size(), 1u);
    // The panel selected its first group when it filled, and with the login that is enough for
    // Delete.
    EXPECT_TRUE(panel->deleteButton->IsEnabled());
}

}  // namespace
}  // namespace keydesk::test
