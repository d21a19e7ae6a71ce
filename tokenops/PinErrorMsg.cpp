#include "PinErrorMsg.h"

#include <wx/string.h>

#include "TokenOpsCommon.h"
#include "mgr_pkcs.h"
#include "vendor_table.h"
#include "wxmultilang.h"

namespace {

struct PinMessages {
    unsigned long lenRangeNo;
    const char* lenRange;
    unsigned long lockedNo;
    const char* locked;
    unsigned long notRecognizedNo;
    const char* notRecognized;
    CK_FLAGS lockedFlag;
    unsigned long wrongLockedNo;
    const char* wrongLocked;
    CK_FLAGS finalTryFlag;
    unsigned long finalTryNo;
    const char* finalTry;
    unsigned long triesLeftNo;
    const char* triesLeft;
    std::size_t triesByte;  // byte of the vendor PIN record holding the tries left
    bool user;
};

const PinMessages kUserMessages = {
    802, "The PIN is too long",
    801, "Token is blocked by User PIN.",
    10129, "Card not recognized",
    CKF_USER_PIN_LOCKED, 803, "Wrong PIN!\n\n The token is blocked.",
    CKF_USER_PIN_FINAL_TRY, 804,
    "Wrong PIN\n\nThis is the LAST PIN attempt, if the PIN is still wrong, the token will be blocked.",
    805, "Wrong PIN.\n\n This is left times is>>%d",
    AUX_PIN_INFO_USER_TRIES, true};

const PinMessages kSOMessages = {
    836, "SO PIN is too long!",
    835, "Token is blocked by SO PIN!",
    101129, "Card not recognized",
    CKF_SO_PIN_LOCKED, 837, "Wrong SO PIN\n\nYour token is blocked by SO PIN!",
    CKF_SO_PIN_FINAL_TRY, 838,
    "Wrong SO PIN\n\n This is the LAST SO PIN attempt, if the PIN is still wrong, the token will be blocked.",
    839, "Wrong SO PIN.\n\n This is left times is>>%d",
    AUX_PIN_INFO_SO_TRIES, false};

void ViewErrorPinMsg(const PinMessages& m, CK_RV result, CK_FUNCTION_LIST* functions,
                     CK_SLOT_ID slotId, wxWindow* parent) {
    if (result == CKR_OK || result == CKR_USER_ALREADY_LOGGED_IN) return;
    if (result == CKR_PIN_LEN_RANGE) return tokenops::ShowUserMessage(parent, m.lenRangeNo, m.lenRange);
    if (result == CKR_PIN_LOCKED) return tokenops::ShowUserMessage(parent, m.lockedNo, m.locked);
    if (result == CKR_TOKEN_NOT_RECOGNIZED)
        return tokenops::ShowUserMessage(parent, m.notRecognizedNo, m.notRecognized);
    if (functions == nullptr) return;

    CK_TOKEN_INFO info{};
    const CK_RV infoRv = functions->C_GetTokenInfo(slotId, &info);
    if (infoRv != CKR_OK) {
        if (m.user) return tokenops::ShowUserMessage(parent, 11129, "ostrel offline!");
        // Not looked up: the value itself is the message.
        return tokenops::ShowUserText(parent, wxString::Format(" [0x%08lx]", static_cast<unsigned long>(infoRv)));
    }
    if (info.flags & m.lockedFlag) return tokenops::ShowUserMessage(parent, m.wrongLockedNo, m.wrongLocked);
    if (info.flags & m.finalTryFlag) return tokenops::ShowUserMessage(parent, m.finalTryNo, m.finalTry);

    VendorExtensionTable* aux = GetP11AuxFunc();
    if (aux == nullptr || aux->AuxGetPinInfo == nullptr) return;
    CK_BYTE record[AUX_PIN_INFO_SIZE] = {};
    if (aux->AuxGetPinInfo(slotId, record) != CKR_OK) return;
    const unsigned int triesLeft = record[m.triesByte];
    tokenops::ShowUserText(parent, tokenops::FormatNumbers(__(m.triesLeftNo, m.triesLeft), triesLeft));
}

}  // namespace

void ViewErrorUsrPinMsg(CK_RV result, CK_FUNCTION_LIST* functions, CK_SLOT_ID slotId,
                        wxWindow* parent) {
    ViewErrorPinMsg(kUserMessages, result, functions, slotId, parent);
}

void ViewErrorSOPinMsg(CK_RV result, CK_FUNCTION_LIST* functions, CK_SLOT_ID slotId,
                       wxWindow* parent) {
    ViewErrorPinMsg(kSOMessages, result, functions, slotId, parent);
}
