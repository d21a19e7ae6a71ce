// Registration of the form ID_DIALOG_INITTOKEN.
#include "embedded.h"
#include "forms.h"
#include "register.h"

void InitITokenDialog() {
  keydesk::forms::RegisterForm("dlg_InitToken", KEYDESK_FILE("xrc_Dlg_InitToken.xrc", xrc_Dlg_InitToken_xrc));
}
