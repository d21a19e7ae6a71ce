// Registration of the enrolment forms: ID_DIALOG_GENKEYPAIR,
// ID_DIALOG_CERTREQUEST and ID_DIALOG_CERTDETAILS.
#include "embedded.h"
#include "forms.h"
#include "register.h"

// Registers three forms, each under its own name with its own XRC data, so RegisterAllForms needs
// one call for all of them.
void InitEnrolmentDialogs() {
  keydesk::forms::RegisterForm("dlg_GenKeyPair", KEYDESK_FILE("Dlg_GenKeyPair.xrc", Dlg_GenKeyPair_xrc));
  keydesk::forms::RegisterForm("dlg_CertRequest", KEYDESK_FILE("Dlg_CertRequest.xrc", Dlg_CertRequest_xrc));
  keydesk::forms::RegisterForm("dlg_CertDetails", KEYDESK_FILE("Dlg_CertDetails.xrc", Dlg_CertDetails_xrc));
}
