// Registration of the form ID_DIALOG_CHANGETOKENNAME.
#include "embedded.h"
#include "forms.h"
#include "register.h"

// Passes the embedded XRC data to RegisterForm under the form's name, without extra files.
void InitChangeTokenNameDialog() {
  keydesk::forms::RegisterForm("dlg_ChangeTokenName", KEYDESK_FILE("xrc_Dlg_ChangeTokenName.xrc", xrc_Dlg_ChangeTokenName_xrc));
}
