// User locations of the entity with database use on, against the
// embedded-SQL stand-in: set-up of the tables, insert, search, replace and
// delete with their lines, and the activation load with its row-id repair.
#include "DhTestKit.h"
#include "XdiFixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <iostream>
#include <map>
#include <string>

using namespace xditest;
using scfgtest::LogCapture;

namespace {

class DhLoc : public XdiFixture {
  protected:
    void SetUp() override {
        XdiFixture::SetUp();
        dhtest::removeSeg();
        setParams();
        gXdiConn.mConnScfg.mDbHostIdx = 1;
    }
    void TearDown() override {
        dh.reset();
        dhtest::removeSeg();
        XdiFixture::TearDown();
    }
    void makeHub() {
        DhInfo i = dhtest::info(0);
        DhHubOpt o = {100, 10, uTrue};
        dh.reset(new DhEntity(DhMode_Hub, &i, &o));
        ASSERT_EQ(gXdiConn.mDbConn.mConnStatus, 1);
    }
    static SldTblKeyInfo req(bool wc, const std::string& k, const std::string& vdn = "") {
        SldTblKeyInfo r;
        memset(&r, 0, sizeof r);
        r.mIsWCard = wc ? uTrue : uFalse;
        memcpy(r.mKey, k.data(), std::min(k.size(), sizeof r.mKey));
        memcpy(r.mVDN, vdn.data(), std::min(vdn.size(), sizeof r.mVDN));
        return r;
    }
    // mRowId of every identity row of the cluster, by identity.
    std::map<std::string, xui32> storedIds() {
        std::map<std::string, xui32> out;
        SLD_SIPMSG_LDINFO_TBL t;
        for (XdiRtn r = t.mSelect("VCID=%d", dhtest::kVc); r == xdiRtn_SUCCESS; r = t.mSelectNext())
            out[t.mIdentity] = t.mRowId;
        return out;
    }
    xui32 idxOf(const std::string& k) {
        xui32 idx = 0xFFFFFFFF;
        SldPrcAddr* a = nullptr;
        dh->mUidHash->mLookup(dhtest::kVc, (void*)k.data(), (xui32)k.size(), &a, nullptr, &idx,
                              uFalse);
        return idx;
    }
    std::unique_ptr<DhEntity> dh;
};

TEST_F(DhLoc, InitCreatesBothTablesAndInsertSearchReplaceDeleteKeepTheEntry) {
    LogCapture cap;
    makeHub();
    SLD_SIPMSG_LDINFO_TBL t;
    SLD_UID_WCARD_TBL w;
    EXPECT_EQ(t.mSelect("%s", ""), xdiRtn_NO_DATA) << "the identity table exists";
    EXPECT_EQ(w.mSelect("%s", ""), xdiRtn_NO_DATA) << "the wildcard table exists";

    SldTblKeyInfo a = req(false, "sip:alice");
    SldPrcAddr loc = {4, 2};
    EXPECT_EQ(dh->mInsertLoc(&a, &loc, uFalse), uTrue);
    xui32 idx = idxOf("sip:alice");
    EXPECT_EQ(dh->mInsertLoc(&a, &loc, uFalse), uFalse) << "a present key is refused";
    SldPrcAddr got = {9, 9};
    EXPECT_EQ(dh->mSearchLoc(&a, &got), uTrue);
    EXPECT_EQ(got.mVC, 4);
    EXPECT_EQ(got.mInst, 2);
    SldPrcAddr moved = {5, 1};
    EXPECT_EQ(dh->mInsertLoc(&a, &moved, uTrue), uTrue);
    EXPECT_EQ(idxOf("sip:alice"), idx) << "a replace keeps the entry";
    EXPECT_EQ(SLD_SIPMSG_LDINFO_TBL_SHADOW.mRowId, idx);
    EXPECT_STREQ(SLD_SIPMSG_LDINFO_TBL_SHADOW.mIdentity, "sip:alice");
    EXPECT_EQ(SLD_SIPMSG_LDINFO_TBL_SHADOW.mVCID, 5u);

    SldTblKeyInfo wc = req(true, "!sip:1.*!", "vdn-1");
    EXPECT_EQ(dh->mInsertLoc(&wc, &loc, uFalse), uTrue);
    Boolean isWc = uFalse;
    xc8 vdn[128] = {};
    EXPECT_EQ(dh->mSearchLoc((xc8*)"sip:123", 7, &got, &isWc, vdn), uTrue);
    EXPECT_EQ(isWc, uTrue);
    EXPECT_STREQ(vdn, "vdn-1");

    SldTblKeyInfo absent = req(false, "sip:bob");
    EXPECT_EQ(dh->mDeleteLoc(&absent), uFalse);
    EXPECT_EQ(dh->mSearchLoc(&absent, &got), uFalse);
    EXPECT_EQ(got.mVC, 0);
    EXPECT_EQ(dh->mDeleteLoc(&a), uTrue);
    EXPECT_EQ(dh->mSearchLoc(&a, &got), uFalse);
    std::string log = cap.stop();
    if (HasFailure())
        std::cerr << log;
    EXPECT_HAS(log, "FAIL! [key=0:sip:alice:][loc=4:2]");
    EXPECT_HAS(log, "FAIL! [key=0:sip:bob:]");
    EXPECT_HAS(log, "FAIL! [key=0|sip:bob|]");
}

TEST_F(DhLoc, AKeyWithoutTerminatorIsRefusedWithABoundedLine) {
    makeHub();
    SldTblKeyInfo r = req(false, std::string(128, 'x'));
    memset(r.mVDN, 'v', sizeof r.mVDN);
    SldPrcAddr loc = {1, 1};
    LogCapture cap;
    EXPECT_EQ(dh->mInsertLoc(&r, &loc, uFalse), uFalse);
    EXPECT_EQ(dh->mDeleteLoc(&r), uFalse);
    EXPECT_EQ(dh->mSearchLoc(&r, &loc), uFalse);
    EXPECT_EQ(dh->mUidHash->mGetHoldEleNum(dhtest::kVc), 0u);
    std::string log = cap.stop();
    if (HasFailure())
        std::cerr << log;
    std::string line = "FAIL! [key=0:" + std::string(128, 'x') + ":" + std::string(128, 'v') + "]";
    EXPECT_HAS(log, line + "[loc=1:1]");
    EXPECT_HAS(log, line + "\n");
}

TEST_F(DhLoc, LoadFillsEmptyTablesAndRepairsStoredRowIds) {
    // Rows stored by an earlier hub, with gaps in their row ids.
    {
        makeHub();
        const char* keys[] = {"u'1", "u2", "u3"};
        xui32 ids[] = {10, 20, 30};
        for (int i = 0; i < 3; ++i) {
            SLD_SIPMSG_LDINFO_TBL t;
            t.VCID = dhtest::kVc;
            t.mRowId = ids[i];
            snprintf(t.mIdentity, sizeof t.mIdentity, "%s", keys[i]);
            t.mVCID = 6;
            t.mInst = (xui32)i;
            ASSERT_EQ(t.mInsert(), xdiRtn_SUCCESS);
        }
        SLD_SIPMSG_LDINFO_TBL other;
        other.VCID = dhtest::kVc + 1;
        snprintf(other.mIdentity, sizeof other.mIdentity, "elsewhere");
        ASSERT_EQ(other.mInsert(), xdiRtn_SUCCESS);
        SLD_UID_WCARD_TBL w;
        w.VCID = dhtest::kVc;
        w.mRowId = 0;
        snprintf(w.mWCard, sizeof w.mWCard, "!w.*!");
        snprintf(w.mVDN, sizeof w.mVDN, "%s", std::string(128, 'v').c_str());
        ASSERT_EQ(w.mInsert(), xdiRtn_SUCCESS);
    }
    LogCapture cap;
    EXPECT_EQ(dh->mXdiLoad(), uTrue);
    EXPECT_EQ(dh->mUidHash->mGetHoldEleNum(dhtest::kVc), 3u);
    EXPECT_EQ(dh->mUidWcHash->mGetHoldEleNum(dhtest::kVc), 1u);
    auto ids = storedIds();
    ASSERT_EQ(ids.size(), 3u);
    for (auto& kv : ids)
        EXPECT_EQ(kv.second, idxOf(kv.first)) << kv.first;
    SldPrcAddr loc;
    Boolean isWc = uFalse;
    xc8 vdn[128] = {};
    ASSERT_EQ(dh->mSearchLoc((xc8*)"wx", 2, &loc, &isWc, vdn), uTrue);
    EXPECT_EQ(std::string(vdn), std::string(127, 'v'));
    std::string log = cap.stop();
    if (HasFailure())
        std::cerr << log;
    EXPECT_HAS(log, "loading... user location info. from CSM [mUid=3][mUidWc=1]");
    EXPECT_HAS(log, "cut to 127");

    // A table that holds entries: nothing more is loaded.
    EXPECT_EQ(dh->mXdiLoad(), uFalse);
    EXPECT_EQ(dh->mUidHash->mGetHoldEleNum(dhtest::kVc), 3u);
}

} // namespace
