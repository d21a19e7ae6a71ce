// A second process for the soft token's multi-process tests. It loads the
// module through the support fixtures, does one thing and prints the result
// on standard output. Every mode ends by itself (alarm) so a fault in the
// module can never leave it running.
//
//   simtoken_probe wait-event READYFILE        blocking C_WaitForSlotEvent
//   simtoken_probe finalize-wake               C_Finalize from another thread
//   simtoken_probe create-loop SLOT PIDFILE COUNTFILE   (PIN in SIMTOKEN_TEST_PIN)
//   simtoken_probe callback-wait READYFILE     waits for ProcessCallBack
//   simtoken_probe create-n SLOT N PREFIX      N public token objects, then prints "created N"
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "support/p11.h"
#include "support/paths.h"

using namespace keydesk::test;

namespace {

std::atomic<CK_SLOT_ID> callbackSlot{0};
std::atomic<unsigned long> callbackCode{0};
std::atomic<int> callbackCount{0};

void Touch(const std::string& path, const std::string& text) {
    std::string tmp = path + ".tmp";
    {
        std::ofstream out(tmp, std::ios::trunc);
        out << text;
    }
    std::rename(tmp.c_str(), path.c_str());
}

int WaitEvent(const std::string& ready) {
    P11Module m(SimTokenLibraryPath());
    if (!m.ok()) {
        std::printf("load-failed %s\n", m.error().c_str());
        return 2;
    }
    Touch(ready, "ready");
    CK_SLOT_ID slot = 0;
    CK_RV rv = m.fn()->C_WaitForSlotEvent(0, &slot, nullptr);
    std::printf("rv=%s slot=%lu\n", RvName(rv).c_str(), static_cast<unsigned long>(slot));
    return 0;
}

int FinalizeWake() {
    P11Module m(SimTokenLibraryPath());
    if (!m.ok()) {
        std::printf("load-failed %s\n", m.error().c_str());
        return 2;
    }
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    CK_RV waitRv = CKR_OK;
    std::atomic<bool> started{false};
    std::thread waiter([&] {
        started = true;
        CK_SLOT_ID slot = 0;
        CK_RV rv = m.fn()->C_WaitForSlotEvent(0, &slot, nullptr);
        std::lock_guard<std::mutex> lock(mu);
        waitRv = rv;
        done = true;
        cv.notify_all();
    });
    while (!started) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    {
        std::lock_guard<std::mutex> lock(mu);
        if (done) {
            std::printf("returned-early rv=%s\n", RvName(waitRv).c_str());
            std::fflush(stdout);
            _exit(3);
        }
    }
    CK_RV finRv = m.Finalize();
    std::unique_lock<std::mutex> lock(mu);
    if (!cv.wait_for(lock, std::chrono::seconds(5), [&] { return done; })) {
        std::printf("stuck finalize=%s\n", RvName(finRv).c_str());
        std::fflush(stdout);
        _exit(4);  // the waiting thread cannot be joined
    }
    lock.unlock();
    waiter.join();
    std::printf("finalize=%s wait=%s\n", RvName(finRv).c_str(), RvName(waitRv).c_str());
    return 0;
}

int CreateLoop(CK_SLOT_ID slot, const std::string& pidFile, const std::string& countFile) {
    const char* pin = std::getenv("SIMTOKEN_TEST_PIN");
    P11Module m(SimTokenLibraryPath());
    if (!m.ok() || pin == nullptr) return 2;
    P11Session s(m, slot);
    if (!s.ok() || s.Login(CKU_USER, pin) != CKR_OK) return 3;
    Touch(pidFile, std::to_string(getpid()));
    for (int i = 0;; ++i) {
        std::string n = std::to_string(i);
        AttributeTemplate t;
        t.AddULong(CKA_CLASS, CKO_DATA)
            .AddBool(CKA_TOKEN, true)
            .AddBool(CKA_PRIVATE, i % 2 == 1)
            .AddString(CKA_LABEL, "crash-" + n)
            .AddString(CKA_APPLICATION, "crash")
            .AddString(CKA_VALUE, "value-" + n + std::string(200, 'x'));
        CK_OBJECT_HANDLE h = 0;
        CK_RV rv = s.CreateObject(t, &h);
        if (rv != CKR_OK) {
            std::printf("create %d failed %s\n", i, RvName(rv).c_str());
            return 4;
        }
        Touch(countFile, std::to_string(i + 1));  // objects 0..i are committed
    }
}

int CreateN(CK_SLOT_ID slot, int n, const std::string& prefix) {
    P11Module m(SimTokenLibraryPath());
    if (!m.ok()) return 2;
    P11Session s(m, slot);
    if (!s.ok()) return 3;
    int made = 0;
    for (int i = 0; i < n; ++i) {
        AttributeTemplate t;
        t.AddULong(CKA_CLASS, CKO_DATA)
            .AddBool(CKA_TOKEN, true)
            .AddString(CKA_LABEL, prefix + std::to_string(i))
            .AddString(CKA_APPLICATION, prefix);
        CK_OBJECT_HANDLE h = 0;
        CK_RV rv = s.CreateObject(t, &h);
        if (rv == CKR_OK)
            ++made;
        else
            std::printf("create %d failed %s\n", i, RvName(rv).c_str());
    }
    std::printf("created %d\n", made);
    return 0;
}

int CallbackWait(const std::string& ready) {
    P11Module m(SimTokenLibraryPath());
    if (!m.ok()) {
        std::printf("load-failed %s\n", m.error().c_str());
        return 2;
    }
    Touch(ready, "ready");
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (callbackCount == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // A little longer, to see a duplicate call.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::printf("callbacks=%d slot=%lu code=%lu\n", callbackCount.load(),
                static_cast<unsigned long>(callbackSlot.load()), callbackCode.load());
    return 0;
}

}  // namespace

// The host callback the soft token looks up at run time.
extern "C" __attribute__((visibility("default"))) void ProcessCallBack(CK_SLOT_ID slot,
                                                                       unsigned long* code) {
    callbackSlot = slot;
    callbackCode = code != nullptr ? *code : 0;
    ++callbackCount;
}

int main(int argc, char** argv) {
    alarm(60);  // never outlive a broken test
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    if (argc < 2) return 64;
    std::string mode = argv[1];
    if (mode == "wait-event" && argc == 3) return WaitEvent(argv[2]);
    if (mode == "finalize-wake") return FinalizeWake();
    if (mode == "create-loop" && argc == 5)
        return CreateLoop(std::strtoul(argv[2], nullptr, 10), argv[3], argv[4]);
    if (mode == "callback-wait" && argc == 3) return CallbackWait(argv[2]);
    if (mode == "create-n" && argc == 5)
        return CreateN(std::strtoul(argv[2], nullptr, 10), std::atoi(argv[3]), argv[4]);
    return 64;
}
