// The object panel on a token of 1000 objects in 500 groups (a certificate
// and a public key under each CKA_ID):
//  - BM_LoadTokenData: the core's object reading alone (CMgr_Slot::LoadTokenData);
//  - BM_PanelFill: from selecting the token's "Data management" node to the
//    filled object tree, which reads the objects, the certificate values, names
//    every group and builds the tree, all on the GUI thread;
//  - BM_GroupModel: grouping and naming of the copied records alone.
// The ratio of the first two is what the panel adds to the read.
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
#include <wx/treectrl.h>

#include <wx/image.h>
#include <wx/xrc/xmlres.h>

#include "DataMgrPanel.h"
#include "forms.h"
#include "mgr_pkcs.h"
#include "myframe.h"
#include "object_groups.h"
#include "slotmgr.h"
#include "slottree.h"
#include "support/command.h"
#include "support/env.h"
#include "support/p11.h"
#include "support/paths.h"
#include "xrcdemo.h"

// Builds a throwaway token, opens the application's own main window on it in this process, and
// times the reading and display of its objects. main fixes the order: environment variables,
// PrepareToken, wxEntryStart and an active event loop, StartWindow, then the benchmarks.
// StartWindow leaves the slot tree and two node ids in globals for BM_PanelFill, and initialises
// the slot manager from which the benchmarks take slot 1. A step that fails in Check ends the
// process with status 1.
wxIMPLEMENT_APP_NO_MAIN(MyApp);

namespace {

using keydesk::test::RunCommand;
using keydesk::test::RunSimTokenCtl;
using Clock = std::chrono::steady_clock;

// The expected totals follow from this: 2 * 500 = 1000 objects on the token and 3 * 500 = 1500
// nodes in the panel's tree.
constexpr int kGroups = 500;
const char* kUserPin = "123456";

void Check(bool ok, const std::string& what) {
    if (ok) return;
    std::fprintf(stderr, "bench_objects: %s\n", what.c_str());
    std::exit(1);
}

// args must not be empty: its first element names the subcommand in the error text.
void CtlOrDie(const std::vector<std::string>& args) {
    const auto r = RunSimTokenCtl(args);
    Check(r.exitCode == 0, "simtokenctl " + args[0] + ": " + keydesk::test::Describe(r));
}

// One RSA key and certificate, made with openssl; the 500 groups share them
// under their own CKA_IDs.
struct Material {
    keydesk::test::Bytes cert, modulus, exponent;
};

// A path that cannot be opened gives an empty vector, not an error.
keydesk::test::Bytes ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return keydesk::test::Bytes(std::istreambuf_iterator<char>(in), {});
}

// The key is written as PEM for the second openssl call and the certificate as DER, the form
// CKA_VALUE takes. With -nodes the key has no passphrase, so neither command stops to ask for one.
Material MakeMaterial(const std::string& dir) {
    const std::string key = dir + "/k.pem", cert = dir + "/c.der";
    Check(RunCommand({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-outform",
                      "DER", "-out", cert, "-subj", "/CN=Bench User/O=Bench CA", "-days", "30"})
                  .exitCode == 0,
          "openssl req");
    Material m;
    m.cert = ReadAll(cert);
    // The modulus as hex from openssl.
    const auto r = RunCommand({"openssl", "rsa", "-in", key, "-noout", "-modulus"});
    Check(r.exitCode == 0, "openssl rsa");
    // openssl prints "Modulus=" before the digits. Without a '=' find gives npos, and npos + 1
    // wraps to 0, so the whole output would go to ParseHex.
    std::string hex = r.out.substr(r.out.find('=') + 1);
    while (!hex.empty() && (hex.back() == '\n' || hex.back() == '\r')) hex.pop_back();
    keydesk::ByteVector bytes;
    Check(keydesk::ParseHex(hex, bytes), "modulus hex");
    m.modulus.assign(bytes.begin(), bytes.end());
    // 65537 in big-endian bytes, the exponent openssl uses by default for a new RSA key; it is not
    // read back from the key.
    m.exponent = {0x01, 0x00, 0x01};
    return m;
}

// module and session are locals, with session declared second, so the session goes first and both
// are gone before main starts the window.
void PrepareToken(const std::string& dir) {
    CtlOrDie({"init", "--slots", "1"});
    CtlOrDie({"insert", "1", "--new", "--label", "Bench Objects", "--user-pin", kUserPin,
              "--public-memory", "67108864", "--private-memory", "67108864"});
    const Material m = MakeMaterial(dir);
    keydesk::test::P11Module module(keydesk::test::SimTokenLibraryPath());
    Check(module.ok(), "loading the soft token: " + module.error());
    keydesk::test::P11Session session(module, 1);
    Check(session.ok(), "C_OpenSession");
    Check(session.Login(CKU_USER, kUserPin) == CKR_OK, "C_Login");
    for (int g = 0; g < kGroups; ++g) {
        // Two bytes keep all 500 IDs distinct: g = 255 gives 10 FF, g = 256 gives 11 00 and the
        // last, g = 499, gives 11 F3.
        const keydesk::test::Bytes id = {static_cast<std::uint8_t>(0x10 + g / 256), static_cast<std::uint8_t>(g % 256)};
        const std::string label = "bench " + std::to_string(g);
        CK_OBJECT_HANDLE h = 0;
        Check(session.CreateObject(keydesk::test::AttributeTemplate()
                                       .AddULong(CKA_CLASS, CKO_CERTIFICATE)
                                       .AddULong(CKA_CERTIFICATE_TYPE, CKC_X_509)
                                       .AddBool(CKA_TOKEN, true)
                                       .AddString(CKA_LABEL, label)
                                       .AddBytes(CKA_ID, id)
                                       .AddBytes(CKA_VALUE, m.cert),
                                   &h) == CKR_OK,
              "certificate object");
        // The same id and label as the certificate, which makes the two one group. The handle in h
        // is simply overwritten, as nothing uses it later.
        Check(session.CreateObject(keydesk::test::AttributeTemplate()
                                       .AddULong(CKA_CLASS, CKO_PUBLIC_KEY)
                                       .AddULong(CKA_KEY_TYPE, CKK_RSA)
                                       .AddBool(CKA_TOKEN, true)
                                       .AddString(CKA_LABEL, label)
                                       .AddBytes(CKA_ID, id)
                                       .AddBytes(CKA_MODULUS, m.modulus)
                                       .AddBytes(CKA_PUBLIC_EXPONENT, m.exponent),
                                   &h) == CKR_OK,
              "public key object");
    }
}

// Handles what is waiting without blocking: Dispatch could wait for an event, so Pending is asked
// first. The limit of 1000 stops events that keep raising new ones from holding the caller here.
// Queued wx events and idle work follow even when no loop is active.
void Pump() {
    wxEventLoopBase* loop = wxEventLoopBase::GetActive();
    for (int i = 0; loop != nullptr && loop->Pending() && i < 1000; ++i) loop->Dispatch();
    wxTheApp->ProcessPendingEvents();
    wxTheApp->ProcessIdle();
}

// Set by StartWindow; the two ids below belong to this tree and mean nothing without it.
wxSlotTree* g_tree = nullptr;
wxTreeItemId g_tokenNode, g_dataNode;

void StartWindow(const std::string& work) {
    const std::string lang = work + "/Ostrel Verurirurivuz de Token.app/Contents/Resources/lang/";
    Check(RunCommand({"mkdir", "-p", lang}).exitCode == 0, "mkdir");
    std::ifstream in(std::string(KEYDESK_BENCH_LANG_SOURCE_DIR) + "/keydesk_1033.lng", std::ios::binary);
    // The unnamed stream is destroyed at the end of the statement, so the file is flushed and
    // closed before start-up goes on.
    std::ofstream(lang + "keydesk_1033.lng", std::ios::binary) << in.rdbuf();
    // Two 32-bit integers in native byte order, 8 bytes in all; the second is the number in the
    // language file's name.
    const int32_t record[2] = {0, 1033};
    std::ofstream(lang + "TvoMgr.cfg", std::ios::binary).write(reinterpret_cast<const char*>(record), sizeof record);
    Check(chdir(work.c_str()) == 0, "chdir");
    // keydesk's start-up without the single-instance lock (a window of
    // another run may hold it) and without the watcher threads.
    if (p11Func == nullptr) p11Func = GetP11Func();
    // The pointer is tested first, so Initialize is not reached without a function table.
    Check(p11Func != nullptr && GetMgr_SlotMgr()->Initialize(), "binding the soft token");
    // Image and resource handlers must be registered before the frame is built, since XRC can only
    // create what it has a handler for.
    wxImage::AddHandler(new wxXPMHandler);
    wxXmlResource::Get()->InitAllHandlers();
    RegisterAllForms();
    wxMainFrame* frame = new wxMainFrame();
    frame->Show();
    g_tree = frame->slotTree;
    g_tokenNode = g_tree->GetItemIdBySlotId(1);
    wxTreeItemIdValue cookie;
    // The node is taken by position, as the token's first child, not by its label. A token node
    // without children gives an invalid id, caught below.
    g_dataNode = g_tree->GetFirstChild(g_tokenNode, cookie);
    Check(g_dataNode.IsOk(), "no Data management node");
    CMgr_Slot* slot = GetMgr_SlotMgr()->GetSlot(1);
    Check(slot->LoginUser(reinterpret_cast<const unsigned char*>(kUserPin), std::strlen(kUserPin)) == CKR_OK,
          "login");
    // Several rounds, because handling one event may queue others; what start-up left behind
    // should not fall into the first timed iteration.
    for (int i = 0; i < 10; ++i) Pump();
}

void BM_LoadTokenData(benchmark::State& state) {
    CMgr_Slot* slot = GetMgr_SlotMgr()->GetSlot(1);
    for (auto _ : state) {
        const auto start = Clock::now();
        Check(slot->LoadTokenData(), "LoadTokenData");
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        // Taken after the time is recorded, so neither the lock nor the check is measured. The
        // guard ends with the iteration, before the next load.
        auto guard = GetMgr_SlotMgr()->Lock();
        // Checked after every load: a reload that appended to the list would show 2000 on the
        // second pass.
        Check(slot->objects.size() == 2 * kGroups, "object count");
    }
    state.counters["objects"] = 2 * kGroups;
}

void BM_PanelFill(benchmark::State& state) {
    wxDataMgrPanel* panel = g_tree->dataMgrPanel;
    for (auto _ : state) {
        // Makes the selection below a real change in every iteration.
        g_tree->SelectItem(g_tokenNode);  // away from the object node (not timed)
        Pump();
        const auto start = Clock::now();
        g_tree->SelectItem(g_dataNode);
        // Each group gives three nodes, itself and its two objects. The clock is read only after a
        // whole Pump, so the time includes the rest of the round that finished the tree.
        while (panel->tree->GetCount() != 3 * kGroups) {  // the hidden root is not counted
            Check(Clock::now() - start < std::chrono::seconds(60),
                  "the panel did not fill (" + std::to_string(panel->tree->GetCount()) + " nodes)");
            Pump();
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    }
    state.counters["groups"] = kGroups;
    state.counters["nodes"] = panel->tree->GetCount();
}

void BM_GroupModel(benchmark::State& state) {
    keydesk::TokenContent content;
    // Read once before the loop, so the copy is outside the measured time.
    Check(keydesk::ReadTokenContent(GetMgr_SlotMgr()->GetSlot(1), content), "ReadTokenContent");
    for (auto _ : state) {
        const keydesk::ObjectGroups groups = keydesk::BuildObjectGroups(content);
        Check(groups.groups.size() == kGroups, "group count");
        benchmark::DoNotOptimize(groups);
    }
}

}  // namespace

// UseManualTime makes the library use the values given to SetIterationTime; BM_GroupModel sets
// none and is timed normally, its count check included.
BENCHMARK(BM_LoadTokenData)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_PanelFill)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_GroupModel)->Unit(benchmark::kMillisecond)->Iterations(20);

int main(int argc, char** argv) {
    keydesk::test::TempDir state("bench-objects-token");
    keydesk::test::TempDir work("bench-objects-work");
    // Set before PrepareToken, so the child processes it starts inherit the directory.
    keydesk::test::ScopedEnv dir("SIMTOKEN_DIR", state.path());
    keydesk::test::ScopedEnv lib("KEYDESK_TOKEN_LIBRARY", keydesk::test::SimTokenLibraryPath());
    PrepareToken(work.path());
    if (!wxEntryStart(argc, argv)) {
        std::fprintf(stderr, "bench_objects needs a display (run it under xvfb-run)\n");
        return 1;
    }
    {
        // The loop is never run; it is only made active so that Pump can find it and dispatch by
        // hand between measurements.
        wxEventLoop loop;
        wxEventLoopActivator activate(&loop);
        StartWindow(work.path());
        benchmark::Initialize(&argc, argv);
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
    }
    // _exit skips destructors and exit handlers and does not flush stdio, so buffered results are
    // written out first.
    std::fflush(nullptr);
    _exit(0);
}
