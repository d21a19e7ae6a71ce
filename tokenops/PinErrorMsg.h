// The one message that tells the user about a refused PIN: wrong PIN, tries
// left, last try or blocked PIN, read from the token after the failed call.
#pragma once

#include "pkcs11.h"

class wxWindow;

// For the user PIN (login and change of the user PIN).
void ViewErrorUsrPinMsg(CK_RV result, CK_FUNCTION_LIST* functions, CK_SLOT_ID slotId,
                        wxWindow* parent);
// For the SO PIN (change of the SO PIN, unlock, initialisation).
void ViewErrorSOPinMsg(CK_RV result, CK_FUNCTION_LIST* functions, CK_SLOT_ID slotId,
                       wxWindow* parent);
