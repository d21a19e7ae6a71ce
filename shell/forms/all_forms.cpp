/*
 * Calls the registration function of each form and panel in turn. A new form needs its call here,
 * since defining its function alone does not register it.
 */
#include "forms.h"

// Start-up order of the forms and panels.
void RegisterAllForms() {
  InitLoginDialog();
  InitChangeUserPinDialog();
  InitChangeSOPinDialog();
  InitChangeTokenNameDialog();
  InitUnlockTokenDialog();
  InitITokenDialog();
  InitDataMgrPanel();
  TokenInfoMgrPanel();
  SlotsInfoMgrPanel();
  SlotInfoMgrPanel();
  InitImportCertDialog();
  InitViewValueDialog();
  InitFingerMgrDialog();
  InitAboutDialog();
  InitSetLoginTimer();
  InitSelectLanguage();
  InitRegAndVerifyFingerDialog();
  InitDeleteFingerDialog();
  InitEnrolmentDialogs();
}
