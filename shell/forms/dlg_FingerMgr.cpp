// Registration of the form ID_FINGER_MGR.
#include "embedded.h"
#include "forms.h"
#include "register.h"

// Registers the form with a bitmap whose file name, ._hand.bmp, differs from its array's name.
void InitFingerMgrDialog() {
  keydesk::forms::RegisterForm("dlg_FingerMgr", KEYDESK_FILE("Dlg_FingerMgr.xrc", Dlg_FingerMgr_xrc),
                               {KEYDESK_FILE("._hand.bmp", hand_bmp)});
}
