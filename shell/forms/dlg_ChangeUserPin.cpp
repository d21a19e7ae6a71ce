// Registration of the form ID_DIALOG_CHANGEUSERPIN.
#include "embedded.h"
#include "forms.h"
#include "register.h"

void InitChangeUserPinDialog() {
  keydesk::forms::RegisterForm("dlg_ChangeUserPin", KEYDESK_FILE("xrc_Dlg_ChangeUserPin.xrc", xrc_Dlg_ChangeUserPin_xrc));
}
