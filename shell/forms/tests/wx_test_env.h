// Toolkit set-up shared by the form tests: a wxApp without an event loop, an
// assert handler that fails the running test instead of opening a dialog, and
// a log target that records errors (XRC parse and bitmap errors are logged).
#pragma once

#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/filesys.h>
#include <wx/fs_mem.h>
#include <wx/image.h>
#include <wx/log.h>
#include <wx/xrc/xmlres.h>

#include <string>
#include <vector>

namespace formstest {

class RecordingLog : public wxLog {
 public:
  std::vector<std::string> errors;

 protected:
  void DoLogTextAtLevel(wxLogLevel level, const wxString& msg) override {
    if (level <= wxLOG_Warning) errors.push_back(msg.ToStdString());
    fprintf(stderr, "wx log: %s\n", msg.utf8_str().data());
  }
};

inline RecordingLog*& Log() {
  static RecordingLog* log = nullptr;
  return log;
}

inline void FailOnAssert(const wxString& file, int line, const wxString& func,
                         const wxString& cond, const wxString& msg) {
  ADD_FAILURE() << "wx assert " << file << ":" << line << " " << func << ": " << cond
                << " " << msg;
}

// Starts the toolkit once per process (the display comes from Xvfb).
inline bool StartToolkit(int& argc, char** argv) {
  wxApp::SetInstance(new wxApp);
  if (!wxEntryStart(argc, argv)) return false;
  wxSetAssertHandler(FailOnAssert);
  Log() = new RecordingLog;
  delete wxLog::SetActiveTarget(Log());
  return true;
}

// The handlers start-up installs before registering the forms.
inline void InitImageAndXrcHandlers() {
  wxImage::AddHandler(new wxXPMHandler);
  wxXmlResource::Get()->InitAllHandlers();
}

// Number of memory file-system handlers installed (the list is protected).
struct HandlerPeek : wxFileSystem {
  static int MemoryHandlers() {
    int n = 0;
    for (wxList::compatibility_iterator node = m_Handlers.GetFirst(); node;
         node = node->GetNext())
      if (dynamic_cast<wxMemoryFSHandler*>(node->GetData())) ++n;
    return n;
  }
};

}  // namespace formstest
