// Registration of the form ID_DIALOG_CHANGESOPIN.
#include "embedded.h"
#include "forms.h"
#include "register.h"

void InitChangeSOPinDialog() {
  keydesk::forms::RegisterForm("dlg_ChangeSOPin", KEYDESK_FILE("xrc_Dlg_ChangeSOPin.xrc", xrc_Dlg_ChangeSOPin_xrc));
}
