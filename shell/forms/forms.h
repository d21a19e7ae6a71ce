// Embedded form resources of keydesk: every dialog and panel form (XRC) and
// the bitmaps they show, placed in the toolkit's in-memory file system under
// "XRC_resource/" and loaded into the XRC resource loader.
//
// Start-up registers the image and XRC handlers first, then calls
// RegisterAllForms() (or the eighteen functions in the same order). Windows
// then load their form by name into their own object:
//   wxXmlResource::Get()->LoadDialog(this, parent, "ID_DIALOG_LOGIN");
//   wxXmlResource::Get()->LoadPanel(this, parent, "ID_DIALOG_TOKENINFO");
#pragma once

// One function per form; each registers the form's bitmaps and the form.
void InitLoginDialog();               // ID_DIALOG_LOGIN
void InitChangeUserPinDialog();       // ID_DIALOG_CHANGEUSERPIN
void InitChangeSOPinDialog();         // ID_DIALOG_CHANGESOPIN
void InitChangeTokenNameDialog();     // ID_DIALOG_CHANGETOKENNAME
void InitUnlockTokenDialog();         // ID_DIALOG_UNLOCKTOKEN
void InitITokenDialog();              // ID_DIALOG_INITTOKEN
void InitDataMgrPanel();              // ID_DIALOG_DATAMGR
void TokenInfoMgrPanel();             // ID_DIALOG_TOKENINFO
void SlotsInfoMgrPanel();             // ID_DIALOG_SLOTSINFO
void SlotInfoMgrPanel();              // ID_DIALOG_SLOTINFO
void InitImportCertDialog();          // ID_DIALOG_IMPORTCERT
void InitViewValueDialog();           // ID_DIALOG_VIEWVALUE
void InitFingerMgrDialog();           // ID_FINGER_MGR
void InitAboutDialog();               // ID_DIALOG_ABOUT
void InitSetLoginTimer();             // ID_DIALOG_SETLOGINTIMER
void InitSelectLanguage();            // ID_DIALOG_SELECT_LANGUAGE
void InitRegAndVerifyFingerDialog();  // ID_REG_VERIFY_FINGER
void InitDeleteFingerDialog();        // ID_DELETE_FINGER
// The enrolment dialogs of the object panel: ID_DIALOG_GENKEYPAIR,
// ID_DIALOG_CERTREQUEST and ID_DIALOG_CERTDETAILS.
void InitEnrolmentDialogs();

// All of them, in the start-up order (the order of the declarations above).
// Call once, on the GUI thread, after wxXmlResource::Get()->InitAllHandlers().
void RegisterAllForms();

// The 16x16 XPM icons are in icons.h (slot tree: slot_xpm, incard_xpm,
// cert_xpm; data panel: data_rootdata_xpm, data_cert_xpm, data_pubkey_xpm,
// data_prikey_xpm).
