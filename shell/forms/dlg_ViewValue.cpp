// Registration of the form ID_DIALOG_VIEWVALUE.
#include "embedded.h"
#include "forms.h"
#include "register.h"

void InitViewValueDialog() {
  keydesk::forms::RegisterForm("dlg_ViewValue", KEYDESK_FILE("Dlg_ViewValue.xrc", Dlg_ViewValue_xrc));
}
