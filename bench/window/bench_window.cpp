// keydesk's window on the soft token:
//  - start-up to the shown main window with 16 reader slots, 8 of them holding
//    a token with 100 objects (each run in a fresh process: the library
//    binding and the slot manager belong to the process);
//  - the slot-event round trip: from starting `simtokenctl insert` or
//    `remove` to the updated node in the running window's tree.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <wx/app.h>
#include <wx/evtloop.h>
#include <wx/init.h>
#include <wx/utils.h>

#include "myframe.h"
#include "single_instance.h"
#include "slotmgr.h"
#include "slottree.h"
#include "support/command.h"
#include "support/env.h"
#include "support/p11.h"
#include "support/paths.h"
#include "xrcdemo.h"

// Runs in two modes. The parent fills a temporary soft token, passes its location on through the
// environment, starts the toolkit and runs the benchmarks under one active event loop. The
// start-up benchmark launches this executable again in child mode and reads the measured seconds
// from the child's standard output. The round-trip benchmark instead starts keydesk once inside
// the parent and polls its slot tree. Nothing runs the event loop in the background, so every wait
// has to pump events itself.
wxIMPLEMENT_APP_NO_MAIN(MyApp);

namespace {

using keydesk::test::RunCommand;
using keydesk::test::RunSimTokenCtl;
using Clock = std::chrono::steady_clock;

constexpr int kSlots = 16;
constexpr int kTokens = 8;
constexpr int kObjectsPerToken = 100;
const char* kUserPin = "123456";

// Path of this executable, set at the top of main, so that the start-up benchmark can launch it
// again.
std::string g_self;

void Check(bool ok, const std::string& what) {
    if (ok) return;
    std::fprintf(stderr, "bench_window: %s\n", what.c_str());
    std::exit(1);
}

void CtlOrDie(const std::vector<std::string>& args) {
    const auto r = RunSimTokenCtl(args);
    // The message is built even on success, so args must hold at least the command name.
    Check(r.exitCode == 0, "simtokenctl " + args[0] + ": " + keydesk::test::Describe(r));
}

// A working directory with the language files and English settings.
void PrepareWorkDir(const std::string& dir) {
    const std::string lang = dir + "/Ostrel Verurirurivuz de Token.app/Contents/Resources/lang/";
    Check(RunCommand({"mkdir", "-p", lang}).exitCode == 0, "mkdir");
    for (const char* name : {"keydesk_1033.lng", "keydesk_3082.lng", "keydesk_2052.lng"}) {
        std::ifstream in(std::string(KEYDESK_BENCH_LANG_SOURCE_DIR) + "/" + name, std::ios::binary);
        std::ofstream(lang + name, std::ios::binary) << in.rdbuf();
    }
    // Eight bytes in native byte order; 1033 matches the number in keydesk_1033.lng.
    const int32_t record[2] = {0, 1033};
    std::ofstream(lang + "TvoMgr.cfg", std::ios::binary)
        .write(reinterpret_cast<const char*>(record), sizeof record);
}

// 16 slots; tokens in the odd ones, each with 100 data objects.
void PrepareTokens() {
    CtlOrDie({"init", "--slots", std::to_string(kSlots)});
    for (int i = 0; i < kTokens; ++i) {
        // Gives slots 1, 3, ... 15. Slots 2 and 4 stay empty, and the event benchmarks rely on
        // that for their first insert.
        const std::string slot = std::to_string(2 * i + 1);
        CtlOrDie({"insert", slot, "--new", "--label", "Bench " + slot, "--user-pin", kUserPin});
    }
    keydesk::test::P11Module module(keydesk::test::SimTokenLibraryPath());
    Check(module.ok(), "loading the soft token: " + module.error());
    CK_FUNCTION_LIST_PTR fn = module.fn();
    for (int i = 0; i < kTokens; ++i) {
        CK_SESSION_HANDLE session = 0;
        // Creating token objects needs a read-write session.
        Check(fn->C_OpenSession(2 * i + 1, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr,
                                &session) == CKR_OK,
              "C_OpenSession");
        Check(fn->C_Login(session, CKU_USER, (CK_UTF8CHAR_PTR)kUserPin, std::strlen(kUserPin)) ==
                  CKR_OK,
              "C_Login");
        for (int k = 0; k < kObjectsPerToken; ++k) {
            CK_OBJECT_CLASS cls = CKO_DATA;
            CK_BBOOL yes = CK_TRUE;
            std::string label = "object " + std::to_string(k);
            std::string value(64, static_cast<char>('a' + k % 26));
            // The template only points at the locals above, so they must live until C_CreateObject
            // returns. CKA_TOKEN makes the object outlast this session; otherwise the processes
            // started later would not find it.
            CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                                {CKA_TOKEN, &yes, sizeof yes},
                                {CKA_LABEL, label.data(), label.size()},
                                {CKA_VALUE, value.data(), value.size()}};
            CK_OBJECT_HANDLE h = 0;
            Check(fn->C_CreateObject(session, t, 4, &h) == CKR_OK, "C_CreateObject");
        }
        fn->C_Logout(session);
        fn->C_CloseSession(session);
    }
}

// One bounded turn of the event loop. It dispatches at most 1000 toolkit events, so a steady
// stream cannot hold up the caller's deadline check, then delivers events queued with QueueEvent
// and does idle work. Without an active loop only the last two steps run.
void Pump() {
    wxEventLoopBase* loop = wxEventLoopBase::GetActive();
    for (int i = 0; loop != nullptr && loop->Pending() && i < 1000; ++i) loop->Dispatch();
    wxTheApp->ProcessPendingEvents();
    wxTheApp->ProcessIdle();
}

// Child mode: starts keydesk in this process, waits for the shown window and
// prints the seconds it took.
int StartupChild(int argc, char** argv) {
    // Toolkit start-up comes before the clock starts, so the reported time covers OnInit and what
    // follows it. Exit codes: 2 for the toolkit, 3 for OnInit, 4 for the working directory or the
    // time limit.
    if (!wxEntryStart(argc, argv)) return 2;
    wxEventLoop loop;
    wxEventLoopActivator activate(&loop);
    // Never the user's lock: keydesk may be running.
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd) == nullptr) return 4;
    SetSingleInstanceLockPath(std::string(cwd) + "/bench-instance.lock");
    const auto start = Clock::now();
    if (!wxGetApp().OnInit()) return 3;
    wxMainFrame* frame = wxGetApp().mainFrame;
    const auto deadline = start + std::chrono::seconds(30);
    // A visible frame is not enough: the tree must also have at least one item.
    while (!(frame->IsShownOnScreen() && frame->slotTree->GetCount() > 0)) {
        if (Clock::now() > deadline) return 4;
        Pump();
    }
    // Repaints what is still pending, so that drawing counts towards the measured time.
    frame->Update();
    Pump();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("%.6f\n", seconds);
    std::fflush(stdout);
    // Skips destructors and exit handlers, and does not flush stdio, hence the fflush before it.
    _exit(0);
}

void BM_StartupToShownWindow(benchmark::State& state) {
    keydesk::test::TempDir work("bench-window");
    PrepareWorkDir(work.path());
    for (auto _ : state) {
        // The paths arrive as $0 and $1, so spaces in them need no escaping. exec replaces the
        // shell, so the exit code checked below is the child's own.
        const auto r = RunCommand({"/bin/sh", "-c", "cd \"$0\" && exec \"$1\" --startup-child",
                                   work.path(), g_self},
                                  std::chrono::seconds(60));
        Check(r.exitCode == 0, "start-up child: " + keydesk::test::Describe(r));
        state.SetIterationTime(std::atof(r.out.c_str()));
    }
    state.counters["slots"] = kSlots;
    state.counters["tokens"] = kTokens;
}

// The window of this process for the round trip, started once.
bool g_windowStarted = false;

void BM_SlotEventRoundTrip(benchmark::State& state) {
    static keydesk::test::TempDir work("bench-window-rt");
    if (!g_windowStarted) {
        PrepareWorkDir(work.path());
        Check(chdir(work.path().c_str()) == 0, "chdir");
        SetSingleInstanceLockPath(work.File("instance.lock"));  // never the user's lock
        Check(wxGetApp().OnInit(), "keydesk start-up");
        g_windowStarted = true;
    }
    wxSlotTree* tree = wxGetApp().mainFrame->slotTree;
    const unsigned long slot = 2;  // an empty reader at start
    bool present = false;
    // Searches the root's direct children for the slot's node and returns its type, or 0 when
    // there is none. 0 equals neither awaited value, so a missing node just keeps the wait going.
    const auto nodeType = [&] {
        wxTreeItemIdValue cookie;
        for (wxTreeItemId c = tree->GetFirstChild(tree->rootItem, cookie); c.IsOk();
             c = tree->GetNextChild(tree->rootItem, cookie)) {
            auto* d = dynamic_cast<wxItemData*>(tree->GetItemData(c));
            if (d != nullptr && d->slotId == slot) return d->type;
        }
        return 0;
    };
    for (auto _ : state) {
        const auto start = Clock::now();
        const auto r = RunSimTokenCtl(present ? std::vector<std::string>{"remove", "2"}
                                              : std::vector<std::string>{"insert", "2"});
        Check(r.exitCode == 0, "simtokenctl: " + keydesk::test::Describe(r));
        present = !present;
        // The first pass inserts and waits for type 1, the second removes and waits for type 3,
        // and so on.
        const int wanted = present ? 1 : 3;
        const auto deadline = start + std::chrono::seconds(10);
        while (nodeType() != wanted) {
            Check(Clock::now() < deadline, "the tree did not follow the slot event");
            Pump();
            // Keeps the poll from spinning, at the cost of up to about 0.2 ms or slightly more
            // added to a sample.
            wxMicroSleep(200);
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    }
}

// simtokenctl alone, for comparison: the part of the round trip outside keydesk.
void BM_SimTokenCtlAlone(benchmark::State& state) {
    // Selects the next command: true means insert, false means remove.
    bool present = true;  // slot 4 is empty at start
    for (auto _ : state) {
        const auto r = RunSimTokenCtl(present ? std::vector<std::string>{"insert", "4"}
                                              : std::vector<std::string>{"remove", "4"});
        Check(r.exitCode == 0, "simtokenctl: " + keydesk::test::Describe(r));
        present = !present;
    }
}

}  // namespace

// Real time is used because the work happens in another process, whose CPU time is not counted
// here. The even iteration count leaves slot 4 empty again.
BENCHMARK(BM_SimTokenCtlAlone)->Unit(benchmark::kMillisecond)->Iterations(40)->UseRealTime();
BENCHMARK(BM_StartupToShownWindow)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_SlotEventRoundTrip)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(40);

int main(int argc, char** argv) {
    char self[4096];
    // readlink adds no terminator, so the string is built from the returned length.
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    g_self = n > 0 ? std::string(self, static_cast<size_t>(n)) : std::string(argv[0]);
    // Must come before the token set-up: the child uses the parent's token through the inherited
    // environment. Passing a count of 1 hides the mode switch from the toolkit.
    if (argc > 1 && std::strcmp(argv[1], "--startup-child") == 0) return StartupChild(1, argv);
    keydesk::test::TempDir state("bench-window-token");
    // Both variables must be set before PrepareTokens, and they stay set for the commands and
    // child processes started later.
    keydesk::test::ScopedEnv dir("SIMTOKEN_DIR", state.path());
    keydesk::test::ScopedEnv lib("KEYDESK_TOKEN_LIBRARY", keydesk::test::SimTokenLibraryPath());
    PrepareTokens();
    if (!wxEntryStart(argc, argv)) {
        std::fprintf(stderr, "bench_window needs a display (run it under xvfb-run)\n");
        return 1;
    }
    int result = 0;
    {
        wxEventLoop loop;
        wxEventLoopActivator activate(&loop);
        benchmark::Initialize(&argc, argv);
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
    }
    std::fflush(nullptr);
    _exit(result);
}
