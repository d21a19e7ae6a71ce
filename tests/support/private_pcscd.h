// A private pcscd (pcsc-lite's daemon) serving the virtual readers of the vpcd
// driver (Debian's vsmartcard-vpcd), for tests of OpenSC's module with a
// reader that comes and goes.
//
// Nothing of the machine's smart card set-up is touched: pcscd runs in
// private mount and network namespaces (support/private_tmp.h). Its fixed
// folder /run/pcscd is a folder the test chose, so the socket lands there
// (clients find it through PCSCLITE_CSOCK_NAME, see SocketIn); its reader
// configuration is a private one naming only vpcd; the USB driver folder is
// hidden, so no real reader of the machine is claimed; and the TCP ports vpcd
// listens on exist only in its own network namespace.
#pragma once

#include <sys/types.h>

#include <string>

#include "support/env.h"

namespace keydesk::test {

class PrivatePcscd {
public:
    // The socket a pcscd using `runDir` serves: the value for
    // PCSCLITE_CSOCK_NAME. pcsc-lite's client library reads that variable
    // once per process, so set it before the module is first initialised.
    static std::string SocketIn(const std::string& runDir);
    // The PC/SC names of the two readers one vpcd entry makes.
    static constexpr const char* kReaderNames[] = {"Virtual PCD 00 00", "Virtual PCD 00 01"};

    // Starts pcscd with the vpcd readers; its socket and pid file go to
    // runDir (an existing folder of the test, kept by the caller), its
    // configuration and log to a folder of its own. Waits until the socket
    // accepts a connection (30 s at most); ok() tells whether it did.
    // `withCard`: the first reader holds a card (vpcd_card.cpp) for as long
    // as pcscd runs, one that no OpenSC driver recognises; then it also
    // waits until the card is in.
    explicit PrivatePcscd(const std::string& runDir, bool withCard = false);
    // Stop().
    ~PrivatePcscd();
    PrivatePcscd(const PrivatePcscd&) = delete;
    PrivatePcscd& operator=(const PrivatePcscd&) = delete;

    bool ok() const { return pid_ > 0 && error_.empty(); }
    // Why it did not start, with pcscd's log.
    const std::string& error() const { return error_; }
    // Ends pcscd (SIGTERM, SIGKILL after 15 s) and reaps it; its readers
    // are gone once this returns. Idempotent.
    void Stop();
    // Starts it again after Stop(); the result of ok().
    bool Start();
    // With a card: takes it out of its reader, or puts it back, and waits
    // until that is done (false after 30 s). pcscd sees a card taken out
    // on its next look at the reader.
    bool TakeCardOut();
    bool PutCardIn();
    // What pcscd has written to its log so far.
    std::string Log() const;

private:
    bool WaitForCardIn(bool in) const;

    std::string runDir_;
    bool withCard_ = false;
    TempDir own_{"kd-pcscd"};  // reader configuration, driver link, log
    pid_t pid_ = -1;
    std::string error_;
};

}  // namespace keydesk::test
