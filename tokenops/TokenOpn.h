// The token administration dialogs and the PIN error functions.
#pragma once

#include "ChangeSOPinDlg.h"
#include "ChangeTokenNameDlg.h"
#include "ChangeUserPinDlg.h"
#include "InitTokenDlg.h"
#include "LoginDlg.h"
#include "PinErrorMsg.h"
#include "SetLoginTimerDlg.h"
#include "UnlockTokenDlg.h"
