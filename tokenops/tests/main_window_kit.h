// The real main window on the soft token, for fixtures that test what its
// panels open: settings below a working directory of the test's own, and
// the token's node selected, which fills the token panel.
#pragma once

#include <memory>
#include <string>

#include <wx/treebase.h>

#include "support/env.h"

class wxMainFrame;
class wxSlotTree;
class wxTokenInfoPanel;

namespace tokenopstest {

class MainWindowFixture {
protected:
    // Opens the window and selects slot's node; fatal test failures when the
    // window, its tree or the node is missing.
    void OpenMainWindow(const char* dirName, unsigned long slot);
    // Destroys the window and returns to the earlier working directory.
    void CloseMainWindow();
    void SelectSlot(unsigned long slot);
    // The first child of the selected slot's node.
    wxTreeItemId Child();

    std::unique_ptr<keydesk::test::TempDir> cwd_;
    std::string oldCwd_;
    wxMainFrame* main_ = nullptr;
    wxSlotTree* tree_ = nullptr;
    wxTokenInfoPanel* panel_ = nullptr;
    wxTreeItemId item_;
};

}  // namespace tokenopstest
