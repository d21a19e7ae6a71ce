// Registration of the form ID_DIALOG_LOGIN.
#include "embedded.h"
#include "forms.h"
#include "register.h"

void InitLoginDialog() {
  keydesk::forms::RegisterForm("dlg_Login", KEYDESK_FILE("Dlg_Login.xrc", Dlg_Login_xrc));
}
