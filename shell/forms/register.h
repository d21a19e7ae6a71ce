// Shared steps of the form registration functions (internal to keydeskforms).
#pragma once

#include <cstddef>
#include <initializer_list>

namespace keydesk::forms {

// One file compiled into the program: its bytes and its own file name.
struct EmbeddedFile {
  const char* fileName;           // e.g. "Dlg_Login.xrc", "TalvoNgMgr.bmp"
  const unsigned char* data;
  std::size_t size;
};

// Registers one form: makes sure a memory file-system handler is installed,
// adds the bitmaps as "XRC_resource/<prefix>$<file>" ("image/x-ms-bmp"), then
// the form ("text/xml"), and loads the form into the XRC resource loader.
void RegisterForm(const char* prefix, const EmbeddedFile& form,
                  std::initializer_list<EmbeddedFile> bitmaps = {});

}  // namespace keydesk::forms
