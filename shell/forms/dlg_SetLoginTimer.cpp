// Registration of the form ID_DIALOG_SETLOGINTIMER.
#include "embedded.h"
#include "forms.h"
#include "register.h"

void InitSetLoginTimer() {
  keydesk::forms::RegisterForm("dlg_SetLoginTimer", KEYDESK_FILE("Dlg_SetLoginTimer.xrc", Dlg_SetLoginTimer_xrc));
}
