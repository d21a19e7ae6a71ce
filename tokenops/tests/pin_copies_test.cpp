// Copies of a PIN made while the dialogs look at their fields: every heap
// block this program frees through operator delete is searched for the PIN
// (as wide characters and as UTF-8) while a check is armed. The toolkit's own
// buffers (GTK's text, malloc'ed conversion buffers) are out of reach and are
// not counted.
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include <gtest/gtest.h>
#include <wx/frame.h>
#include <wx/textctrl.h>

#include "TokenOpsCommon.h"

namespace {

std::atomic<bool> g_armed{false};
std::atomic<int> g_unwiped{0};
const char kPinUtf8[] = "97531864";
const wchar_t kPinWide[] = L"97531864";

bool Holds(const void* block, std::size_t size, const void* pattern, std::size_t length) {
    return size >= length && memmem(block, size, pattern, length) != nullptr;
}

void Inspect(void* p) {
    if (p == nullptr || !g_armed.load(std::memory_order_relaxed)) return;
    const std::size_t size = malloc_usable_size(p);
    if (Holds(p, size, kPinWide, sizeof kPinWide - sizeof(wchar_t)) ||
        Holds(p, size, kPinUtf8, sizeof kPinUtf8 - 1))
        ++g_unwiped;
}

}  // namespace

// Every allocation through operator new comes from malloc, so that the
// freed block's size is known (and sanitizer builds see matching calls).
void* operator new(std::size_t size) {
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return std::malloc(size == 0 ? 1 : size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return std::malloc(size == 0 ? 1 : size); }
void operator delete(void* p) noexcept {
    Inspect(p);
    std::free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { operator delete(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { operator delete(p); }

namespace {

class PinCopiesTest : public ::testing::Test {
protected:
    void SetUp() override {
        frame_ = new wxFrame(nullptr, wxID_ANY, "pin copies");
        field_ = new wxTextCtrl(frame_, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize,
                                wxTE_PASSWORD);
        field_->ChangeValue(wxString::FromUTF8(kPinUtf8));
    }
    void TearDown() override {
        g_armed = false;
        frame_->Destroy();
    }
    // Copies of the PIN freed unwiped while `work` runs.
    template <typename Work>
    int UnwipedCopiesDuring(Work work) {
        g_unwiped = 0;
        g_armed = true;
        work();
        g_armed = false;
        return g_unwiped.load();
    }
    wxFrame* frame_ = nullptr;
    wxTextCtrl* field_ = nullptr;
};

// The check itself sees a copy left behind (so a pass below means something).
TEST_F(PinCopiesTest, CheckSeesAnUnwipedCopy) {
    EXPECT_GT(UnwipedCopiesDuring([&] { EXPECT_EQ(field_->GetValue().length(), 8u); }), 0);
}

// Counting the characters on every keystroke leaves no copy of the PIN.
TEST_F(PinCopiesTest, CountingCharactersLeavesNoCopy) {
    long count = 0;
    EXPECT_EQ(UnwipedCopiesDuring([&] {
                  for (int i = 0; i < 5; ++i) count = tokenops::FieldCharCount(field_);
              }),
              0);
    EXPECT_EQ(count, 8);
}

TEST_F(PinCopiesTest, ReadingThePinLeavesNoCopy) {
    EXPECT_EQ(UnwipedCopiesDuring([&] {
                  keydesk::SecureString pin = tokenops::ReadSecretUtf8(field_);
                  EXPECT_EQ(pin.size(), 8u);
              }),
              0);
}

TEST_F(PinCopiesTest, CountStopsAtTheFirstLine) {
    wxTextCtrl* multi = new wxTextCtrl(frame_, wxID_ANY, "ab\ncdef", wxDefaultPosition, wxDefaultSize,
                                       wxTE_MULTILINE);
    EXPECT_EQ(tokenops::FieldCharCount(multi), 2);
    EXPECT_EQ(tokenops::FieldCharCount(nullptr), 0);
}

}  // namespace
