// User-location changes as the ZOZU stand-in receives them: the activation
// load's Set notices in one commit, then insert, replace and delete.
#include "DhTestKit.h"
#include "EsqlClient.h"
#include "GssTestKit.h"
#include "XdiAltibase.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Does nothing when called. SetUp installs it as the connection's pause hook and TearDown puts
// nullptr back, so the hook never stays set beyond one test.
void noPause() {}

class DhLocZozu : public gsstest::GssSeg {
  protected:
    void SetUp() override {
        GssSeg::SetUp();
        // A skip raised in the base SetUp only returns from that function, so without this check
        // the code below would still run for a skipped test.
        if (IsSkipped())
            return;
        dhtest::removeSeg();
        // The connection and the autocommit flag are globals of the process, so whatever an
        // earlier test left in them is overwritten here.
        gXdiConn = XdiConn();
        gAutoCommitFlag = uTrue;
        xdiSetConnPause(noPause);
        esqlCtlReset();
    }
    void TearDown() override {
        // The hub goes first because members are destroyed only after TearDown, by which time its
        // segment and the base fixture's set-up would already be gone.
        mHub.reset();
        dhtest::removeSeg();
        esqlCtlReset();
        xdiSetConnPause(nullptr);
        GssSeg::TearDown();
    }
    void dbParams() {
        const char* kv[][2] = {{"DB_IP_VERSION", "IPv4"},     {"DB_USER_ID", "vorm"},
                               {"DB_USER_PASSWD", "vormpw"},  {"DB_SYS_ID", "sys"},
                               {"DB_SYS_PASSWD", "manager"},  {"DB_HOST1", "127.0.0.1"},
                               {"DB_HOST2", "127.0.0.2"},     {"DB_PORT", "20300"},
                               {"DB_REP_NAME", "Rep_Sld"},    {"DB_REP_HOST1", "127.0.0.1"},
                               {"DB_REP_HOST2", "127.0.0.2"}, {"DB_REP_PORT", "20301"}};
        for (auto& p : kv)
            addParam(p[0], p[1]);
    }
    // (op, entry index) of every location change received, and the number
    // of change messages that carried any.
    std::vector<std::pair<long long, long long>> changes(size_t* msgs = nullptr) {
        std::vector<std::pair<long long, long long>> out;
        size_t n = 0;
        // Location changes carry the hub's id base plus 1, the id of the UID hash. Changes of
        // other tables in the same message are passed over.
        const long long tbl = (long long)(mHub->mGetSidBase() + 1);
        for (const gsstest::Line& l : mZozu.messages("CHG_INFO")) {
            std::vector<long long> ids = l.all("tblId"), ops = l.all("op"), idx = l.all("index");
            bool any = false;
            for (size_t i = 0; i < ids.size() && i < ops.size(); ++i)
                if (ids[i] == tbl) {
                    out.push_back({ops[i], i < idx.size() ? idx[i] : -1});
                    any = true;
                }
            // The flag adds 0 or 1, so a message with three location changes counts once. That is
            // what lets the test tell one commit from three.
            n += any;
        }
        if (msgs != nullptr)
            *msgs = n;
        return out;
    }
    static SldTblKeyInfo req(const std::string& k) {
        SldTblKeyInfo r;
        // Zeroes fill the rest of the fixed-size key, so equal names give equal keys. The name
        // must fit in mKey.
        memset(&r, 0, sizeof r);
        memcpy(r.mKey, k.data(), k.size());
        return r;
    }
    std::unique_ptr<DhEntity> mHub;
    esqltest::EsqlDir dir;
};

TEST_F(DhLocZozu, LoadNoticesGoInOneCommitThenEachChangeFollows) {
    const int port = 30333;
    configure(port);
    ASSERT_TRUE(mZozu.start(port));
    dbParams();
    open();
    gXdiConn.mConnScfg.mDbHostIdx = 1;
    DhInfo i = dhtest::info(0, gsstest::world());
    DhHubOpt o = {100, 10, uTrue};
    mHub.reset(new DhEntity(DhMode_Hub, &i, &o));
    ASSERT_NE(mHub->mGetGss(), nullptr);
    ASSERT_EQ(gXdiConn.mDbConn.mConnStatus, 1);
    // The rows must be in the table before mXdiLoad reads it.
    for (int k = 0; k < 3; ++k) {
        SLD_SIPMSG_LDINFO_TBL t;
        t.VCID = dhtest::kVc;
        t.mRowId = (xui32)k;
        snprintf(t.mIdentity, sizeof t.mIdentity, "u%d", k);
        t.mVCID = 6;
        t.mInst = 1;
        ASSERT_EQ(t.mInsert(), xdiRtn_SUCCESS);
    }
    ASSERT_EQ(mHub->mXdiLoad(), uTrue);
    size_t msgs = 0;
    // Waiting for at least three lets a surplus change show up in the exact count below.
    ASSERT_TRUE(gsstest::pumpUntil([&] { return changes().size() >= 3; }));
    auto c = changes(&msgs);
    ASSERT_EQ(c.size(), 3u);
    for (size_t k = 0; k < c.size(); ++k) {
        EXPECT_EQ(c[k].first, genShmOp_Set);
        EXPECT_EQ(c[k].second, (long long)k) << "rows take the entries in the order they come";
    }
    EXPECT_EQ(msgs, 1u) << "one commit for the whole load";

    SldTblKeyInfo a = req("new");
    SldPrcAddr loc = {4, 2}, moved = {5, 1};
    ASSERT_EQ(mHub->mInsertLoc(&a, &loc, uFalse), uTrue);
    ASSERT_EQ(mHub->mInsertLoc(&a, &moved, uTrue), uTrue);
    ASSERT_EQ(mHub->mDeleteLoc(&a), uTrue);
    // Six are awaited: the three Set notices of the load, then one for each of the calls above.
    ASSERT_TRUE(gsstest::pumpUntil([&] { return changes().size() >= 6; }));
    c = changes();
    ASSERT_EQ(c.size(), 6u);
    EXPECT_EQ(c[3].first, genShmOp_Set);
    EXPECT_EQ(c[4].first, genShmOp_Update);
    EXPECT_EQ(c[5].first, genShmOp_Reset);
    EXPECT_EQ(c[3].second, c[4].second) << "a replace keeps the entry";
    EXPECT_EQ(c[4].second, c[5].second);
}

} // namespace
