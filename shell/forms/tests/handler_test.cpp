// The memory file-system handler across the eighteen registrations, each
// case in a fresh process (the handler list is process-wide):
//   handler_test fresh         nothing installed before start-up
//   handler_test preinstalled  the program installed a memory handler itself
#include "forms.h"
#include "wx_test_env.h"

#include <cstring>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace {

using formstest::HandlerPeek;

// Counts failed checks for the whole run; main turns any non-zero count into exit status 1.
int failures = 0;

// Records and prints one result without stopping, so a single run reports every broken
// expectation, not just the first.
void Check(bool ok, const char* what) {
  if (!ok) ++failures;
  printf("%s: %s\n", ok ? "ok" : "FAILED", what);
}

// Asks the file system for the probe file through a fresh wxFileSystem. This works because the
// handler list is shared by the whole process, not held per object. OpenFile hands over ownership
// of what it finds, hence the unique_ptr, and a null result means that no handler could supply the
// file.
bool DummyGone() {
  wxFileSystem fs;
  std::unique_ptr<wxFSFile> f(fs.OpenFile("memory:XRC_resource/dummy_file"));
  return !f;
}

// Start-up order.
const std::vector<std::pair<const char*, void (*)()>> kOrder = {
    {"InitLoginDialog", InitLoginDialog},
    {"InitChangeUserPinDialog", InitChangeUserPinDialog},
    {"InitChangeSOPinDialog", InitChangeSOPinDialog},
    {"InitChangeTokenNameDialog", InitChangeTokenNameDialog},
    {"InitUnlockTokenDialog", InitUnlockTokenDialog},
    {"InitITokenDialog", InitITokenDialog},
    {"InitDataMgrPanel", InitDataMgrPanel},
    {"TokenInfoMgrPanel", TokenInfoMgrPanel},
    {"SlotsInfoMgrPanel", SlotsInfoMgrPanel},
    {"SlotInfoMgrPanel", SlotInfoMgrPanel},
    {"InitImportCertDialog", InitImportCertDialog},
    {"InitViewValueDialog", InitViewValueDialog},
    {"InitFingerMgrDialog", InitFingerMgrDialog},
    {"InitAboutDialog", InitAboutDialog},
    {"InitSetLoginTimer", InitSetLoginTimer},
    {"InitSelectLanguage", InitSelectLanguage},
    {"InitRegAndVerifyFingerDialog", InitRegAndVerifyFingerDialog},
    {"InitDeleteFingerDialog", InitDeleteFingerDialog},
    {"InitEnrolmentDialogs", InitEnrolmentDialogs},
};

}  // namespace

int main(int argc, char** argv) {
  // strcmp gives non-zero for a mismatch, so the bracket holds only when the argument is neither
  // of the two words.
  if (argc != 2 || (std::strcmp(argv[1], "fresh") && std::strcmp(argv[1], "preinstalled"))) {
    fprintf(stderr, "usage: %s fresh|preinstalled\n", argv[0]);
    return 2;
  }
  const bool preinstalled = std::strcmp(argv[1], "preinstalled") == 0;
  // The toolkit gets an argument list holding just the program name, so it never tries to
  // interpret the mode word. The list ends in a null pointer like a real argv.
  int one = 1;
  char* args[] = {argv[0], nullptr};
  if (!formstest::StartToolkit(one, args)) {
    fprintf(stderr, "cannot start the toolkit (no display?)\n");
    return 1;
  }
  formstest::InitImageAndXrcHandlers();

  if (preinstalled) {
    // The file system takes ownership of the handler. It must be in place before RegisterAllForms,
    // since the case tests that registration notices an existing one and the count stays at 1.
    wxFileSystem::AddHandler(new wxMemoryFSHandler);
    Check(HandlerPeek::MemoryHandlers() == 1, "the program installed one memory handler");
    RegisterAllForms();
    Check(HandlerPeek::MemoryHandlers() == 1, "registration added no second handler");
  } else {
    Check(HandlerPeek::MemoryHandlers() == 0, "no memory handler before start-up");
    bool first = true;
    // Calls the registrations one at a time instead of through RegisterAllForms, so a failure
    // names the call that caused it. The count must go from 0 to 1 at the first entry and stay at
    // 1 for the rest.
    for (const auto& [name, fn] : kOrder) {
      fn();
      char what[160];
      snprintf(what, sizeof what, "one memory handler after %s%s", name,
               first ? " (the first registration installs it)" : "");
      Check(HandlerPeek::MemoryHandlers() == 1, what);
      Check(DummyGone(), "the probe file is removed again");
      first = false;
    }
  }
  Check(DummyGone(), "memory:XRC_resource/dummy_file does not exist after start-up");
  // Every form is known to the loader by name.
  for (const char* form :
       {"ID_DIALOG_LOGIN", "ID_DIALOG_CHANGEUSERPIN", "ID_DIALOG_CHANGESOPIN",
        "ID_DIALOG_CHANGETOKENNAME", "ID_DIALOG_UNLOCKTOKEN", "ID_DIALOG_INITTOKEN",
        "ID_DIALOG_DATAMGR", "ID_DIALOG_TOKENINFO", "ID_DIALOG_SLOTSINFO", "ID_DIALOG_SLOTINFO",
        "ID_DIALOG_IMPORTCERT", "ID_DIALOG_VIEWVALUE", "ID_FINGER_MGR", "ID_DIALOG_ABOUT",
        "ID_DIALOG_SETLOGINTIMER", "ID_DIALOG_SELECT_LANGUAGE", "ID_REG_VERIFY_FINGER",
        "ID_DELETE_FINGER", "ID_DIALOG_GENKEYPAIR", "ID_DIALOG_CERTREQUEST", "ID_DIALOG_CERTDETAILS"}) {
    char what[120];
    snprintf(what, sizeof what, "%s is known to the resource loader", form);
    // Looks up the form's XML node without building a window, so this shows that the resource was
    // loaded, not that the form can be created.
    Check(wxXmlResource::Get()->GetResourceNode(form) != nullptr, what);
  }
  // The recording target also keeps warnings, so one warning fails this check. It has to come
  // before wxEntryCleanup, which deletes the active log target.
  Check(formstest::Log()->errors.empty(), "no toolkit errors logged");
  wxEntryCleanup();
  return failures ? 1 : 0;
}
