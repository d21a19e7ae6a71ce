// Token work that a dialog runs on a thread of its own, so that the window
// goes on while a card works: a key generation can take a minute, a signature
// seconds. The result reaches the dialog on the GUI thread, and the dialog
// refuses to close until then (nothing can stop the token half-way).
#pragma once

#include <memory>
#include <thread>
#include <type_traits>
#include <utility>

#include <wx/dialog.h>
#include <wx/utils.h>

namespace tokenops {

class DialogWork {
public:
    explicit DialogWork(wxDialog* owner) : owner_(owner) {}
    // The dialog ends only after the work, so the thread is on its last step
    // at most; a result still queued is dropped with the dialog.
    ~DialogWork() {
        if (thread_.joinable()) thread_.join();
        if (busy_) wxEndBusyCursor();
    }
    DialogWork(const DialogWork&) = delete;
    DialogWork& operator=(const DialogWork&) = delete;

    // From the start until `done` is called.
    bool running() const { return thread_.joinable(); }

    // Runs work() (the model's call, no windows) on the thread; afterwards
    // done(result) on the GUI thread. Not while running().
    template <typename Work, typename Done>
    void Start(Work work, Done done) {
        using Result = std::decay_t<decltype(work())>;
        wxBeginBusyCursor();
        busy_ = true;
        thread_ = std::thread([this, work = std::move(work), done = std::move(done)]() mutable {
            auto result = std::make_shared<Result>(work());
            owner_->CallAfter([this, result, done = std::move(done)]() mutable {
                End();
                done(*result);
            });
        });
    }

    // For the dialog's close event: refused while the work runs.
    void OnClose(wxCloseEvent& event) {
        if (running() && event.CanVeto()) {
            event.Veto();
            return;
        }
        event.Skip();
    }
    // For the dialog's Cancel button (and Escape): ignored while the work runs.
    void OnCancel(wxCommandEvent& event) {
        if (!running()) event.Skip();
    }

private:
    void End() {
        if (thread_.joinable()) thread_.join();
        if (busy_) wxEndBusyCursor();
        busy_ = false;
    }

    wxDialog* owner_;
    std::thread thread_;
    bool busy_ = false;  // the busy cursor is shown
};

}  // namespace tokenops
