/*
 * Decides what becomes of a modal dialog before its loop starts. The toolkit calls Enter from
 * ShowModal: wxID_NONE lets the dialog open, and another value becomes its result without showing
 * it. Scripts wait in a first-in, first-out queue, and each is used up by one dialog. Exit drops
 * the guard timer once the dialog is done.
 */
#include "support/wx_modal_hook.h"

#include <cxxabi.h>

#include <cstdlib>
#include <typeinfo>

#include <wx/app.h>
#include <wx/msgdlg.h>

namespace keydesk::test {

ModalHook& ModalHook::Get() {
    static ModalHook hook;
    return hook;
}

void ModalHook::Expect(Script script) { pending_.push_back(std::move(script)); }

void ModalHook::Reset() {
    shown.clear();
    messages.clear();
    pending_.clear();
    guardsFired = 0;
}

int ModalHook::Enter(wxDialog* dialog) {
    ShownModal d;
    int status = 0;
    // The demangled name is allocated with malloc, hence the free below; on failure it is null and
    // the raw type name is used.
    char* demangled = abi::__cxa_demangle(typeid(*dialog).name(), nullptr, nullptr, &status);
    d.className = demangled != nullptr ? demangled : typeid(*dialog).name();
    std::free(demangled);
    d.title = std::string(dialog->GetTitle().utf8_str());
    d.parent = dialog->GetParent();
    if (auto* box = dynamic_cast<wxMessageDialogBase*>(dialog)) {
        d.messageBox = true;
        d.message = box->GetMessage();
        d.caption = box->GetCaption();
        shown.push_back(d);
        messages.push_back(d);
        return (box->GetMessageDialogStyle() & wxYES_NO) ? wxID_YES : wxID_OK;
    }
    shown.push_back(d);
    // A queued script makes the dialog open even when showUnscripted is false.
    if (pending_.empty() && !policy.showUnscripted) return wxID_CANCEL;

    auto timer = std::make_unique<wxTimer>();
    const int guardResult = policy.guardResult;
    timer->Bind(wxEVT_TIMER, [this, dialog, guardResult](wxTimerEvent&) {
        if (dialog->IsModal()) {
            ++guardsFired;
            dialog->EndModal(guardResult);
        }
    });
    timer->StartOnce(policy.guardMs);
    guards_[dialog] = std::move(timer);
    if (!pending_.empty()) {
        Script script = std::move(pending_.front());
        pending_.erase(pending_.begin());
        const bool endIfOpen = policy.endWhenScriptLeavesOpen;
        // Deferred because the dialog is not modal yet while Enter runs, so EndModal would have no
        // loop to end.
        wxTheApp->CallAfter([dialog, script, endIfOpen]() {
            script(dialog);
            if (endIfOpen && dialog->IsModal()) dialog->EndModal(kLeftOpen);
        });
    }
    return wxID_NONE;  // show it for real
}

void ModalHook::Exit(wxDialog* dialog) {
    auto it = guards_.find(dialog);
    if (it == guards_.end()) return;
    it->second->Stop();
    guards_.erase(it);
}

int RunModal(wxDialog& dialog, const std::function<void()>& script) {
    // Queued before ShowModal, which takes the oldest script: one left over from earlier would run
    // here instead.
    ModalHook::Get().Expect([script](wxDialog*) { script(); });
    return dialog.ShowModal();
}

}  // namespace keydesk::test
