// Byte arrays generated at build time from the form and bitmap files
// (cmake/embed_file.cmake); internal to keydeskforms.
#pragma once

#include <cstddef>

// Declares the embedded arrays and their sizes, and offers KEYDESK_FILE to bundle a file name, an
// array and its size into an EmbeddedFile. The size is a separate symbol because sizeof cannot be
// applied to an array declared without a length. For wipe_bmp the macro declares wipe_bmp and
// wipe_bmp_size.
#define KEYDESK_EMBEDDED(sym)                      \
  namespace keydesk::forms::embedded {             \
  extern const unsigned char sym[];                \
  extern const std::size_t sym##_size;             \
  }

// Each use opens the namespace itself, so this list must stay at global scope. A newly embedded
// file needs a line here before KEYDESK_FILE can name it.
KEYDESK_EMBEDDED(xrc_Dlg_About_xrc)
KEYDESK_EMBEDDED(xrc_Dlg_ChangeSOPin_xrc)
KEYDESK_EMBEDDED(xrc_Dlg_ChangeTokenName_xrc)
KEYDESK_EMBEDDED(xrc_Dlg_ChangeUserPin_xrc)
KEYDESK_EMBEDDED(Dlg_DelFinger_xrc)
KEYDESK_EMBEDDED(Dlg_FingerMgr_xrc)
KEYDESK_EMBEDDED(Dlg_ImportCert_xrc)
KEYDESK_EMBEDDED(xrc_Dlg_InitToken_xrc)
KEYDESK_EMBEDDED(Dlg_Login_xrc)
KEYDESK_EMBEDDED(Dlg_RegAndVerify_xrc)
KEYDESK_EMBEDDED(dlg_SelectLanguage_xrc)
KEYDESK_EMBEDDED(Dlg_SetLoginTimer_xrc)
KEYDESK_EMBEDDED(xrc_Dlg_UnlockToken_xrc)
KEYDESK_EMBEDDED(Dlg_ViewValue_xrc)
KEYDESK_EMBEDDED(DataMgrPanel_xrc)
KEYDESK_EMBEDDED(SlotInfoPanel_xrc)
KEYDESK_EMBEDDED(SlotsInfoPanel_xrc)
KEYDESK_EMBEDDED(TokenInfoPanel_xrc)
KEYDESK_EMBEDDED(Dlg_GenKeyPair_xrc)
KEYDESK_EMBEDDED(Dlg_CertRequest_xrc)
KEYDESK_EMBEDDED(Dlg_CertDetails_xrc)
KEYDESK_EMBEDDED(TalvoNgMgr_bmp)
KEYDESK_EMBEDDED(hand_bmp)
KEYDESK_EMBEDDED(wipe_bmp)

#undef KEYDESK_EMBEDDED

// An EmbeddedFile for the array `sym` under the file name `name`.
#define KEYDESK_FILE(name, sym)                                              \
  ::keydesk::forms::EmbeddedFile {                                           \
    name, ::keydesk::forms::embedded::sym, ::keydesk::forms::embedded::sym##_size \
  }
