// The slot manager and the slot model against the soft token: enumeration,
// trimming, selectors, version text, token information failures, objects,
// login and sessions.
#include <gtest/gtest.h>

#include <atomic>

#include <cstring>
#include <memory>
#include <set>
#include <string>

#include "core_testkit.h"
#include "mgr_pkcs.h"
#include "slot.h"
#include "slotmgr.h"
#include "support/simtoken_dir.h"
#include "support/test_certs.h"

using namespace keydesk::test;
using namespace keydesk::coretest;

namespace {

// Given to simtokenctl when a token is made or used and to Login afterwards, so both sides agree
// on it.
const std::string kUserPin = "246810";

// Fixture that gives each test its own soft token directory and a manager. A test prepares readers
// and tokens with Ctl first and calls Start afterwards, because Start builds the slot map from
// what the library reports at that moment. Later Ctl calls change the token but reach the model
// only when a test refreshes the slot or notifies the manager.
class SlotModel : public ::testing::Test {
protected:
    // A fatal assertion in a void helper leaves only the helper, so after a failed command the
    // calling test still runs on, already marked as failed.
    void Ctl(const std::vector<std::string>& args) {
        CmdResult r = sim_.Ctl(args);
        ASSERT_EQ(r.exitCode, 0) << Describe(r);
    }
    // Binds the library and builds the slot map.
    void Start() {
        // The binding has to come first: Initialize works through p11Func and returns false while
        // that is null.
        bound_ = std::make_unique<ScopedBinding>();
        ASSERT_TRUE(bound_->ok());
        ASSERT_TRUE(mgr_->get().Initialize());
    }
    void TearDown() override {
        // Released in the reverse order of Start, so that whatever the manager does on its way out
        // happens while the binding still exists.
        mgr_.reset();
        bound_.reset();
    }
    CK_RV Login(CMgr_Slot* slot, const std::string& pin) {
        return slot->LoginUser(reinterpret_cast<const unsigned char*>(pin.data()), pin.size());
    }

    SimTokenDir sim_;
    std::unique_ptr<ScopedBinding> bound_;
    // Created with the fixture and not in Start, so that tests which install their own function
    // list can bind by hand and still use this manager.
    std::unique_ptr<ScopedSlotMgr> mgr_ = std::make_unique<ScopedSlotMgr>();
};

// ---------------------------------------------------------------------------
// Version text

struct VersionCase {
    // The minor number counts hundredths and is written with at least two digits: 1 and 5 give
    // "1.05", 2 and 10 give "2.10". A larger value is not cut, so 255 and 255 give "255.255".
    CK_BYTE major, minor;
    const char* text;
};

class VersionText : public ::testing::TestWithParam<VersionCase> {};

TEST_P(VersionText, Format) {
    CK_VERSION v{GetParam().major, GetParam().minor};
    EXPECT_EQ(CMgr_Slot::VersionText(v), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(Cases, VersionText,
                         ::testing::Values(VersionCase{1, 5, "1.05"}, VersionCase{2, 10, "2.10"},
                                           VersionCase{3, 0, "3.00"}, VersionCase{2, 3, "2.03"},
                                           VersionCase{0, 9, "0.09"}, VersionCase{0, 99, "0.99"},
                                           VersionCase{255, 255, "255.255"}),
                         [](const ::testing::TestParamInfo<VersionCase>& i) {
                             // googletest accepts only letters, digits and underscores here, hence
                             // "v1_5" and not "v1.5". The byte is promoted to int by
                             // std::to_string and so comes out as digits, not as a character.
                             return "v" + std::to_string(i.param.major) + "_" + std::to_string(i.param.minor);
                         });

// ---------------------------------------------------------------------------
// Slot manager

TEST_F(SlotModel, EveryReaderSlotGetsOneObjectInAscendingOrder) {
    Ctl({"init", "--slots", "3"});
    // Only the middle slot gets a token, so the checks in the loop can tell a per-slot state from
    // one that is shared by the whole map.
    Ctl({"insert", "2", "--label", "second"});
    Start();
    auto& mgr = mgr_->get();
    // The map is walked under the manager's lock, the same rule that applies when the watcher
    // threads are running.
    auto g = mgr.Lock();
    ASSERT_EQ(mgr.slots.size(), 3u);
    CK_SLOT_ID expect = 1;
    for (auto& [id, slot] : mgr.slots) {
        // Compares with 1, 2 and 3 in turn, so a gap in the ids fails here just as a wrong order
        // does.
        EXPECT_EQ(id, expect++);
        ASSERT_NE(slot, nullptr);
        EXPECT_EQ(slot->slotId, id);
        EXPECT_EQ(slot->tokenPresent, id == 2);
        EXPECT_EQ(slot->tokenInfoValid, id == 2);
    }
    // GetSlot is called while g still holds the lock, so it must not block on a lock its own
    // thread already has.
    EXPECT_EQ(mgr.GetSlot(2)->tokenLabel, "second");
    EXPECT_TRUE(mgr.GetSlot(1)->tokenLabel.empty());
}

TEST_F(SlotModel, SlotsLoadTheBoundLibraryWhateverIsChosenLater) {
    Ctl({"init", "--slots", "1"});
    Ctl({"insert", "1", "--new"});
    Start();
    // Another library named after binding (a choice for the next start, a
    // changed environment): a slot that appears now still loads the bound one.
    ScopedEnv other("KEYDESK_TOKEN_LIBRARY", sim_.path() + "/other-library.so");
    // This slot is built outside the manager, after the environment has changed. Nothing here
    // creates the file the variable now names, so a slot that followed the variable would find no
    // library to load.
    CMgr_Slot slot(1);
    EXPECT_TRUE(slot._Initialize());
    EXPECT_NE(nullptr, slot.auxFunctionList);
}

TEST_F(SlotModel, GetSlotOfAnUnknownIdIsNullAndAddsNothing) {
    Ctl({"init", "--slots", "2"});
    Start();
    // Ids start at 1, so 0 lies below the range and 7 above it. The size check afterwards catches
    // a lookup that inserts an empty entry for an id it does not find.
    EXPECT_EQ(mgr_->get().GetSlot(0), nullptr);
    EXPECT_EQ(mgr_->get().GetSlot(7), nullptr);
    EXPECT_EQ(mgr_->get().slots.size(), 2u);
}

TEST_F(SlotModel, UnreadableSlotIsLeftOutAndAddedWhenItsTokenArrives) {
    Ctl({"init", "--slots", "3"});
    // The fault hits one call and is used up while Start reads the slots. The later reading in
    // _TokenInserted therefore succeeds without the fault being lifted.
    Ctl({"fail", "2", "C_GetSlotInfo", "CKR_DEVICE_ERROR"});
    Start();
    auto& mgr = mgr_->get();
    EXPECT_EQ(mgr.GetSlot(2), nullptr);
    EXPECT_EQ(mgr.slots.size(), 2u);
    Ctl({"insert", "2", "--label", "late"});
    // Called directly, in place of the monitor thread, so the result can be checked at once
    // without waiting for an event.
    mgr._TokenInserted(2);
    CMgr_Slot* slot = mgr.GetSlot(2);
    ASSERT_NE(slot, nullptr);
    EXPECT_TRUE(slot->tokenPresent);
    EXPECT_TRUE(slot->tokenInfoValid);
    EXPECT_EQ(slot->tokenLabel, "late");
}

TEST_F(SlotModel, RemovalClearsTokenDataAndClosesTheSessionButKeepsTheSlot) {
    Ctl({"init", "--slots", "1"});
    Ctl({"insert", "1", "--label", "gone soon", "--user-pin", kUserPin});
    Start();
    CMgr_Slot* slot = mgr_->get().GetSlot(1);
    ASSERT_NE(slot, nullptr);
    ASSERT_EQ(Login(slot, kUserPin), CKR_OK);
    // Kept aside because the removal sets slot->session to 0, and the library must still be asked
    // about the old handle at the end.
    CK_SESSION_HANDLE h = slot->session;
    ASSERT_NE(h, 0u);
    std::string serial = slot->serialNumber;
    Ctl({"remove", "1"});
    mgr_->get()._TokenRemoved(1);
    // The same object must stay in the map: code that holds a CMgr_Slot pointer goes on using it
    // after the token has gone.
    ASSERT_EQ(mgr_->get().GetSlot(1), slot);
    EXPECT_FALSE(slot->tokenPresent);
    EXPECT_FALSE(slot->tokenInfoValid);
    EXPECT_EQ(slot->session, 0u);
    EXPECT_TRUE(slot->tokenLabel.empty());
    EXPECT_TRUE(slot->objects.empty());
    // The other token fields keep the last token's values.
    EXPECT_EQ(slot->serialNumber, serial);
    CK_SESSION_INFO info;
    // A zeroed field alone would not show that the session itself is gone, so the library is asked
    // about the old handle.
    EXPECT_NE(p11Func->C_GetSessionInfo(h, &info), CKR_OK) << "session left open";
}

// The slot list as a library reports it in situations the soft token cannot
// produce: no reader at all, a reader attached between the two calls, a
// failing call. A wrapper around the real function list stands in.
enum class ListMode { Empty, GrowsBetweenCalls, Fails };
// C_GetSlotList is a plain function pointer and cannot carry state, so the wrapper finds the real
// list and the chosen mode in globals. Both must be set before p11Func is pointed at the wrapped
// list.
CK_FUNCTION_LIST* g_realList = nullptr;
ListMode g_listMode = ListMode::Empty;

// Follows the two-call convention: a null list asks for the count, a second call fills the buffer.
// In GrowsBetweenCalls the first call is answered truthfully, say with 2, and the second then
// reports 3 with CKR_BUFFER_TOO_SMALL.
CK_RV WrappedGetSlotList(CK_BBOOL present, CK_SLOT_ID_PTR list, CK_ULONG_PTR count) {
    switch (g_listMode) {
        case ListMode::Empty:
            *count = 0;
            return CKR_OK;
        case ListMode::Fails:
            return CKR_DEVICE_ERROR;
        case ListMode::GrowsBetweenCalls: {
            CK_RV rv = g_realList->C_GetSlotList(present, list, count);
            if (list == nullptr) return rv;
            *count += 1;  // one more reader than the buffer holds
            return CKR_BUFFER_TOO_SMALL;
        }
    }
    // Satisfies the return type for a value outside the enumeration; the three modes all return
    // inside the switch.
    return CKR_GENERAL_ERROR;
}

struct ListCase {
    const char* name;
    ListMode mode;
    // The result expected from Initialize. Having no reader is a success with an empty map,
    // whereas a failing or growing list is an error; the map stays empty in each case.
    bool ok;
};

// SlotModel already derives from testing::Test, so the parameter comes in through
// WithParamInterface. TestWithParam would bring a second Test base.
class SlotList : public SlotModel, public ::testing::WithParamInterface<ListCase> {};

TEST_P(SlotList, Initialize) {
    Ctl({"init", "--slots", "2"});
    Ctl({"insert", "1"});
    // Start is not used here, because the wrapped list has to be in place between binding and
    // Initialize.
    bound_ = std::make_unique<ScopedBinding>();
    ASSERT_TRUE(bound_->ok());
    g_realList = p11Func;
    // A copy on the stack, so the library's own table is left as it is and only calls made through
    // p11Func meet the wrapper.
    CK_FUNCTION_LIST wrapped = *p11Func;
    wrapped.C_GetSlotList = WrappedGetSlotList;
    g_listMode = GetParam().mode;
    p11Func = &wrapped;
    EXPECT_EQ(mgr_->get().Initialize(), GetParam().ok);
    EXPECT_TRUE(mgr_->get().slots.empty());
    // Has to happen before wrapped goes out of scope, since TearDown still runs with p11Func. The
    // checks above are EXPECT and not ASSERT, so a failed one does not skip this line.
    p11Func = g_realList;
}

INSTANTIATE_TEST_SUITE_P(Cases, SlotList,
                         ::testing::Values(ListCase{"no_reader", ListMode::Empty, true},
                                           ListCase{"reader_attached_between_calls", ListMode::GrowsBetweenCalls,
                                                    false},
                                           ListCase{"list_fails", ListMode::Fails, false}),
                         [](const ::testing::TestParamInfo<ListCase>& i) { return std::string(i.param.name); });

// ---------------------------------------------------------------------------
// Slot and token information

TEST_F(SlotModel, TrimmingAndSelectorsFollowTheTokenInformation) {
    // Each value is chosen so that it can be recognised again below: different PIN limits, a model
    // shorter than its field and a serial that fills all 16 bytes.
    Ctl({"init", "--slots", "1"});
    Ctl({"insert", "1", "--label", "ABCDEFGH", "--model", "abc", "--model-pad", "blank", "--serial",
         "0123456789ABCDEF", "--min-pin", "5", "--max-pin", "12", "--user-pin", kUserPin, "--so-pin",
         "87654321", "--rsa-min", "1024", "--rsa-max", "4096"});
    Start();
    CMgr_Slot* slot = mgr_->get().GetSlot(1);
    ASSERT_NE(slot, nullptr);

    CK_SLOT_INFO si;
    std::memset(&si, 0, sizeof si);
    ASSERT_EQ(p11Func->C_GetSlotInfo(1, &si), CKR_OK);
    // The field has a fixed width of 64 bytes and no terminator, so the length must be given.
    std::string rawDesc(reinterpret_cast<char*>(si.slotDescription), 64);
    // Works out the expected text independently of the model. For a description of blanks only,
    // find_last_not_of gives npos, npos + 1 wraps to 0 and the result is empty; the next check
    // rules that case out.
    EXPECT_EQ(slot->slotDescription, rawDesc.substr(0, rawDesc.find_last_not_of(' ') + 1));
    EXPECT_FALSE(slot->slotDescription.empty());
    EXPECT_NE(slot->slotManufacturer.back(), ' ');
    EXPECT_EQ(slot->SlotHardwareVersion(), CMgr_Slot::VersionText(si.hardwareVersion));
    EXPECT_EQ(slot->SlotFirmwareVersion(), CMgr_Slot::VersionText(si.firmwareVersion));
    EXPECT_EQ(slot->GetSlotFlags(), si.flags);

    CK_TOKEN_INFO ti;
    std::memset(&ti, 0, sizeof ti);
    ASSERT_EQ(p11Func->C_GetTokenInfo(1, &ti), CKR_OK);
    // The position in this array is the selector, so the order matters: 4 is the longest PIN, 5
    // the shortest and 10 the flags.
    const CK_ULONG longs[] = {ti.ulTotalPrivateMemory, ti.ulTotalPublicMemory, ti.ulFreePrivateMemory,
                              ti.ulFreePublicMemory,   ti.ulMaxPinLen,         ti.ulMinPinLen,
                              ti.ulMaxRwSessionCount,  ti.ulRwSessionCount,    ti.ulMaxSessionCount,
                              ti.ulSessionCount,       ti.flags};
    for (unsigned sel = 0; sel <= 10; ++sel) {
        if (sel == 7 || sel == 9) continue;  // session counts change with every session
        EXPECT_EQ(slot->GetTokenRetLongInfo(sel), longs[sel]) << "selector " << sel;
    }
    // Fixed numbers from the insert command, 12 and 5. They do not depend on the order of the
    // array above, which could otherwise hide a mix-up of the two limits.
    EXPECT_EQ(slot->GetTokenRetLongInfo(4), 12u);
    EXPECT_EQ(slot->GetTokenRetLongInfo(5), 5u);
    // Numeric selectors end at 10. From 11 on the same numbers select texts, and the numeric call
    // answers 0 for them as it does for wholly unknown ones.
    EXPECT_EQ(slot->GetTokenRetLongInfo(11), 0u);
    EXPECT_EQ(slot->GetTokenRetLongInfo(1000), 0u);

    struct StrCase {
        unsigned sel;
        // Owns its text, since several expectations are built from temporaries.
        std::string expect;
    };
    // Text selectors run from 11 to 17; 10 and 18 are the neighbours on either side and give an
    // empty text. Of the padded fields only the model keeps its blanks, while the label loses
    // them. The time text ends at the first zero byte, which c_str() reproduces for the
    // expectation.
    const StrCase strs[] = {
        {11, slot->slotManufacturer},
        {12, "abc             "},  // three letters and 13 blanks, kept
        {13, "0123456789ABCDEF"},
        {14, "ABCDEFGH"},          // 24 trailing blanks removed
        {15, std::string(reinterpret_cast<char*>(ti.utcTime), 16).c_str()},
        {16, CMgr_Slot::VersionText(ti.hardwareVersion)},
        {17, CMgr_Slot::VersionText(ti.firmwareVersion)},
        {10, ""},
        {18, ""},
    };
    for (const auto& c : strs) EXPECT_EQ(slot->GetTokenRetStrInfo(c.sel), c.expect) << "selector " << c.sel;

    // The limits given with --rsa-min and --rsa-max; they reach the slot through
    // C_GetMechanismInfo, not through the token information.
    EXPECT_EQ(slot->rsaMinKeyBits, 1024u);
    EXPECT_EQ(slot->rsaMaxKeyBits, 4096u);
}

// Slot descriptions the soft token never reports, through a wrapper around
// its C_GetSlotInfo; and a token without RSA key generation.
std::string g_description;
// Set together with g_description before Initialize, because the wrapper reads both while the slot
// is being built.
std::string g_manufacturer;
// The untouched list that WrappedGetSlotInfo and CountedMechanism forward to. It must be set
// before p11Func is redirected, or the wrappers would have nothing to call.
CK_FUNCTION_LIST* g_realInfo = nullptr;

// Lets the real call fill the structure and replaces only the two texts, so the flags, and with
// them the presence of a token, stay genuine. A failure is passed on unchanged.
CK_RV WrappedGetSlotInfo(CK_SLOT_ID id, CK_SLOT_INFO_PTR info) {
    CK_RV rv = g_realInfo->C_GetSlotInfo(id, info);
    if (rv != CKR_OK) return rv;
    std::memset(info->slotDescription, ' ', sizeof info->slotDescription);
    // The text must fit the field, as its whole length is copied; the longest case has exactly 64
    // bytes and leaves no blank.
    std::memcpy(info->slotDescription, g_description.data(), g_description.size());
    std::memset(info->manufacturerID, ' ', sizeof info->manufacturerID);
    std::memcpy(info->manufacturerID, g_manufacturer.data(), g_manufacturer.size());
    return CKR_OK;
}

// Refuses every mechanism, which makes the slot fall back to its default RSA bounds.
CK_RV NoMechanism(CK_SLOT_ID, CK_MECHANISM_TYPE, CK_MECHANISM_INFO_PTR) { return CKR_MECHANISM_INVALID; }

struct TrimCase {
    const char* name;
    // A std::string and not a C string, so that a zero byte inside the text survives up to the
    // wrapper.
    std::string description;  // blank-padded to 64 by the wrapper
    std::string manufacturer; // blank-padded to 32
    std::string wantDescription;
    std::string wantManufacturer;
};

class SlotTrim : public SlotModel, public ::testing::WithParamInterface<TrimCase> {};

// Initialize reads the slot information, so the texts and the wrapped list are all in place before
// it runs.
TEST_P(SlotTrim, TrailingBlanksAreRemoved) {
    Ctl({"init", "--slots", "1"});
    Ctl({"insert", "1"});
    bound_ = std::make_unique<ScopedBinding>();
    ASSERT_TRUE(bound_->ok());
    g_realInfo = p11Func;
    CK_FUNCTION_LIST wrapped = *p11Func;
    wrapped.C_GetSlotInfo = WrappedGetSlotInfo;
    wrapped.C_GetMechanismInfo = NoMechanism;
    g_description = GetParam().description;
    g_manufacturer = GetParam().manufacturer;
    p11Func = &wrapped;
    ASSERT_TRUE(mgr_->get().Initialize());
    CMgr_Slot* slot = mgr_->get().GetSlot(1);
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(slot->slotDescription, GetParam().wantDescription);
    EXPECT_EQ(slot->slotManufacturer, GetParam().wantManufacturer);
    // Selector 11 belongs to the token texts but is answered from the slot's manufacturer, so it
    // must show the same trimming.
    EXPECT_EQ(slot->GetTokenRetStrInfo(11), GetParam().wantManufacturer);
    // Without the mechanism information the usual bounds are assumed.
    EXPECT_EQ(slot->rsaMinKeyBits, 512u);
    EXPECT_EQ(slot->rsaMaxKeyBits, 2048u);
    // The manager goes here and not in TearDown, while p11Func still points to a living list;
    // wrapped ends with this function.
    mgr_.reset();
    p11Func = g_realInfo;
}

// Blanks go only at the end: the two inside "Reader  One" and those in front of "  Reader" stay.
// The zero byte case passes the length 11 (6 + 1 + 4), because the constructor without a length
// would stop at the zero and never test it.
INSTANTIATE_TEST_SUITE_P(
    Cases, SlotTrim,
    ::testing::Values(TrimCase{"all_blanks", "", "", "", ""},
                      TrimCase{"words_then_blanks", "Reader  One", "Maker Inc.", "Reader  One", "Maker Inc."},
                      TrimCase{"leading_blanks_kept", "  Reader", " M", "  Reader", " M"},
                      TrimCase{"full_width", std::string(64, 'x'), std::string(32, 'y'), std::string(64, 'x'),
                               std::string(32, 'y')},
                      TrimCase{"zero_byte_ends_the_text", std::string("Reader\0tail", 11), "Maker",
                               "Reader", "Maker"}),
    [](const ::testing::TestParamInfo<TrimCase>& i) { return std::string(i.param.name); });

// A card the module does not recognise: its token information cannot be
// read (CKR_TOKEN_NOT_RECOGNIZED), and the model asks nothing more of that
// token (OpenSC's module crashes when asked for the mechanisms of such a card).
std::atomic<int> g_mechanismCalls{0};

CK_RV NotRecognized(CK_SLOT_ID, CK_TOKEN_INFO_PTR) { return CKR_TOKEN_NOT_RECOGNIZED; }

// Counts before forwarding, so a call is noticed even if the library refuses it.
CK_RV CountedMechanism(CK_SLOT_ID id, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR info) {
    ++g_mechanismCalls;
    return g_realInfo->C_GetMechanismInfo(id, type, info);
}

TEST_F(SlotModel, UnrecognisedTokenIsNotAskedForMechanisms) {
    Ctl({"init", "--slots", "1"});
    Ctl({"insert", "1"});
    bound_ = std::make_unique<ScopedBinding>();
    ASSERT_TRUE(bound_->ok());
    g_realInfo = p11Func;
    CK_FUNCTION_LIST wrapped = *p11Func;
    wrapped.C_GetTokenInfo = NotRecognized;
    wrapped.C_GetMechanismInfo = CountedMechanism;
    // The counter is global and keeps its value between tests, so it starts from 0 here.
    g_mechanismCalls = 0;
    p11Func = &wrapped;
    ASSERT_TRUE(mgr_->get().Initialize());
    CMgr_Slot* slot = mgr_->get().GetSlot(1);
    ASSERT_NE(slot, nullptr);
    EXPECT_TRUE(slot->tokenPresent);
    EXPECT_FALSE(slot->tokenInfoValid);
    EXPECT_TRUE(slot->RefreshTokenInfo());  // a token is there, unreadable
    // Read after both Initialize and RefreshTokenInfo, so it covers the start-up path and a later
    // refresh alike.
    EXPECT_EQ(g_mechanismCalls.load(), 0);
    mgr_.reset();
    p11Func = g_realInfo;
}

TEST_F(SlotModel, ZeroPaddedModelEndsAtTheFirstZeroByte) {
    Ctl({"init", "--slots", "1"});
    // The 11 characters leave 5 zero bytes in the 16-byte field. Unlike blank padding, which the
    // model text keeps, these end the text.
    Ctl({"insert", "1", "--model", "Fendrel5500", "--model-pad", "zero"});
    Start();
    EXPECT_EQ(mgr_->get().GetSlot(1)->GetTokenRetStrInfo(12), "Fendrel5500");
}

TEST_F(SlotModel, FailedTokenInformationLeavesTheOldValuesAndMarksThemInvalid) {
    Ctl({"init", "--slots", "1"});
    Ctl({"insert", "1", "--label", "steady", "--max-pin", "14"});
    Start();
    CMgr_Slot* slot = mgr_->get().GetSlot(1);
    ASSERT_TRUE(slot->tokenInfoValid);
    // Set only after Start, so that a first good reading exists whose values can be kept.
    Ctl({"fail", "1", "C_GetTokenInfo", "CKR_DEVICE_ERROR"});
    EXPECT_TRUE(slot->RefreshTokenInfo());  // true although the reading failed
    EXPECT_FALSE(slot->tokenInfoValid);
    EXPECT_TRUE(slot->tokenPresent);
    EXPECT_EQ(slot->tokenLabel, "steady");
    EXPECT_EQ(slot->GetTokenRetLongInfo(4), 14u);
    // The fault was for one call only.
    EXPECT_TRUE(slot->RefreshTokenInfo());
    EXPECT_TRUE(slot->tokenInfoValid);
}

TEST_F(SlotModel, TokenInfoFailureAtStartUpStillEntersTheSlot) {
    Ctl({"init", "--slots", "1"});
    Ctl({"insert", "1"});
    // Set before Start this time, so that it hits the very first reading and there are no older
    // values to fall back on.
    Ctl({"fail", "1", "C_GetTokenInfo", "CKR_DEVICE_ERROR"});
    Start();
    CMgr_Slot* slot = mgr_->get().GetSlot(1);
    ASSERT_NE(slot, nullptr);
    EXPECT_TRUE(slot->tokenPresent);
    EXPECT_FALSE(slot->tokenInfoValid);
}

TEST_F(SlotModel, RefreshTokenInfoWithoutATokenIsFalse) {
    Ctl({"init", "--slots", "1"});
    Start();
    CMgr_Slot* slot = mgr_->get().GetSlot(1);
    ASSERT_NE(slot, nullptr);
    // False means that no token is there. A token that is present but cannot be read gives true,
    // with tokenInfoValid telling the difference.
    EXPECT_FALSE(slot->RefreshTokenInfo());
    EXPECT_FALSE(slot->LoadTokenData());
}

// ---------------------------------------------------------------------------
// Sessions and login

TEST_F(SlotModel, SessionHandleEdgeCases) {
    Ctl({"init", "--slots", "1"});
    Ctl({"insert", "1"});
    Start();
    CMgr_Slot* slot = mgr_->get().GetSlot(1);
    EXPECT_EQ(slot->GetSessionHandle(nullptr), CKR_ARGUMENTS_BAD);

    Ctl({"fail", "1", "C_OpenSession", "CKR_DEVICE_ERROR"});
    // Starts at 99 so that the 0 checked below must have been written by the failing call.
    CK_SESSION_HANDLE h = 99;
    EXPECT_EQ(slot->GetSessionHandle(&h), CKR_DEVICE_ERROR);
    EXPECT_EQ(h, 0u);
    EXPECT_EQ(slot->session, 0u);
    // The next call tries again and hands out the same session afterwards.
    ASSERT_EQ(slot->GetSessionHandle(&h), CKR_OK);
    EXPECT_NE(h, 0u);
    CK_SESSION_HANDLE again = 0;
    ASSERT_EQ(slot->GetSessionHandle(&again), CKR_OK);
    EXPECT_EQ(again, h);
    CK_SESSION_INFO info;
    ASSERT_EQ(p11Func->C_GetSessionInfo(h, &info), CKR_OK);
    // The session has to be read/write: PKCS #11 does not let token objects be created in a
    // read-only one, and the object tests below do that through the same call.
    EXPECT_TRUE(info.flags & CKF_RW_SESSION);
    slot->CloseSessionHandle();
    EXPECT_EQ(slot->session, 0u);
    EXPECT_NE(p11Func->C_GetSessionInfo(h, &info), CKR_OK);
}

TEST_F(SlotModel, LoginUserLogsOutFirst) {
    Ctl({"init", "--slots", "1"});
    Ctl({"insert", "1", "--user-pin", kUserPin});
    Start();
    CMgr_Slot* slot = mgr_->get().GetSlot(1);
    // Asked before any login, so the answer must be false and not an error.
    EXPECT_FALSE(slot->IsLoginAsUser());
    ASSERT_EQ(Login(slot, kUserPin), CKR_OK);
    EXPECT_TRUE(slot->IsLoginAsUser());
    // Without the C_Logout first this would be CKR_USER_ALREADY_LOGGED_IN.
    ASSERT_EQ(Login(slot, kUserPin), CKR_OK);
    EXPECT_TRUE(slot->IsLoginAsUser());
    EXPECT_EQ(slot->LogoutUser(), CKR_OK);
    // LogoutUser also gives up the session, so the next use of the slot has to open a new one.
    EXPECT_EQ(slot->session, 0u);
    EXPECT_FALSE(slot->IsLoginAsUser());
}

TEST_F(SlotModel, WrongPinIsReportedAndLeavesThePublicState) {
    Ctl({"init", "--slots", "1"});
    Ctl({"insert", "1", "--user-pin", kUserPin});
    Start();
    CMgr_Slot* slot = mgr_->get().GetSlot(1);
    EXPECT_EQ(Login(slot, "000000"), CKR_PIN_INCORRECT);
    EXPECT_FALSE(slot->IsLoginAsUser());
}

TEST_F(SlotModel, LogoutWithoutSessionReturnsTheLibrarysError) {
    Ctl({"init", "--slots", "1"});
    Ctl({"insert", "1"});
    Start();
    CMgr_Slot* slot = mgr_->get().GetSlot(1);
    // Makes sure that the logout goes out with the invalid handle 0. LogoutUser does not open a
    // session for the purpose, it returns what the library says to that handle.
    ASSERT_EQ(slot->session, 0u);
    EXPECT_EQ(slot->LogoutUser(), CKR_SESSION_HANDLE_INVALID);
}

TEST_F(SlotModel, NoTokenOrNoLibraryAnswersWithoutCallingTheLibrary) {
    Ctl({"init", "--slots", "2"});
    Ctl({"insert", "2", "--user-pin", kUserPin});
    Start();
    CMgr_Slot* empty = mgr_->get().GetSlot(1);
    CMgr_Slot* full = mgr_->get().GetSlot(2);
    // With the library bound, a missing token is reported as CKR_DEVICE_REMOVED; once p11Func is
    // null, the answer for a slot with a token is CKR_GENERAL_ERROR.
    EXPECT_EQ(Login(empty, kUserPin), CKR_DEVICE_REMOVED);
    EXPECT_EQ(empty->LogoutUser(), CKR_DEVICE_REMOVED);

    CK_FUNCTION_LIST* saved = p11Func;
    p11Func = nullptr;
    EXPECT_EQ(Login(full, kUserPin), CKR_GENERAL_ERROR);
    EXPECT_EQ(full->LogoutUser(), CKR_GENERAL_ERROR);
    // Any value but 0 will do, to show that the handle is cleared on this path too.
    CK_SESSION_HANDLE h = 5;
    EXPECT_EQ(full->GetSessionHandle(&h), CKR_GENERAL_ERROR);
    EXPECT_EQ(h, 0u);
    EXPECT_FALSE(full->IsLoginAsUser());
    EXPECT_FALSE(full->LoadTokenData());
    EXPECT_FALSE(full->RefreshSlotInfo());
    EXPECT_FALSE(full->RefreshTokenInfo());
    full->_OnTokenRemoved();  // does nothing without the library
    EXPECT_TRUE(full->tokenPresent);
    CMgr_SlotMgr other;
    EXPECT_FALSE(other.Initialize());
    // Put back before other is destroyed and before TearDown, so both run with the library
    // available.
    p11Func = saved;
}

// ---------------------------------------------------------------------------
// Objects

class SlotObjects : public SlotModel {
protected:
    // A certificate and its key from simtokenctl, plus objects made through
    // the library: a data object with a label, a certificate without one.
    void Fill() {
        // The token must already exist with kUserPin. The import runs before Start, so the
        // certificate and key are on the token when the slot is first read; the objects below are
        // then added through the slot's own session.
        KeyFiles k = certs_.MakeRsa("obj", "Object Test");
        Ctl({"import", "1", "--pin", kUserPin, "--cert", k.certPem, "--key", k.keyPem, "--label", "mine",
             "--id", "0a0b"});
        Start();
        CMgr_Slot* slot = mgr_->get().GetSlot(1);
        CK_SESSION_HANDLE s = 0;
        // No login takes place: both objects are made in the public state, so they are visible
        // without the PIN.
        ASSERT_EQ(slot->GetSessionHandle(&s), CKR_OK);
        Bytes der = TestCerts::ReadFile(k.certDer);
        CK_OBJECT_CLASS data = CKO_DATA, cert = CKO_CERTIFICATE;
        CK_CERTIFICATE_TYPE x509 = CKC_X_509;
        CK_BBOOL yes = CK_TRUE;
        // The template passes sizeof dataLabel - 1, that is 5 bytes, because the terminating zero
        // is not part of a label.
        char dataLabel[] = "notes";
        CK_BYTE value[] = {1, 2, 3};
        CK_ATTRIBUTE dataTmpl[] = {{CKA_CLASS, &data, sizeof data},
                                   {CKA_TOKEN, &yes, sizeof yes},
                                   {CKA_LABEL, dataLabel, sizeof dataLabel - 1},
                                   {CKA_VALUE, value, sizeof value}};
        CK_OBJECT_HANDLE h = 0;
        ASSERT_EQ(p11Func->C_CreateObject(s, dataTmpl, 4, &h), CKR_OK);
        CK_BYTE id[] = {0x0c};
        // Reuses the imported certificate's bytes under another id, so the empty label is what
        // should keep it out of the listing.
        CK_ATTRIBUTE certTmpl[] = {{CKA_CLASS, &cert, sizeof cert},
                                   {CKA_CERTIFICATE_TYPE, &x509, sizeof x509},
                                   {CKA_TOKEN, &yes, sizeof yes},
                                   {CKA_LABEL, nullptr, 0},
                                   {CKA_ID, id, sizeof id},
                                   {CKA_VALUE, der.data(), static_cast<CK_ULONG>(der.size())}};
        ASSERT_EQ(p11Func->C_CreateObject(s, certTmpl, 6, &h), CKR_OK);
    }
    TestCerts certs_;
};

// A multiset, so that an object listed twice shows up as a count of 2 instead of vanishing as it
// would in a set.
std::multiset<CK_OBJECT_CLASS> Classes(CMgr_Slot* slot) {
    std::multiset<CK_OBJECT_CLASS> out;
    for (const auto& o : slot->objects) out.insert(o.objClass);
    return out;
}

TEST_F(SlotObjects, DataObjectsAndUnlabelledObjectsAreLeftOutPrivateOnesNeedLogin) {
    Ctl({"init", "--slots", "1"});
    Ctl({"insert", "1", "--user-pin", kUserPin});
    // The assertions inside Fill leave only Fill; this wrapper ends the test as well.
    ASSERT_NO_FATAL_FAILURE(Fill());
    CMgr_Slot* slot = mgr_->get().GetSlot(1);

    ASSERT_TRUE(slot->LoadTokenData());
    std::multiset<CK_OBJECT_CLASS> pub = Classes(slot);
    EXPECT_EQ(pub.count(CKO_DATA), 0u);
    EXPECT_EQ(pub.count(CKO_PRIVATE_KEY), 0u);
    EXPECT_EQ(pub.count(CKO_CERTIFICATE), 1u) << "only the labelled certificate";
    // Every object left before login comes from the import, so each must carry its label and id.
    for (const auto& o : slot->objects) {
        EXPECT_EQ(o.label, "mine");
        EXPECT_EQ(o.id, (std::vector<unsigned char>{0x0a, 0x0b}));
    }

    ASSERT_EQ(Login(slot, kUserPin), CKR_OK);
    ASSERT_TRUE(slot->LoadTokenData());
    std::multiset<CK_OBJECT_CLASS> all = Classes(slot);
    EXPECT_EQ(all.count(CKO_PRIVATE_KEY), 1u);
    EXPECT_EQ(all.count(CKO_CERTIFICATE), 1u);
    EXPECT_EQ(all.count(CKO_DATA), 0u);
    // Logging in adds the private key and nothing else, so the list grows by exactly one.
    EXPECT_EQ(slot->objects.size(), pub.size() + 1);

    // The list is rebuilt, not appended to.
    ASSERT_TRUE(slot->LoadTokenData());
    // An appended list would show each class twice as often and compare unequal.
    EXPECT_EQ(Classes(slot), all);
    // Each handle reads back the class it was listed with.
    for (const auto& o : slot->objects) {
        CK_OBJECT_CLASS cls = 0;
        CK_ATTRIBUTE a{CKA_CLASS, &cls, sizeof cls};
        // Uses the session the listing left open in the slot, with the login still in force, so
        // the private key's handle can be read too.
        ASSERT_EQ(p11Func->C_GetAttributeValue(slot->session, o.handle, &a, 1), CKR_OK);
        EXPECT_EQ(cls, o.objClass);
    }
}

TEST_F(SlotObjects, AttributeFailureEndsTheListingWithFalseAndTheSearchIsFinished) {
    Ctl({"init", "--slots", "1"});
    Ctl({"insert", "1", "--user-pin", kUserPin});
    ASSERT_NO_FATAL_FAILURE(Fill());
    CMgr_Slot* slot = mgr_->get().GetSlot(1);
    // Set after Fill, so that the first attribute read of the listing uses it up. PKCS #11 allows
    // one search per session: had the failed listing not ended its own, the next would be refused
    // with CKR_OPERATION_ACTIVE.
    Ctl({"fail", "1", "C_GetAttributeValue", "CKR_DEVICE_ERROR"});
    EXPECT_FALSE(slot->LoadTokenData());
    EXPECT_TRUE(slot->objects.empty());
    // C_FindObjectsFinal ran: a new listing starts cleanly.
    EXPECT_TRUE(slot->LoadTokenData());
    EXPECT_FALSE(slot->objects.empty());
}

TEST_F(SlotObjects, RemovalEmptiesTheObjectList) {
    Ctl({"init", "--slots", "1"});
    Ctl({"insert", "1", "--user-pin", kUserPin});
    ASSERT_NO_FATAL_FAILURE(Fill());
    CMgr_Slot* slot = mgr_->get().GetSlot(1);
    ASSERT_TRUE(slot->LoadTokenData());
    ASSERT_FALSE(slot->objects.empty());
    Ctl({"remove", "1"});
    // Tells the slot directly, without the manager or a monitor thread in between.
    slot->_OnTokenRemoved();
    EXPECT_TRUE(slot->objects.empty());
    EXPECT_FALSE(slot->LoadTokenData());
}

// ---------------------------------------------------------------------------
// Renaming through the vendor table

TEST_F(SlotModel, SetTokenNameGoesThroughTheSlotsVendorTable) {
    Ctl({"init", "--slots", "1"});
    Ctl({"insert", "1", "--label", "before"});
    Start();
    CMgr_Slot* slot = mgr_->get().GetSlot(1);
    ASSERT_NE(slot->auxFunctionList, nullptr);
    ASSERT_NE(slot->library.libHandle, nullptr);
    // The slot uses the table of the library it loaded itself, so the table is usable only as long
    // as that library stays loaded.
    EXPECT_EQ(slot->auxFunctionList, slot->library.auxFunctionList);
    EXPECT_EQ(slot->SetTokenName("after"), CKR_OK);
    // Refreshing first makes the check read the label back from the token, so it proves the rename
    // arrived there.
    ASSERT_TRUE(slot->RefreshTokenInfo());
    EXPECT_EQ(slot->tokenLabel, "after");
}

}  // namespace
