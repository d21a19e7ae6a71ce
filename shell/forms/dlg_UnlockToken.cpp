// Registration of the form ID_DIALOG_UNLOCKTOKEN.
#include "embedded.h"
#include "forms.h"
#include "register.h"

void InitUnlockTokenDialog() {
  keydesk::forms::RegisterForm("dlg_UnlockToken", KEYDESK_FILE("xrc_Dlg_UnlockToken.xrc", xrc_Dlg_UnlockToken_xrc));
}
