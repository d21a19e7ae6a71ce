// A process killed while it writes objects leaves a consistent token: every
// object whose C_CreateObject returned is there, nothing is half-written, the
// token takes new objects and the tool still reads it.
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include "simtoken_fixture.h"

namespace keydesk::test {
namespace {

// Answers -1 when the file is missing, empty or doesn't start with a number, so a poller can
// compare the result with a count without telling these cases apart.
int ReadInt(const std::string& path) {
    std::ifstream in(path);
    int v = -1;
    in >> v;
    return in ? v : -1;
}

class SimTokenCrash : public SimTokenTest {
protected:
    // A failed ASSERT only leaves the function it stands in. The wrapper makes SetUp return as
    // well, and GoogleTest then skips the test body.
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(Setup(1, {1})); }
};

TEST_F(SimTokenCrash, KilledWriterLosesNothingCommittedAndCorruptsNothing) {
    ScopedEnv pin("SIMTOKEN_TEST_PIN", kUserPin);
    // Kill after different amounts of work, so the kill lands at different points.
    for (int round = 0; round < 3; ++round) {
        TempDir tmp("crash");
        const std::string pidFile = tmp.File("pid"), countFile = tmp.File("count");
        // Declared after tmp and the file names, so it is destroyed before them. If an ASSERT
        // below leaves the round early, the future's destructor waits for the command to end while
        // the directory still exists.
        auto writer = std::async(std::launch::async, [&] {
            return RunCommand({ProbePath(), "create-loop", "1", pidFile, countFile}, std::chrono::seconds(40));
        });
        // Gives 5, 12 and 19 objects for the three rounds.
        const int target = 5 + round * 7;
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // Stops at the target, after 30 seconds or when the writer has ended, whichever comes
        // first. The 30 seconds lie below the writer's own 40, so a slow writer is still there to
        // be killed.
        while (ReadInt(countFile) < target && std::chrono::steady_clock::now() < end &&
               writer.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        int pid = ReadInt(pidFile);
        // Must stay ahead of the kill: ReadInt's -1 passed to kill would signal every process this
        // user may signal, and 0 the whole process group.
        ASSERT_GT(pid, 0) << "the writer never started";
        kill(pid, SIGKILL);
        // Waits for the process to be gone before the count is read again. Objects may have been
        // committed between the last poll and the kill, so an earlier reading could be too low.
        CmdResult r = writer.get();
        // 128 plus the signal number, here 128 + 9 = 137, stands for death by SIGKILL. An ordinary
        // exit code means the kill came too late to test anything.
        ASSERT_EQ(128 + SIGKILL, r.exitCode) << "the writer stopped by itself: " << Describe(r);
        int committed = ReadInt(countFile);
        ASSERT_GE(committed, target);

        // The tool still reads the state.
        CmdResult status = Ctl({"status"});
        EXPECT_NE(std::string::npos, status.out.find("token1")) << status.out;

        ASSERT_NO_FATAL_FAILURE(Load());
        {
            // The block closes the session before Unload.
            P11Session s(module(), 1);
            ASSERT_TRUE(s.ok()) << RvName(s.openResult());
            // Objects with an odd number are private and would not be found without the user
            // login.
            ASSERT_EQ(CKR_OK, s.Login(CKU_USER, kUserPin));
            auto objs = s.FindObjects(AttributeTemplate().AddString(CKA_APPLICATION, "crash"));
            std::set<std::string> labels;
            for (auto h : objs) {
                AttributeValue label = GetAttribute(s, h, CKA_LABEL);
                AttributeValue value = GetAttribute(s, h, CKA_VALUE);
                ASSERT_TRUE(label.ok() && value.ok()) << "unreadable object after the crash";
                std::string n = label.AsString().substr(6);  // "crash-N"
                // The value is rebuilt from the label: crash-12 must hold value-12 and then 200
                // times x. A truncated or mixed-up write shows as a difference.
                EXPECT_EQ("value-" + n + std::string(200, 'x'), value.AsString()) << label.AsString();
                // The writer alternates the flag, so crash-3 has to be private and crash-4 not.
                EXPECT_EQ(std::stoi(n) % 2 == 1, GetAttribute(s, h, CKA_PRIVATE).AsBool());
                EXPECT_TRUE(labels.insert(label.AsString()).second) << "duplicate " << label.AsString();
            }
            // Every committed object is there; at most the one being written
            // when the writer was killed is extra (its commit may have landed).
            EXPECT_GE(objs.size(), static_cast<size_t>(committed));
            EXPECT_LE(objs.size(), static_cast<size_t>(committed + 1));
            // The size bounds alone would accept a lost object made up for by the extra one. With
            // 5 committed, crash-0 to crash-4 must each be there by name.
            for (int i = 0; i < committed; ++i)
                EXPECT_EQ(1u, labels.count("crash-" + std::to_string(i))) << i;
            // Still takes new objects.
            CK_OBJECT_HANDLE h;
            // Has no CKA_APPLICATION, so the clean-up below leaves it on the token. The round
            // number in the label keeps the search for it at one match.
            ASSERT_EQ(CKR_OK, s.CreateObject(AttributeTemplate()
                                                 .AddULong(CKA_CLASS, CKO_DATA)
                                                 .AddBool(CKA_TOKEN, true)
                                                 .AddBool(CKA_PRIVATE, true)
                                                 .AddString(CKA_LABEL, "after-" + std::to_string(round)),
                                             &h));
            EXPECT_EQ(1u, s.FindObjects(AttributeTemplate().AddString(CKA_LABEL, "after-" + std::to_string(round))).size());
        }
        Unload();
        // Delete this round's objects so the next round's labels are unique again.
        ASSERT_NO_FATAL_FAILURE(Load());
        {
            P11Session s(module(), 1);
            ASSERT_EQ(CKR_OK, s.Login(CKU_USER, kUserPin));
            for (auto h : s.FindObjects(AttributeTemplate().AddString(CKA_APPLICATION, "crash")))
                ASSERT_EQ(CKR_OK, fn()->C_DestroyObject(s.handle(), h));
        }
        Unload();
    }
}

TEST_F(SimTokenCrash, SeveralProcessesWriteAtOnceWithoutLosingAnything) {
    constexpr int kEach = 60;
    std::vector<std::future<CmdResult>> writers;
    for (const char* prefix : {"pa", "pb", "pc"})
        writers.push_back(std::async(std::launch::async, [prefix] {
            // The prefix is captured by value, as the loop variable moves on while the thread
            // runs.
            return RunCommand({ProbePath(), "create-n", "1", std::to_string(kEach), prefix}, std::chrono::seconds(60));
        }));
    // Meanwhile this process writes and the tool imports.
    ASSERT_NO_FATAL_FAILURE(Load());
    // No login is made on this session, so the counts further down cover what a session sees
    // without one.
    P11Session s(module(), 1);
    for (int i = 0; i < kEach; ++i) {
        CK_OBJECT_HANDLE h;
        EXPECT_EQ(CKR_OK, s.CreateObject(AttributeTemplate()
                                             .AddULong(CKA_CLASS, CKO_DATA)
                                             .AddBool(CKA_TOKEN, true)
                                             .AddString(CKA_APPLICATION, "me")
                                             .AddString(CKA_LABEL, "me" + std::to_string(i)),
                                         &h))
            << i;
    }
    ImportRsa(1, "during", "d1");
    // All writers have to be finished before anything is counted, or the searches would see a
    // token that is still filling up.
    for (auto& w : writers) {
        CmdResult r = w.get();
        EXPECT_EQ(0, r.exitCode) << Describe(r);
        EXPECT_EQ("created " + std::to_string(kEach) + "\n", r.out);
    }
    for (const char* app : {"pa", "pb", "pc", "me"})
        EXPECT_EQ(static_cast<size_t>(kEach), s.FindObjects(AttributeTemplate().AddString(CKA_APPLICATION, app)).size())
            << app;
    // The import adds two objects under one label, which is where the 2 in the total below comes
    // from.
    EXPECT_EQ(2u, s.FindObjects(AttributeTemplate().AddString(CKA_LABEL, "during")).size());
    // Handles stay distinct across the writers.
    auto all = s.FindObjects();
    std::set<CK_OBJECT_HANDLE> unique(all.begin(), all.end());
    EXPECT_EQ(all.size(), unique.size());
    // Three processes and this one make 4 * 60 = 240 objects, and the import brings the total to
    // 242. Anything beyond the named groups would show here.
    EXPECT_EQ(static_cast<size_t>(4 * kEach + 2), all.size());
}

}  // namespace
}  // namespace keydesk::test
