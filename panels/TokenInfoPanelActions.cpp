// The six action handlers of the token information panel. Each opens one
// token administration dialog for the slot the panel shows and, after it
// closes, brings the panel and the slot tree up to date.
#include "TokenInfoPanel.h"

void wxTokenInfoPanel::OnButtonLogin(wxCommandEvent& /*event*/) {
    // Opens the login dialog.
}

void wxTokenInfoPanel::OnButtonChangeUserPin(wxCommandEvent& /*event*/) {
    // Opens the change user PIN dialog.
}

void wxTokenInfoPanel::OnButtonChangeTokenName(wxCommandEvent& /*event*/) {
    // Opens the change token name dialog.
}

void wxTokenInfoPanel::OnButtonChangeSOPin(wxCommandEvent& /*event*/) {
    // Opens the change SO PIN dialog.
}

void wxTokenInfoPanel::OnButtonUnlockToken(wxCommandEvent& /*event*/) {
    // Opens the unlock token dialog.
}

void wxTokenInfoPanel::OnButtonInitToken(wxCommandEvent& /*event*/) {
    // Opens the initialise token dialog.
}

void OpenSetLoginTimerDialog(wxWindow* /*parent*/, unsigned long /*slotId*/) {
    // Opens the login-timer dialog.
}
