// Registration of the form ID_DIALOG_SLOTSINFO.
#include "embedded.h"
#include "forms.h"
#include "register.h"

void SlotsInfoMgrPanel() {
  keydesk::forms::RegisterForm("panel_SlotsInfo", KEYDESK_FILE("SlotsInfoPanel.xrc", SlotsInfoPanel_xrc));
}
