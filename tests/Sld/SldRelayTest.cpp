// Answers from the spoke port to the user that asked: the user is found by
// process type, instance and the active host of the addressed cluster.
#include "HaTestNode.h"
#include "SldSpokeKit.h"
#include "ULogCapture.h"

namespace {

using namespace sldtest;

// The HA topology comes from the environment, fixed before main runs.
hatest::NodeEnv g_nodeEnv;

class Relay : public SpokeLink {
  protected:
    void SetUp() override {
        SpokeLink::SetUp();
        mHa.open(mWorld); // cluster 1: server 2 on host 2 is active
    }
    void TearDown() override {
        mHa.close();
        SpokeLink::TearDown();
    }
    hatest::RemoteActiveHa mHa;
};

TEST_F(Relay, AnswersReachTheUserThatAsked) {
    int dozor = user(sldPrcTypeDOZOR, 5, 2);
    int app = user(sldPrcTypeApp, 5, 2);
    int other = user(sldPrcTypeDOZOR, 5, 1); // same instance on the standby host
    ASSERT_GE(dozor, 0);
    ASSERT_GE(app, 0);
    ASSERT_GE(other, 0);
    int t, d;
    spoke(3, &t, &d);

    auto reply = [&](xui32 type, const void* body, xui32 len, xui8 vc, xui8 inst) {
        std::string m = msg(type, 3, body, len);
        ZurOraHeader h;
        memcpy(&h, m.data(), sizeof(h));
        h.mDest = SldPrcAddr{vc, inst};
        memcpy(&m[0], &h, sizeof(h));
        return m;
    };
    SldCtrlTblRes tr{};
    tr.mKeyNum = 1;
    std::string toDozor = reply(zurOraTypeCtrlTblRes, &tr, sizeof(tr), 1, 5);
    SldCtrlExtTCPTpRes er{};
    er.mResult = uTrue;
    std::string toApp = reply(zurOraTypeCtrlExtTCPTpRes, &er, sizeof(er), 1, 5);
    // A spoke answers no table control: its CtrlTblRes is dropped with a
    // line; its answer to an outgoing TCP request reaches the application.
    ULogCapture spokeCap(LOG_MIN);
    sendAll(t, toDozor + toApp);
    ASSERT_TRUE(until([&] { return pending(app) >= (int)toApp.size(); }));
    EXPECT_EQ(drain(app), std::vector<std::string>{toApp}); // forwarded as received
    EXPECT_EQ(pending(dozor), 0);
    EXPECT_EQ(pending(other), 0);
    EXPECT_NE(spokeCap.take().find("dropped CtrlTblRes from a spoke: only the worker answers "
                                   "table control"),
              std::string::npos);

    // An application that has left: logged, nothing sent.
    ULogCapture cap(LOG_MIN);
    sendAll(t, reply(zurOraTypeCtrlExtTCPTpRes, &er, sizeof(er), 1, 9));
    bktest::runFor(mWorld, 50);
    std::string log = cap.take();
    EXPECT_NE(log.find("FAIL! user-app info is not exist [VC=1][Inst=9][Host=2]"),
              std::string::npos)
        << log;
}

} // namespace
