// Registration of the form ID_DIALOG_IMPORTCERT.
#include "embedded.h"
#include "forms.h"
#include "register.h"

void InitImportCertDialog() {
  keydesk::forms::RegisterForm("dlg_ImportCert", KEYDESK_FILE("Dlg_ImportCert.xrc", Dlg_ImportCert_xrc));
}
