// Registration of the form ID_DIALOG_TOKENINFO.
#include "embedded.h"
#include "forms.h"
#include "register.h"

void TokenInfoMgrPanel() {
  keydesk::forms::RegisterForm("panel_TokenInfo", KEYDESK_FILE("TokenInfoPanel.xrc", TokenInfoPanel_xrc));
}
