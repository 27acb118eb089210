// Shadow requests while the DBRM link is away: every request answers as
// before, but an outage logs its first failed row request in full, then
// counts, at most one count line a second on the driven clock (the last one
// from a timer of the world), and a total when it ends.
#include "BkDrivenClock.h"
#include "BkTestWorld.h"
#include "IpcApp.h"
#include "IpcConn.h"
#include "ULogCapture.h"
#include "XdiApp.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

size_t countOf(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t k = text.find(part); k != std::string::npos; k = text.find(part, k + 1))
        ++n;
    return n;
}

std::vector<std::string> linesWith(const std::string& text, const std::string& part) {
    std::vector<std::string> out;
    size_t b = 0;
    while (b < text.size()) {
        size_t e = text.find('\n', b);
        if (e == std::string::npos)
            e = text.size();
        std::string line = text.substr(b, e - b);
        if (line.find(part) != std::string::npos)
            out.push_back(line);
        b = e + 1;
    }
    return out;
}

// The link as the requests find it.
enum class Link { none, notUp, refused };

class XdiShadowOutage : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(g_IpcEntity, nullptr) << "the refused link relies on there being no entity";
        if (g_IpcMsg == nullptr) {
            g_IpcMsg = new IpcMsg();
            mOwnMsg = true;
        }
        xdiShadowLinkUp(); // no outage left over from another test
        memset(&mTbl, 0, sizeof mTbl);
        strcpy(mTbl.tblName, "LOC_TBL");
        mTbl.rowSize = 144;
        mRow.assign(144, 7);
    }
    void TearDown() override {
        xdiShadowLinkUp();
        g_IpcConnDbrm = nullptr;
        if (mOwnMsg) {
            delete g_IpcMsg;
            g_IpcMsg = nullptr;
        }
    }

    void setLink(Link l) {
        mConn.clear();
        mConn.mPhID.u.mBlkID = 9;
        mConn.mPhID.u.mInstID = 0;
        // Connected, but with no IPC entity ipcDirectSend refuses the message.
        mConn.mSetState(l == Link::refused ? IpcConnState_CONNECTED : IpcConnState_INIT);
        g_IpcConnDbrm = l == Link::none ? nullptr : &mConn;
    }

    // Row request i of a mix: insert, update, delete in turn.
    XdiRtn change(int i) {
        switch (i % 3) {
        case 0:
            return xdiInsertShadow(&mTbl, 1, (xui32)i, mRow.data());
        case 1:
            return xdiUpdateShadow(&mTbl, 1, (xui32)i, mRow.data());
        default:
            return xdiDeleteShadow(&mTbl, 1, (xui32)i);
        }
    }

    bktest::DrivenClock mClock;
    IpcConn mConn;
    XdiTblMeta mTbl;
    std::vector<unsigned char> mRow;
    bool mOwnMsg = false;
};

const xui32 kLayerMods = LOG_LIBXDI | LOG_APP;

TEST_F(XdiShadowOutage, FirstFailureLoggedThenCountedOncePerSecondThenTotal) {
    struct Case {
        const char* name;
        Link link;
        XdiRtn rtn;
        std::vector<std::string> first; // the lines of the outage's first request
    } cases[] = {
        {"no connection object",
         Link::none,
         xdiRtn_CONN_ERROR,
         {"DISCONN ERROR: DB_rqExecSql(0x01000bd6) TBL(LOC_TBL) SIZE(300) "}},
        {"connection not up",
         Link::notUp,
         xdiRtn_DISCONNECTED,
         {"xdiSendIpcMsg> ERROR: DIR_CONN NOT_CONNECTED msgId(0x01000bd6) BlkID(0x   9) InstID(0)",
          "xdiSendIpcMsg ERROR: DB_rqExecSql(0x01000bd6) TBL(LOC_TBL) SIZE(300) "}},
        {"message refused by the IPC layer",
         Link::refused,
         xdiRtn_DISCONNECTED,
         {"xdiSendIpcMsg> ipcDirectSend ERROR: head(",
          "xdiSendIpcMsg ERROR: DB_rqExecSql(0x01000bd6) TBL(LOC_TBL) SIZE(300) "}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        setLink(c.link);
        const xi32 sqlId = g_SqlId;
        ULogCapture cap(0xFF1F00, kLayerMods);
        // 1000 changes, one every 3 ms: count windows close at 1002 and 2004 ms.
        int wrong = 0, loud = 0;
        for (int i = 0; i < 1000; ++i) {
            wrong += change(i) != c.rtn;
            loud += xdiShadowOutageQuiet() != (i > 0 ? uTrue : uFalse);
            mClock.step(3);
        }
        EXPECT_EQ(wrong, 0) << "every request answers as without the outage";
        EXPECT_EQ(loud, 0) << "only the first request of the outage is not quiet";
        EXPECT_EQ(g_SqlId, sqlId + 1000);
        std::string log = cap.takeAndGoOn();
        for (const std::string& l : c.first) {
            EXPECT_EQ(countOf(log, l), 1u) << l << "\nin:\n" << log;
        }
        EXPECT_EQ(countOf(log, "xdiInsertShadow> "), 1u) << "the first change's own line";
        const auto counts = linesWith(log, "no DBRM link:");
        ASSERT_EQ(counts.size(), 2u) << log;
        EXPECT_LOG_HAS(counts[0], "> no DBRM link: 335 changes not mirrored in the last 1002 ms "
                                  "[335 in this outage]");
        EXPECT_LOG_HAS(counts[1], "> no DBRM link: 334 changes not mirrored in the last 1002 ms "
                                  "[669 in this outage]");
        EXPECT_LOG_HAS(counts[0], "MAJ");
        EXPECT_EQ(countOf(log, "\n"), c.first.size() + 2) << "nothing else:\n" << log;

        // The link is back: the pending count, then the total; a second
        // call has nothing to end.
        xdiShadowLinkUp();
        xdiShadowLinkUp();
        log = cap.takeAndGoOn();
        EXPECT_EQ(countOf(log, "\n"), 2u) << log;
        EXPECT_LOG_HAS(log, "xdiInsertShadow> no DBRM link: 331 changes not mirrored in the last "
                            "996 ms [1000 in this outage]");
        EXPECT_LOG_HAS(log, "xdiShadowLinkUp> DBRM link back: 1000 changes not mirrored in an "
                            "outage of 3000 ms");
        EXPECT_LT(log.find("no DBRM link"), log.find("DBRM link back")) << log;

        // The next outage logs its first request again.
        EXPECT_EQ(xdiUpdateShadow(&mTbl, 1, 5, mRow.data()), c.rtn);
        EXPECT_EQ(xdiShadowOutageQuiet(), uFalse);
        log = cap.take();
        for (const std::string& l : c.first) {
            EXPECT_EQ(countOf(log, l), 1u) << l << "\nin:\n" << log;
        }
        EXPECT_EQ(countOf(log, "\n"), c.first.size()) << log;
        xdiShadowLinkUp();
    }
}

// The changes of an outage may all fail within its first second (a fast
// machine, a burst of them): the count comes a second after the first line
// all the same, from the timer of the link's world, and is not written again
// by the next failure. Without a loop turning, the next failure after the
// second writes it, its window spanning the whole silence.
TEST_F(XdiShadowOutage, LastCountComesWithoutAFurtherFailureWhileTheLoopTurns) {
    // No IPC entity: the process's world carries the timer.
    BkWorld* w = g_World != nullptr ? g_World : bktest::quietWorld();
    ASSERT_NE(w, nullptr);
    struct Case {
        const char* name;
        bool loop;
        std::vector<std::string> counts;
    } cases[] = {
        {"the loop turns",
         true,
         {"xdiUpdateShadow> no DBRM link: 500 changes not mirrored in the last 1000 ms [500 in "
          "this outage]"}},
        {"no loop",
         false,
         {"xdiDeleteShadow> no DBRM link: 501 changes not mirrored in the last 5000 ms [501 in "
          "this outage]"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bktest::pass(w);
        setLink(Link::none);
        ULogCapture cap(LOG_MAJ | LOG_CRIT, kLayerMods);
        for (int i = 0; i < 500; ++i)
            change(i);
        if (c.loop)
            bktest::advance(w, 5000);
        else
            mClock.step(5000);
        if (!c.loop) {
            EXPECT_EQ(linesWith(cap.takeAndGoOn(), "no DBRM link").size(), 0u);
            change(500);
            change(501);
        }
        const auto counts = linesWith(cap.take(), "no DBRM link");
        ASSERT_EQ(counts.size(), c.counts.size());
        for (size_t k = 0; k < counts.size(); ++k)
            EXPECT_LOG_HAS(counts[k], c.counts[k]);
        xdiShadowLinkUp();
    }
}

// A create request is rare: it logs every time, counts for nothing and
// leaves the outage as it was; so does a request refused for its own
// arguments.
TEST_F(XdiShadowOutage, CreateAndRefusedRequestsAlwaysLogAndAreNotCounted) {
    setLink(Link::notUp);
    XdiColMeta col;
    memset(&col, 0, sizeof col);
    strcpy(col.colName, "KEY");
    col.colKey = 0x10;
    XdiTblMeta one = mTbl;
    one.colCnt = 1;
    XdiTblMeta big = mTbl;
    big.rowSize = (xi32)XDI_RQ_ROW_MAX + 1;
    ULogCapture cap(0xFF1F00, kLayerMods);
    EXPECT_EQ(change(0), xdiRtn_DISCONNECTED);
    EXPECT_EQ(change(1), xdiRtn_DISCONNECTED);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(xdiCreateShadow(&one, &col), xdiRtn_DISCONNECTED);
        EXPECT_EQ(xdiShadowOutageQuiet(), uFalse);
        EXPECT_EQ(xdiInsertShadow(&big, 1, 1, mRow.data()), xdiRtn_INVALID_VALUE);
        EXPECT_EQ(xdiShadowOutageQuiet(), uFalse);
    }
    EXPECT_EQ(change(2), xdiRtn_DISCONNECTED);
    EXPECT_EQ(xdiShadowOutageQuiet(), uTrue) << "the outage went on through the creates";
    xdiShadowLinkUp();
    const std::string log = cap.take();
    EXPECT_EQ(countOf(log, "xdiCreateShadow> xdiSendIpcMsg ERROR"), 3u) << log;
    EXPECT_EQ(countOf(log, "DIR_CONN NOT_CONNECTED"), 4u) << "the first change's and the creates'";
    EXPECT_EQ(countOf(log, "does not fit a request"), 3u);
    EXPECT_LOG_HAS(log, "DBRM link back: 3 changes not mirrored");
}

} // namespace
