// Shows every form under the current X display and saves a PNG of each
// (ImageMagick's import), for looking at the layouts:
//   forms_screenshots <output directory> [language file]
// With a language file, each form is relabelled by window name from its
// "strings" section (the form and its direct children) and fitted again.
// Run under Xvfb: xvfb-run -a -s "-screen 0 1280x1024x24" forms_screenshots out/
#include "forms.h"
#include "wx_test_env.h"

#include <wx/dialog.h>
#include <wx/frame.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/utils.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace {

// Pumps pending events by hand, because no event loop runs here. Twenty rounds with a 20 ms sleep
// give the X server and the toolkit at least 400 ms to map and paint the window.
void Settle() {
  for (int i = 0; i < 20; ++i) {
    wxTheApp->Yield(true);
    wxMilliSleep(20);
  }
}

// Crops the window's screen rectangle out of a picture of the root window, so whatever is visible
// there is what gets saved. A 400 by 300 window at the origin gives the geometry 400x300+0+0. The
// result is true only when the command exits with status 0.
bool Capture(wxWindow* w, const std::string& file) {
  Settle();
  wxRect r = w->GetScreenRect();
  std::string cmd = "import -window root -crop " + std::to_string(r.width) + "x" +
                    std::to_string(r.height) + "+" + std::to_string(r.x) + "+" +
                    std::to_string(r.y) + " +repage '" + file + "'";
  return std::system(cmd.c_str()) == 0;
}

// Window name to UTF-8 label. It stays empty without a language file, which turns Relabel into a
// no-op.
std::map<std::string, std::string> g_strings;

// A path that cannot be opened yields no lines and leaves the map empty, so the forms keep their
// built-in labels.
void LoadStrings(const char* path) {
  std::ifstream in(path);
  std::string line;
  bool strings = false;
  while (std::getline(in, line)) {
    // getline leaves the carriage return of a CRLF file in place, and it would otherwise end up in
    // the label.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && line[0] == '[') {
      // Each section header switches collecting on or off, so entries outside "strings" are
      // skipped.
      strings = line.rfind("[strings]", 0) == 0;
      continue;
    }
    size_t eq = line.find('=');
    // Splits at the first equals sign, so a line "A=b=c" stores "b=c" under "A". A repeated key
    // keeps its last value.
    if (strings && eq != std::string::npos) g_strings[line.substr(0, eq)] = line.substr(eq + 1);
  }
}

void Relabel(wxWindow* w) {
  if (g_strings.empty()) return;
  std::vector<wxWindow*> targets{w};
  for (wxWindow* c : w->GetChildren()) targets.push_back(c);
  for (wxWindow* t : targets) {
    auto it = g_strings.find(t->GetName().ToStdString());
    // A window with no label stays without one, and an empty translation leaves the existing label
    // alone.
    if (!t->GetLabel().empty() && it != g_strings.end() && !it->second.empty())
      t->SetLabel(wxString::FromUTF8(it->second));
  }
  // New labels can need more room, so a dialog is refitted to its sizer. A panel is not top-level
  // and takes its size from the frame around it.
  if (w->IsTopLevel()) w->GetSizer()->SetSizeHints(w);
  w->Layout();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    fprintf(stderr, "usage: %s <output directory> [language file]\n", argv[0]);
    return 2;
  }
  const std::string out = argv[1];
  if (argc == 3) LoadStrings(argv[2]);
  int one = 1;
  char* args[] = {argv[0], nullptr};
  if (!formstest::StartToolkit(one, args)) return 1;
  formstest::InitImageAndXrcHandlers();
  RegisterAllForms();

  int failed = 0;
  for (const char* name :
       {"ID_DIALOG_ABOUT", "ID_DIALOG_CHANGESOPIN", "ID_DIALOG_CHANGETOKENNAME",
        "ID_DIALOG_CHANGEUSERPIN", "ID_DELETE_FINGER", "ID_FINGER_MGR", "ID_DIALOG_IMPORTCERT",
        "ID_DIALOG_INITTOKEN", "ID_DIALOG_LOGIN", "ID_REG_VERIFY_FINGER",
        "ID_DIALOG_SELECT_LANGUAGE", "ID_DIALOG_SETLOGINTIMER", "ID_DIALOG_UNLOCKTOKEN",
        "ID_DIALOG_VIEWVALUE", "ID_DIALOG_GENKEYPAIR", "ID_DIALOG_CERTREQUEST", "ID_DIALOG_CERTDETAILS"}) {
    // Created empty because LoadDialog does the actual window creation from the resource. If that
    // fails, the object is simply deleted.
    auto* dlg = new wxDialog;
    if (!wxXmlResource::Get()->LoadDialog(dlg, nullptr, name)) {
      ++failed;
      delete dlg;
      continue;
    }
    Relabel(dlg);
    // At the origin the crop starts inside the screen.
    dlg->Move(0, 0);
    dlg->Show();
    // The negated result adds 1 for a failed capture and 0 for a good one.
    failed += !Capture(dlg, out + "/" + name + ".png");
    dlg->Destroy();
  }
  for (const char* name :
       {"ID_DIALOG_DATAMGR", "ID_DIALOG_SLOTINFO", "ID_DIALOG_SLOTSINFO", "ID_DIALOG_TOKENINFO"}) {
    // As in the main window's right-hand pane.
    auto* frame = new wxFrame(nullptr, wxID_ANY, name, wxPoint(0, 0), wxSize(680, 420));
    auto* panel = new wxPanel;
    if (!wxXmlResource::Get()->LoadPanel(panel, frame, name)) {
      ++failed;
      delete panel;
      frame->Destroy();
      continue;
    }
    Relabel(panel);
    // The sizer stretches the panel over the frame's whole client area, and the Layout call below
    // applies it before the capture.
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    sizer->Add(panel, 1, wxEXPAND);
    frame->SetSizer(sizer);
    frame->Show();
    frame->Layout();
    failed += !Capture(frame, out + "/" + name + ".png");
    frame->Destroy();
  }
  printf("%d forms could not be captured\n", failed);
  wxEntryCleanup();
  return failed ? 1 : 0;
}
