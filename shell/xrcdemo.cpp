#include "xrcdemo.h"

#include <cstdio>
#include <string>

#include <wx/image.h>
#include <wx/msgdlg.h>
#include <wx/sysopt.h>
#include <wx/xrc/xmlres.h>

#include "TokenInfoPanel.h"
#include "forms.h"
#include "mgr_pkcs.h"
#include "myframe.h"
#include "single_instance.h"
#include "slotmgr.h"
#include "slottree.h"

bool isSingleApp() {
    if (isSingleAppCore()) return true;
    // Fixed texts: the language tables are not loaded yet.
    wxMessageBox("Ostrel ya iniciado", "Mensaje", wxOK);
    return false;
}

bool MyApp::OnInit() {
    if (!isSingleApp()) return false;
    if (p11Func == nullptr) p11Func = GetP11Func();
    if (p11Func == nullptr) {
        // Without a window yet, standard error is where the user (or the
        // desktop's log) can see why keydesk did not start.
        std::fprintf(stderr, "keydesk: cannot load the token library %s: %s\n", P11ModulePath().c_str(),
                     GetP11LoadError().c_str());
        return false;
    }
    if (!GetMgr_SlotMgr()->Initialize()) {
        std::fprintf(stderr, "keydesk: the token library %s could not list its slots\n",
                     P11ModulePath().c_str());
        return false;
    }

    wxImage::AddHandler(new wxXPMHandler);
    wxXmlResource::Get()->InitAllHandlers();
    wxSystemOptions::SetOption("mac.listctrl.always_use_generic", 1);
    RegisterAllForms();

    mainFrame = new wxMainFrame();
    mainFrame->SetMinSize(wxSize(800, 600));
    SetTopWindow(mainFrame);
    mainFrame->Show();

    // The watchers post to the tree and to its token panel; both live until
    // the process ends.
    GetMgr_SlotMgr()->SetEventTargets(mainFrame->slotTree, mainFrame->slotTree->tokenInfoPanel);
    if (!GetMgr_SlotMgr()->StartMonitor()) return false;
    return GetMgr_SlotMgr()->StartTimeOut();
}
