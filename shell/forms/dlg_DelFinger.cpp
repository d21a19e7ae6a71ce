// Registration of the form ID_DELETE_FINGER.
#include "embedded.h"
#include "forms.h"
#include "register.h"

// Registers the form with TalvoNgMgr.bmp, the same embedded bitmap that the About form uses.
void InitDeleteFingerDialog() {
  keydesk::forms::RegisterForm("dlg_DelFinger", KEYDESK_FILE("Dlg_DelFinger.xrc", Dlg_DelFinger_xrc),
                               {KEYDESK_FILE("TalvoNgMgr.bmp", TalvoNgMgr_bmp)});
}
