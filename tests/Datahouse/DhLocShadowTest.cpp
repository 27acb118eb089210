// The location tables' shadow requests as the DBRM peer receives them: the
// table descriptions of a create and the row images byte for byte.
#include "DbmIpcFixture.h"
#include "T_SIPMSGLD.h"

#include <cstring>
#include <string>

using namespace dbmtest;

namespace {

// Sends a create, insert, update and delete through the two row classes and checks the five
// messages a listening peer collects. The test waits for the connection first, and the fixture's
// filter then keeps the messages of one request id. They are checked in the order sent, so the
// index picks the operation. Bodies are read by offset: a 156-byte head, then a table description
// or row image where the operation has one.
const long long kExecSql = (long long)(xi32)DB_RQ_EXEC_SQL;

// Copied out bytewise because a field in the body need not be aligned for T; the caller keeps off
// + sizeof(T) within b.
template <class T> T at(const std::string& b, size_t off) {
    T v;
    memcpy(&v, b.data() + off, sizeof v);
    return v;
}

class DhLocShadow : public DbmIpcFixture {
  protected:
    std::vector<std::string> sent(Peer& dbrm) {
        pump(30);
        // The comma after the number keeps an id from matching a longer one that begins with the
        // same digits.
        return dbrm.with("\"id\":" + std::to_string(kExecSql) + ",");
    }
};

TEST_F(DhLocShadow, CreateAndRowImagesReachTheDbrmPeer) {
    Peer& dbrm = listener("dbrm", addr(1, 9, 0), kDbrmPort);
    init();
    ASSERT_EQ(open(uTrue), dbmRtn_SUCCESS);
    ASSERT_TRUE(pumpUntil(2000, [&] { return g_IpcConnDbrm->mState() == IpcConnState_CONNECTED; }));

    SLD_SIPMSG_LDINFO_TBL ld;
    SLD_UID_WCARD_TBL wc;
    ASSERT_EQ(ld.mCreateShadow(100), xdiRtn_SUCCESS);
    ASSERT_EQ(wc.mCreateShadow(10), xdiRtn_SUCCESS);
    ld.VCID = 3;
    ld.mRowId = 0x01020304;
    memset(ld.mIdentity, 'k', 128); // 128 characters: no terminator in the image
    ld.mIdentity[128] = '\0';
    ld.mVCID = 0x11223344;
    ld.mInst = 0x55667788;
    ASSERT_EQ(ld.mInsertShadow(), xdiRtn_SUCCESS);
    wc.VCID = 3;
    wc.mRowId = 9;
    snprintf(wc.mWCard, sizeof wc.mWCard, "!a%%s.*!");
    snprintf(wc.mVDN, sizeof wc.mVDN, "vdn");
    wc.mVCID = 2;
    wc.mInst = 1;
    ASSERT_EQ(wc.mUpdateShadow(), xdiRtn_SUCCESS);
    ASSERT_EQ(wc.mDeleteShadow(), xdiRtn_SUCCESS);

    auto m = sent(dbrm);
    ASSERT_EQ(m.size(), 5u);
    // A column description takes 144 bytes, so the first create is 156 + 140 + 720 = 1016. The row
    // images are 144 and 272 bytes, and the delete is the head alone.
    const long long lens[] = {156 + 140 + 5 * 144, 156 + 140 + 6 * 144, 156 + 144, 156 + 272, 156};
    for (int k = 0; k < 5; ++k)
        EXPECT_EQ((long long)wireBody(m[k]).size(), lens[k]) << k;

    // The create: table description then the constant columns.
    std::string c = wireBody(m[0]);
    EXPECT_EQ(std::string(c.data() + 156), "SLD_SIPMSG_LDINFO_TBL");
    EXPECT_EQ(at<xi32>(c, 156 + 128), 100);
    EXPECT_EQ(at<xi32>(c, 156 + 132), 144);
    EXPECT_EQ(at<xi32>(c, 156 + 136), 5);
    const char* names[] = {"VCID", "mRowId", "mIdentity", "mVCID", "mInst"};
    // VCID is one byte and three of padding follow, which puts mRowId at 4; then 8 + 128 = 136 and
    // 136 + 4 = 140.
    const xi32 types[] = {4, 8, 1, 8, 8}, sizes[] = {1, 4, 128, 4, 4}, offs[] = {0, 4, 8, 136, 140},
               keys[] = {0x10, 0, 0x11, 0, 0};
    for (int i = 0; i < 5; ++i) {
        size_t o = 156 + 140 + 144 * (size_t)i;
        EXPECT_EQ(std::string(c.data() + o), names[i]);
        EXPECT_EQ(at<xi32>(c, o + 128), types[i]);
        EXPECT_EQ(at<xi32>(c, o + 132), sizes[i]);
        EXPECT_EQ(at<xi32>(c, o + 136), offs[i]);
        EXPECT_EQ(at<xi32>(c, o + 140), keys[i]);
    }

    // The identity row: head names the row, then the 144-byte image.
    std::string r = wireBody(m[2]);
    EXPECT_EQ(at<xi32>(r, 0), 1);
    EXPECT_EQ(at<xui8>(r, 136), 3);
    EXPECT_EQ(at<xui32>(r, 140), 0x01020304u);
    std::string img = r.substr(156);
    // Filled with zeros so that the whole-image comparison also requires the padding, bytes 1 to
    // 3, to go out as zero.
    std::string want(144, '\0');
    want[0] = 3;
    xui32 v = 0x01020304;
    memcpy(&want[4], &v, 4);
    memset(&want[8], 'k', 128);
    v = 0x11223344;
    memcpy(&want[136], &v, 4);
    v = 0x55667788;
    memcpy(&want[140], &v, 4);
    EXPECT_EQ(img, want);

    // The wildcard update carries its own key and VDN.
    std::string u = wireBody(m[3]).substr(156);
    EXPECT_EQ(std::string(u.data() + 8), "!a%s.*!");
    EXPECT_EQ(std::string(u.data() + 136), "vdn");
    EXPECT_EQ(at<xui32>(u, 264), 2u);
    EXPECT_EQ(at<xui32>(u, 268), 1u);

    std::string d = wireBody(m[4]);
    EXPECT_EQ(at<xi32>(d, 0), 3);
    EXPECT_EQ(std::string(d.data() + 4), "SLD_UID_WCARD_TBL");
    EXPECT_EQ(at<xui32>(d, 140), 9u);
}

} // namespace
