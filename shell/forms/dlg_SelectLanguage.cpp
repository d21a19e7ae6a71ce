// Registration of the form ID_DIALOG_SELECT_LANGUAGE.
#include "embedded.h"
#include "forms.h"
#include "register.h"

void InitSelectLanguage() {
  keydesk::forms::RegisterForm("dlg_SelectLanguage", KEYDESK_FILE("dlg_SelectLanguage.xrc", dlg_SelectLanguage_xrc));
}
