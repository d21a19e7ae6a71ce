// Registration of the form ID_DIALOG_DATAMGR.
#include "embedded.h"
#include "forms.h"
#include "register.h"

void InitDataMgrPanel() {
  keydesk::forms::RegisterForm("panel_DataMgr", KEYDESK_FILE("DataMgrPanel.xrc", DataMgrPanel_xrc));
}
