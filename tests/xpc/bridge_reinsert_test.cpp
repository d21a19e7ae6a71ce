// The bridge service across a removal and re-insertion of the token: the
// session it opens on the token that came back must survive the stale one.
#include <gtest/gtest.h>

#include "bridge_client.h"
#include "bridge_support.h"
#include "private_bus.h"

using namespace keydesk::test;

namespace {

TEST(BridgeReinsert, ReadCertAnswersAfterTheTokenWasRemovedAndPutBack) {
    BridgeToken token;
    ASSERT_TRUE(token.ok()) << token.error();
    token.ImportRsa("kept", "c3");
    ASSERT_TRUE(token.ok()) << token.error();
    PrivateBus bus(KEYDESK_TEST_SERVICE_DIR);
    ASSERT_TRUE(bus.ok()) << bus.error();
    auto conn = BridgeClient();

    auto first = CallBridge(*conn, "ReadCert", {});
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(xpc::FindBool(*first, "Status"), true);
    for (const char* step : {"remove", "insert"}) {
        CmdResult r = token.dir().Ctl({step, "1"});
        ASSERT_EQ(0, r.exitCode) << Describe(r);
    }
    auto second = CallBridge(*conn, "ReadCert", {});
    ASSERT_TRUE(second.has_value()) << "no reply after the token came back";
    EXPECT_EQ(xpc::FindBool(*second, "Status"), true);
    const xpc::Data* list = xpc::FindData(*second, "Certs");
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(Bytes(list->begin(), list->end()), BridgeToken::Joined(token.CertificateValues()));
    conn->invalidate();
}

}  // namespace
