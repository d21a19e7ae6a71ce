// The bridge service across a removal and re-insertion of the token: the
// session it opens on the token that came back must survive the stale one.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>

#include "bridge_support.h"
#include "private_bus.h"
#include "xpc/HdSmartTokenXPCProtocol.h"

using namespace keydesk::test;
using namespace std::chrono_literals;

namespace {

// One command and its reply, or nullopt when none came within the wait.
std::optional<xpc::Dictionary> Send(xpc::NSXPCConnection& conn, const std::string& command) {
    auto reply = std::make_shared<std::promise<xpc::Dictionary>>();
    auto arrived = reply->get_future();
    conn.resume();
    conn.remoteObjectProxy()->SendCmd(command, {}, [reply](const xpc::Dictionary& d) {
        try {
            reply->set_value(d);
        } catch (const std::future_error&) {
        }
    });
    bool got = arrived.wait_for(25s) == std::future_status::ready;
    conn.suspend();
    if (!got) return std::nullopt;
    return arrived.get();
}

TEST(BridgeReinsert, ReadCertAnswersAfterTheTokenWasRemovedAndPutBack) {
    BridgeToken token;
    ASSERT_TRUE(token.ok()) << token.error();
    token.ImportRsa("kept", "c3");
    ASSERT_TRUE(token.ok()) << token.error();
    PrivateBus bus(KEYDESK_TEST_SERVICE_DIR);
    ASSERT_TRUE(bus.ok()) << bus.error();
    auto conn = xpc::NSXPCConnection::initWithServiceName(kHdSmartTokenXPCServiceName);
    conn->setRemoteObjectInterface(HdSmartTokenXPCInterface());

    auto first = Send(*conn, "ReadCert");
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(xpc::FindBool(*first, "Status"), true);
    for (const char* step : {"remove", "insert"}) {
        CmdResult r = token.dir().Ctl({step, "1"});
        ASSERT_EQ(0, r.exitCode) << Describe(r);
    }
    auto second = Send(*conn, "ReadCert");
    ASSERT_TRUE(second.has_value()) << "no reply after the token came back";
    EXPECT_EQ(xpc::FindBool(*second, "Status"), true);
    const xpc::Data* list = xpc::FindData(*second, "Certs");
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(Bytes(list->begin(), list->end()), BridgeToken::Joined(token.CertificateValues()));
    conn->invalidate();
}

}  // namespace
