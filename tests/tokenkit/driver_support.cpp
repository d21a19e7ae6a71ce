/*
 * Drives the extension and its helper programs for the tests. MakeCert writes key and certificate
 * files, Import puts them on the token in slot 1, and ExtensionHost then yields a token whose
 * session and key item Authenticate takes. Child runs a program over three pipes: its reader
 * thread collects the output under mutex_ and signals cv_, on which WaitForError and Wait sleep.
 * RunWithInput is the one-call form of Child.
 */
#include "driver_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

#include "support/env.h"
#include "xpc/HdSmartTokenXPCProtocol.h"
#include "support/paths.h"
#include "support/test_certs.h"

namespace keydesk::test {

// Failure does not throw: driver_ stays null and error_ holds the reason, so a test checks ok()
// before it asks for a token.
ExtensionHost::ExtensionHost() {
    auto module = TKExtensionModule::Load(KEYDESK_TEST_EXTENSION_MODULE, &error_);
    if (!module) return;
    driver_ = module->CreateDriver();
    if (!driver_) error_ = "the principal class gave no driver";
}

std::shared_ptr<TKSmartCardToken> ExtensionHost::CreateToken(NSError* error, bool validCard) const {
    return TKHostCreateToken(driver_, std::make_shared<TKSmartCard>(validCard), error);
}

std::shared_ptr<TKTokenKeychainKey> KeyItem(const TKToken& token, long long number) {
    return token.keychainContents().keyForObjectID(TKTokenObjectID::number(number), nullptr);
}

std::shared_ptr<TKTokenSession> Session(const std::shared_ptr<TKSmartCardToken>& token) {
    NSError error;
    auto session = TKHostCreateSession(token, &error);
    // EXPECT, since gtest's ASSERT macros work only in functions returning void. The test is
    // marked failed, but the null session still goes back to the caller.
    EXPECT_NE(session, nullptr) << "no session: " << error.code;
    return session;
}

bool Authenticate(TKTokenSession& session, const TKTokenKeychainKey& key, const std::string& pin, NSError* error) {
    return TKHostAuthenticate(session, key, TKTokenOperationSignData, keydesk::SecureString(pin.c_str()), error);
}

CertFiles MakeCert(const std::string& dir, const std::string& name, const std::string& keySpec,
                   const std::string& serial) {
    auto run = [](const std::vector<std::string>& argv) {
        CmdResult r = RunCommand(argv, std::chrono::seconds(120));
        if (r.exitCode != 0) throw std::runtime_error("openssl failed: " + Describe(r));
    };
    CertFiles f{dir + "/" + name + ".key.pem", dir + "/" + name + ".crt.der"};
    // "ec:P-256" splits into kind "ec" and param "P-256". Without a colon, npos + 1 wraps to 0 and
    // both parts become the whole text. Any kind other than "rsa" is taken as a curve.
    const auto colon = keySpec.find(':');
    const std::string kind = keySpec.substr(0, colon), param = keySpec.substr(colon + 1);
    if (kind == "rsa") {
        run({"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:" + param, "-out", f.keyPem});
    } else {
        run({"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:" + param, "-out", f.keyPem});
    }
    std::vector<std::string> req = {"openssl", "req", "-new", "-x509", "-key", f.keyPem, "-subj", "/CN=" + name,
                                    "-days", "365", "-sha256", "-outform", "DER", "-out", f.certDer};
    if (!serial.empty()) {
        req.push_back("-set_serial");
        req.push_back(serial);
    }
    run(req);
    return f;
}

CmdResult Import(const SimTokenDir& dir, const CertFiles& files, const std::string& idHex, const std::string& pin,
                 bool certOnly) {
    std::vector<std::string> args = {"import", "1", "--pin", pin, "--cert", files.certDer, "--id", idHex};
    if (!certOnly) {
        args.push_back("--key");
        args.push_back(files.keyPem);
    }
    return dir.Ctl(args);
}

Bytes JoinCertList(std::initializer_list<Bytes> pieces, bool trailing) {
    Bytes out;
    std::size_t i = 0;
    for (const Bytes& p : pieces) {
        // A separator goes before each piece but the first, so an empty piece still counts: {a,
        // {}, b} gives a, 7C 7C, 7C 7C, b.
        if (i++ > 0) out.insert(out.end(), {0x7C, 0x7C});
        out.insert(out.end(), p.begin(), p.end());
    }
    if (trailing) out.insert(out.end(), {0x7C, 0x7C});
    return out;
}

std::string OpensslDgstVerify(const Bytes& certDer, const Bytes& data, const Bytes& signature,
                              const std::string& digest) {
    TempDir dir("keydesk-dgst");
    TestCerts::WriteFile(dir.File("cert.der"), certDer);
    TestCerts::WriteFile(dir.File("data.bin"), data);
    TestCerts::WriteFile(dir.File("sig.bin"), signature);
    // dgst -verify takes a public key, not a certificate, so the key is first extracted to
    // pub.pem.
    CmdResult pub = RunCommand({"openssl", "x509", "-inform", "DER", "-in", dir.File("cert.der"), "-pubkey", "-noout",
                                "-out", dir.File("pub.pem")});
    if (pub.exitCode != 0) return "openssl x509: " + Describe(pub);
    CmdResult v = RunCommand({"openssl", "dgst", "-" + digest, "-verify", dir.File("pub.pem"), "-signature",
                              dir.File("sig.bin"), dir.File("data.bin")});
    // openssl exits non-zero for a signature that does not match as well as for input it cannot
    // read; the returned text tells them apart.
    if (v.exitCode != 0) return "openssl dgst: " + Describe(v);
    return "";
}

int UserPinTriesLeft() {
    P11Module module(SimTokenLibraryPath());
    // The order matters: aux() must be known to be non-null before its function pointer is looked
    // at.
    if (!module.ok() || module.aux() == nullptr || module.aux()->AuxGetPinInfo == nullptr) return -1;
    CK_BYTE record[AUX_PIN_INFO_SIZE] = {};
    if (module.aux()->AuxGetPinInfo(1, record) != CKR_OK) return -1;
    // The byte widens to 0..255, so a blocked PIN with 0 tries stays distinct from the -1 for
    // unknown.
    return record[AUX_PIN_INFO_USER_TRIES];
}

}  // namespace keydesk::test

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace keydesk::test {

Child::Child(const std::vector<std::string>& argv) {
    int in[2], out[2], err[2];
    // Close-on-exec keeps the parent's pipe ends out of the started program. If it inherited the
    // write end of its own input, it would never see that input end. The dup2 copies on 0, 1 and 2
    // do not carry the flag and stay open.
    if (pipe2(in, O_CLOEXEC) != 0) return;
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]), close(in[1]);
        return;
    }
    if (pipe2(err, O_CLOEXEC) != 0) {
        close(in[0]), close(in[1]), close(out[0]), close(out[1]);
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    // The spawn call wants writable char pointers, so they point into this copy, which must not
    // change until the call is done.
    std::vector<std::string> args = argv;
    std::vector<char*> cargv;
    for (auto& a : args) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, cargv[0], &actions, nullptr, cargv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The program's ends are closed here whether or not the spawn worked. While this process held
    // a write end of out or err, Read would never meet the end of that stream.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
    if (rc != 0) {
        close(in_), close(out_), close(err_);
        in_ = out_ = err_ = -1;
        return;
    }
    pid_ = pid;
    // Started last, because Read uses out_ and err_ at once.
    reader_ = std::thread([this] { Read(); });
}

Child::~Child() {
    // Once reaped, the process number may belong to another program, so it must not be signalled
    // again.
    if (pid_ > 0 && !reaped_) {
        kill(pid_, SIGKILL);  // only the program this object started
        waitpid(pid_, nullptr, 0);
    }
    CloseInput();
    // Read returns after both streams have ended, which the kill above helps to bring about. Its
    // descriptors are closed only after the join, so that it never polls a closed or reused
    // number.
    if (reader_.joinable()) reader_.join();
    if (out_ >= 0) close(out_);
    if (err_ >= 0) close(err_);
}

void Child::Read() {
    bool outOpen = true, errOpen = true;
    while (outOpen || errOpen) {
        // poll skips negative descriptors and sets their revents to 0, so a stream that has ended
        // drops out while the other is still read.
        pollfd fds[2] = {{outOpen ? out_ : -1, POLLIN, 0}, {errOpen ? err_ : -1, POLLIN, 0}};
        if (poll(fds, 2, 200) < 0) break;
        for (int i = 0; i < 2; ++i) {
            // A hang-up without POLLIN also goes on to read, which then returns 0 and marks the
            // stream as ended.
            if (fds[i].revents == 0) continue;
            char buf[4096];
            const ssize_t n = read(fds[i].fd, buf, sizeof buf);
            std::lock_guard<std::mutex> lock(mutex_);
            if (n <= 0) {
                (i == 0 ? outOpen : errOpen) = false;
            } else {
                (i == 0 ? outText_ : errText_).append(buf, static_cast<std::size_t>(n));
            }
            cv_.notify_all();
        }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // Set however the loop ended, so that waiters stop waiting for text that cannot come.
    closed_ = true;
    cv_.notify_all();
}

void Child::Write(const std::string& text) {
    if (in_ < 0) return;
    std::size_t done = 0;
    // A pipe may take only part of the text, so the rest is offered again. The call can block on a
    // full pipe, but the reader thread keeps emptying the program's output meanwhile.
    while (done < text.size()) {
        const ssize_t n = write(in_, text.data() + done, text.size() - done);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

void Child::CloseInput() {
    if (in_ >= 0) close(in_);
    // The reset makes repeated calls harmless: RunWithInput, Wait and the destructor may all close
    // the same input.
    in_ = -1;
}

bool Child::WaitForError(const std::string& text, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The wait also ends when the output closes, so the text is looked for once more to decide the
    // result. All of errText_ is searched, so text that came before the call counts.
    return cv_.wait_for(lock, timeout, [&] { return errText_.find(text) != std::string::npos || closed_; }) &&
           errText_.find(text) != std::string::npos;
}

int Child::Wait(std::chrono::milliseconds timeout) {
    if (pid_ <= 0) return -1;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Woken by the end itself where the kernel offers a process descriptor,
    // so that the benchmarks timing a run through here see no polling step.
#ifdef SYS_pidfd_open
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
#else
    const int pidfd = -1;
#endif
    // A second call after the end skips the loop and returns the stored status.
    while (!reaped_) {
        int status = 0;
        const pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_ || r < 0) {
            reaped_ = true;
            // A program ended by a signal reports 128 plus its number, as shells do: SIGKILL (9)
            // gives 137.
            exitStatus_ = r < 0 ? -1 : WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            break;
        }
        const auto now = std::chrono::steady_clock::now();
        // Checked after waitpid, so even a zero timeout notices a program that has already ended.
        if (now >= deadline) break;
        if (pidfd >= 0) {
            pollfd p{pidfd, POLLIN, 0};
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
            // The cast drops fractions: with 0.4 ms left it gives 0, and poll would spin, so 1 is
            // added. The cap of 1000 keeps the value within int, and the loop simply comes round
            // again.
            poll(&p, 1, static_cast<int>(std::min<long long>(left + 1, 1000)));
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    if (pidfd >= 0) close(pidfd);
    // On time-out the program keeps running with its input open; the caller may wait again, or the
    // destructor kills it.
    if (!reaped_) return -1;
    // Output still in the pipes is read to its end.
    CloseInput();
    std::unique_lock<std::mutex> lock(mutex_);
    // A process the program left behind can hold the pipes open, so this wait is bounded too and
    // the status is returned regardless.
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return closed_; });
    return exitStatus_;
}

std::string Child::out() const {
    // The reader may be appending, so the text is copied under the lock.
    std::lock_guard<std::mutex> lock(mutex_);
    return outText_;
}

std::string Child::err() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return errText_;
}

void StopService(const PrivateBus& bus) {
    const pid_t pid = bus.NameOwnerPid(kHdSmartTokenXPCServiceName);
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    EXPECT_TRUE(WaitProcessGone(pid, std::chrono::seconds(30)));
    // The process ending and the bus dropping its name are separate events, and both are awaited.
    EXPECT_TRUE(bus.WaitNameGone(kHdSmartTokenXPCServiceName, std::chrono::seconds(30)));
}

CmdResult RunWithInput(const std::vector<std::string>& argv, const std::string& input,
                       std::chrono::milliseconds timeout) {
    Child child(argv);
    CmdResult r;
    if (!child.started()) {
        r.err = "cannot start " + argv.at(0);
        return r;
    }
    child.Write(input);
    // A program that reads to the end of its input would otherwise wait on.
    child.CloseInput();
    r.exitCode = child.Wait(timeout);
    // Wait's -1 cannot be mistaken for an exit status, which is 0 or more. After a time-out, out
    // and err hold what was read so far.
    r.timedOut = r.exitCode == -1;
    r.out = child.out();
    r.err = child.err();
    return r;
}

}  // namespace keydesk::test
