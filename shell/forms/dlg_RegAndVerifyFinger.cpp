// Registration of the form ID_REG_VERIFY_FINGER.
#include "embedded.h"
#include "forms.h"
#include "register.h"

// Registers the form with two bitmaps; its registration name is longer than the name of its XRC
// file.
void InitRegAndVerifyFingerDialog() {
  keydesk::forms::RegisterForm("dlg_RegAndVerifyFinger", KEYDESK_FILE("Dlg_RegAndVerify.xrc", Dlg_RegAndVerify_xrc),
                               {KEYDESK_FILE("TalvoNgMgr.bmp", TalvoNgMgr_bmp), KEYDESK_FILE("wipe.bmp", wipe_bmp)});
}
