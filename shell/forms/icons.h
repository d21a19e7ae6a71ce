// The 16x16 XPM icons of keydesk's trees, as C arrays for wxBitmap/wxImage:
//   slot tree:  slot_xpm (empty reader), incard_xpm (reader with a token),
//               cert_xpm (certificate)
//   data panel: data_rootdata_xpm (group), data_cert_xpm, data_pubkey_xpm,
//               data_prikey_xpm
// Each array is static, so every file that includes this has its own copy;
// include it only where the image lists are built.
#pragma once

#include "icons/slot.xpm"
#include "icons/incard.xpm"
#include "icons/cert.xpm"
#include "icons/data_rootdata.xpm"
#include "icons/data_cert.xpm"
#include "icons/data_pubkey.xpm"
#include "icons/data_prikey.xpm"
