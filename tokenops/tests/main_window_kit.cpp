/*
 * Opens the real main window inside a temporary working directory, selects a token's node and
 * later undoes both. Opening must come first, since it fills the tree and panel pointers that
 * selecting a slot and finding its child rely on. The pointers belong to the window, so closing
 * clears them together with the globals.
 */
#include "main_window_kit.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "TokenInfoPanel.h"
#include "myframe.h"
#include "slottree.h"

namespace tokenopstest {

void MainWindowFixture::OpenMainWindow(const char* dirName, unsigned long slot) {
    // The window reads its settings below the working directory.
    cwd_ = std::make_unique<keydesk::test::TempDir>(dirName);
    char buf[4096];
    ASSERT_NE(getcwd(buf, sizeof buf), nullptr);
    oldCwd_ = buf;
    ASSERT_EQ(chdir(cwd_->path().c_str()), 0);
    g_SlotsTree = nullptr;
    main_ = new wxMainFrame();
    main_->Show();
    tree_ = main_->slotTree;
    ASSERT_NE(tree_, nullptr);
    ASSERT_EQ(g_SlotsTree, tree_);
    panel_ = tree_->tokenInfoPanel;
    ASSERT_NE(panel_, nullptr);
    SelectSlot(slot);
}

void MainWindowFixture::SelectSlot(unsigned long slot) {
    item_ = tree_->GetItemIdBySlotId(slot);
    ASSERT_TRUE(item_.IsOk());
    ASSERT_NE(item_, tree_->rootItem);
    tree_->SelectItem(item_);
    ASSERT_EQ(panel_->slotId, slot);
}

void MainWindowFixture::CloseMainWindow() {
    if (main_ != nullptr) main_->Destroy();
    main_ = nullptr;
    tree_ = nullptr;
    panel_ = nullptr;
    g_SlotsTree = nullptr;
    g_SelItem = wxTreeItemId();
    // Leave the temporary directory before cwd_ is reset; an empty oldCwd_ means it was not
    // entered.
    if (!oldCwd_.empty()) (void)chdir(oldCwd_.c_str());
    oldCwd_.clear();
    cwd_.reset();
}

wxTreeItemId MainWindowFixture::Child() {
    wxTreeItemIdValue cookie;
    return tree_->GetFirstChild(item_, cookie);
}

}  // namespace tokenopstest
