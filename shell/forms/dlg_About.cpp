// Registration of the form ID_DIALOG_ABOUT.
#include "embedded.h"
#include "forms.h"
#include "register.h"

// Registers the form's XRC data together with the one bitmap passed as an extra file.
void InitAboutDialog() {
  keydesk::forms::RegisterForm("dlg_About", KEYDESK_FILE("xrc_Dlg_About.xrc", xrc_Dlg_About_xrc),
                               {KEYDESK_FILE("TalvoNgMgr.bmp", TalvoNgMgr_bmp)});
}
