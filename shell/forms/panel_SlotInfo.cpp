// Registration of the form ID_DIALOG_SLOTINFO.
#include "embedded.h"
#include "forms.h"
#include "register.h"

void SlotInfoMgrPanel() {
  keydesk::forms::RegisterForm("panel_SlotInfo", KEYDESK_FILE("SlotInfoPanel.xrc", SlotInfoPanel_xrc));
}
