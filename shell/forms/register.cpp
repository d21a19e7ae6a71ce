#include "register.h"

#include <wx/filesys.h>
#include <wx/fs_mem.h>
#include <wx/string.h>
#include <wx/xrc/xmlres.h>

#include <memory>

namespace keydesk::forms {
namespace {

const char kDir[] = "XRC_resource/";

// Probes the memory file system with a throw-away file: when it cannot be
// opened no handler is installed yet, so the first registration installs one
// and the others find it.
void EnsureMemoryHandler() {
  const wxString dummy = wxString(kDir) + "dummy_file";
  wxMemoryFSHandler::AddFile(dummy, wxString("dummy one"));
  bool found = false;
  {
    wxFileSystem fs;
    std::unique_ptr<wxFSFile> file(fs.OpenFile("memory:" + dummy, wxFS_READ));
    found = file != nullptr;
  }
  wxMemoryFSHandler::RemoveFile(dummy);
  if (!found) wxFileSystem::AddHandler(new wxMemoryFSHandler);
}

wxString MemoryName(const char* prefix, const EmbeddedFile& f) {
  return wxString(kDir) + wxString::FromUTF8(prefix) + "$" + wxString::FromUTF8(f.fileName);
}

}  // namespace

void RegisterForm(const char* prefix, const EmbeddedFile& form,
                  std::initializer_list<EmbeddedFile> bitmaps) {
  EnsureMemoryHandler();
  for (const EmbeddedFile& bmp : bitmaps)
    wxMemoryFSHandler::AddFileWithMimeType(MemoryName(prefix, bmp), bmp.data, bmp.size,
                                           "image/x-ms-bmp");
  const wxString formName = MemoryName(prefix, form);
  wxMemoryFSHandler::AddFileWithMimeType(formName, form.data, form.size, "text/xml");
  wxXmlResource::Get()->Load("memory:" + formName);
}

}  // namespace keydesk::forms
