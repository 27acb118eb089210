// The protocol's head: its bytes, the version rule, the header builder's two
// rules and lengths, the ports' acceptance and the bounded body read.
#include "SldApp.h"
#include "SldComm.h"
#include "SldCommTestDoor.h"
#include "ULogCapture.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>

namespace {

// A messaging object without services, for the protocol helpers.
struct Proto {
    SldApp* app;
    SldComm* comm;
    // The SldApp is zeroed raw storage whose constructor never runs, so just the cluster and
    // instance numbers set here hold values, and a helper that reads other fields finds zeros.
    Proto(xui8 vc, xui8 inst) {
        app = static_cast<SldApp*>(::operator new(sizeof(SldApp)));
        memset(static_cast<void*>(app), 0, sizeof(SldApp));
        app->mMyInfo.mVcId = vc;
        app->mMyInfo.mInstId = inst;
        // The messaging object is built with a null application and gets the real pointer through
        // the test door afterwards.
        comm = new SldComm(nullptr);
        SldCommTestDoor::sSetApp(comm, app);
    }
    // The messaging object goes first, while the storage it points to still exists. That storage
    // is then released without a destructor call, because no SldApp was ever constructed in it.
    ~Proto() {
        delete comm;
        ::operator delete(app);
    }
};

} // namespace

TEST(ZurOraHeader, WireBytesOfVersionAndFields) {
    Proto p(3, 0);
    ZurOraHeader req;
    memset(&req, 0, sizeof(req));
    req.mUserIdx = 77;
    // Both numbers differ between the two addresses, so a missed swap shows: a request from 3,5 to
    // 1,0 must be answered from 1,0 to 3,5.
    req.mSrc = SldPrcAddr{3, 5};
    req.mDest = SldPrcAddr{1, 0};
    // The request header has to be in place before the builder runs, since an answer takes its
    // user index and addresses from it.
    SldCommTestDoor::sSetHead(p.comm, &req);
    p.comm->mMkZurOraHeader(zurOraTypeCtrlExtTCPTpRes);
    const xuc8* b = reinterpret_cast<const xuc8*>(p.comm->mGetZurOraBuff());
    const xuc8 ver[8] = {0x53, 0x6C, 0x64, 0x43, 0x32, 0x00, 0x01, 0x02};
    EXPECT_EQ(memcmp(b, ver, 8), 0);
    // The fields are copied out of the byte buffer and compared as native integers, which pins
    // their offsets (8, 12 and 16) and shows that they are stored in host byte order.
    xui32 type, len, idx;
    memcpy(&type, b + 8, 4);
    memcpy(&len, b + 12, 4);
    memcpy(&idx, b + 16, 4);
    EXPECT_EQ(type, 12u);
    EXPECT_EQ(len, 120u);
    EXPECT_EQ(idx, 77u);
    // An answer swaps source and destination.
    EXPECT_EQ(b[20], 1);
    EXPECT_EQ(b[21], 0);
    EXPECT_EQ(b[22], 3);
    EXPECT_EQ(b[23], 5);
}

// The length counts the body alone, without the 24 header bytes; a watchdog therefore has length
// 0, yet it is still addressed as an answer.
TEST(ZurOraHeader, LengthAndRuleOfEveryBuiltType) {
    struct Case {
        ZurOraType type;
        xui32 len;
        bool own;
    } cases[] = {
        {zurOraTypePrcInfo, 76, true},           {zurOraTypeCtrlLocExtTp, 120, true},
        {zurOraTypeExtTCPStatus, 124, true},     {zurOraTypeCongStatus, 24, true},
        {zurOraTypePrcInfoRes, 76, false},       {zurOraTypeSetDomainRes, 52, false},
        {zurOraTypeCtrlLocExtTpRes, 124, false}, {zurOraTypeCtrlTblRes, 2692, false},
        {zurOraTypeCtrlAllowIPRes, 1616, false}, {zurOraTypeCtrlExtTCPTpRes, 120, false},
        {zurOraTypeCtrlThresholdRes, 24, false}, {zurOraTypeGetExtTpStatsRes, 4288, false},
        {zurOraTypeWatchdog, 0, false},          {zurOraTypeSetLdParamsRes, 4, false},
    };
    // This worker is instance 1 while the request below is addressed to instance 0, so the source
    // instance tells the rules apart: 1 for an own message, 0 for an answer.
    Proto p(9, 1);
    ZurOraHeader req;
    memset(&req, 0, sizeof(req));
    req.mUserIdx = 5;
    req.mSrc = SldPrcAddr{7, 2};
    req.mDest = SldPrcAddr{9, 0};
    SldCommTestDoor::sSetHead(p.comm, &req);
    for (const Case& c : cases) {
        SCOPED_TRACE(zurOraType2Str(c.type));
        ZurOra* m = new ZurOra;
        // The filler makes stale fields visible: a zero user index or destination passes only if
        // the builder wrote it.
        memset(&m->mHeader, 0xEE, sizeof(m->mHeader));
        p.comm->mMkZurOraHeader(c.type, m);
        EXPECT_EQ(m->mHeader.mMsgType, c.type);
        EXPECT_EQ(m->mHeader.mLen, c.len);
        if (c.own) {
            // The worker's own messages: source (own cluster, 1), no addressee.
            EXPECT_EQ(m->mHeader.mUserIdx, 0u);
            EXPECT_EQ(m->mHeader.mSrc.mVC, 9);
            EXPECT_EQ(m->mHeader.mSrc.mInst, 1);
            EXPECT_EQ(m->mHeader.mDest.mVC, 0);
            EXPECT_EQ(m->mHeader.mDest.mInst, 0);
        } else {
            EXPECT_EQ(m->mHeader.mUserIdx, 5u);
            EXPECT_EQ(m->mHeader.mSrc.mVC, 9);
            EXPECT_EQ(m->mHeader.mSrc.mInst, 0);
            EXPECT_EQ(m->mHeader.mDest.mVC, 7);
            EXPECT_EQ(m->mHeader.mDest.mInst, 2);
        }
        delete m;
    }
}

TEST(ZurOraHeader, UnknownTypeIsLoggedAndLengthKept) {
    Proto p(1, 0);
    // The builder works on this same internal buffer when no message is passed, so the odd length
    // set beforehand proves that a refused type leaves it alone.
    p.comm->mGetZurOraBuff()->mHeader.mLen = 4242;
    ULogCapture cap;
    p.comm->mMkZurOraHeader(zurOraTypeSetDomain);
    std::string log = cap.take();
    EXPECT_NE(log.find("invalid zurOraType [3]"), std::string::npos) << log;
    EXPECT_EQ(p.comm->mGetZurOraBuff()->mHeader.mLen, 4242u);
}

TEST(ZurOraVersion, MarkVersionAndPatchRule) {
    struct Case {
        const char mark[6];
        xui8 ver, patch;
        bool ok;
    } cases[] = {
        {{'S', 'l', 'd', 'C', '2', 0}, 1, 2, true},
        {{'S', 'l', 'd', 'C', '2', 'x'}, 1, 2, true}, // sixth byte not examined
        {{'S', 'l', 'd', 'C', '1', 0}, 1, 2, false},
        {{'S', 'l', 'd', 'C', '2', 0}, 1, 3, false},
        {{'S', 'l', 'd', 'C', '2', 0}, 2, 2, false},
    };
    for (const Case& c : cases) {
        ZurOraVersion v;
        memcpy(v.mMark, c.mark, 6);
        v.mVerNum = c.ver;
        v.mPatch = c.patch;
        ULogCapture cap;
        EXPECT_EQ(SldComm::sChkZurOraVersion(&v), c.ok ? uTrue : uFalse);
        std::string log = cap.take();
        if (!c.ok) {
            // The text carries the two numbers and not the mark: the row with the wrong mark logs
            // [Ver=0x1][Patch=2], the same numbers as an accepted version.
            char want[64];
            snprintf(want, sizeof(want), "ZurOra version is different [Ver=0x%X][Patch=%d]", c.ver,
                     c.patch);
            EXPECT_NE(log.find(want), std::string::npos) << log;
            EXPECT_NE(log.find("MIN"), std::string::npos) << log;
        }
    }
}

TEST(ZurOraPorts, AcceptanceTables) {
    // The range takes in 0 and numbers no port accepts, so a type let in by mistake fails here.
    // Type 12 passes on the spoke port alone, type 3 on the user port with uTrue alone, and type 1
    // on both.
    for (xui32 t = 0; t <= 27; t++) {
        bool spoke = t == 1 || t == 7 || t == 8 || t == 12 || t == 17;
        EXPECT_EQ(SldComm::sIsSpokePortType(t), spoke ? uTrue : uFalse) << t;
        bool anyUser = t == 1 || t == 21;
        bool regUser = anyUser || t == 3 || t == 5 || t == 7 || t == 9 || t == 11 || t == 13 ||
                       t == 15 || t == 20 || t == 22 || t == 23 || t == 24;
        EXPECT_EQ(SldComm::sIsUserPortType(t, uFalse), anyUser ? uTrue : uFalse) << t;
        EXPECT_EQ(SldComm::sIsUserPortType(t, uTrue), regUser ? uTrue : uFalse) << t;
    }
    // A type can have a name though neither port accepts it, as 19 does. A number without a name
    // gives an empty string, not null, so it can be printed directly.
    EXPECT_STREQ(zurOraType2Str(19), "zurOraTypeInSIPMsg");
    EXPECT_STREQ(zurOraType2Str(26), "");
    EXPECT_STREQ(zurOraType2Str(0), "");
}

// Fields past the body the peer sent read as zero, never as the bytes of an
// earlier message in the same buffer.
TEST(ZurOraBody, ShortBodyReadsZeroPastItsLength) {
    std::vector<xc8> buf(ZURORA_HEAD_LEN + sizeof(SldPrcInfo), 'Z');
    ZurOraHeader h;
    memset(&h, 0, sizeof(h));
    h.mLen = 8;
    memcpy(buf.data(), &h, sizeof(h));
    SldPrcInfo rec;
    // The record starts out non-zero, so the zeros checked below must come from sGetBody and not
    // from the setup.
    memset(&rec, 0x55, sizeof(rec));
    // The connection handed over 24 + 8 bytes; the rest is stale.
    EXPECT_EQ(SldComm::sGetBody(buf.data(), ZURORA_HEAD_LEN + 8, &rec, sizeof(rec)), 8u);
    EXPECT_EQ(rec.mHostID, 0);
    EXPECT_EQ(rec.mBlkName[0], 0);
    // A length beyond what arrived is cut to what arrived.
    h.mLen = 1000;
    memcpy(buf.data(), &h, sizeof(h));
    // The result is the smallest of the claimed length, the bytes that arrived after the head and
    // the record size: here 1000, 4 and the full record give 4.
    EXPECT_EQ(SldComm::sGetBody(buf.data(), ZURORA_HEAD_LEN + 4, &rec, sizeof(rec)), 4u);
    EXPECT_EQ(rec.mIMSEntType, 0u);
    // A longer body fills the record and no more.
    EXPECT_EQ(SldComm::sGetBody(buf.data(), (xui32)buf.size(), &rec, sizeof(rec)), sizeof(rec));
}

TEST(ZurOraHead, BodyLimitOfBothPorts) {
    ZurOraHeader h{};
    // A head handler returns the number of body bytes still to be read, or a value with the top
    // bit set to refuse the message. The limit itself is accepted, one byte more is refused, and 0
    // means that no body follows.
    for (auto fn : {SldComm::sHandleSpokeHead, SldComm::sHandleUserHead}) {
        h.mLen = ZURORA_MAX_BODY;
        EXPECT_EQ(fn(reinterpret_cast<xc8*>(&h)), (xui32)ZURORA_MAX_BODY);
        h.mLen = ZURORA_MAX_BODY + 1;
        EXPECT_NE(fn(reinterpret_cast<xc8*>(&h)) & 0x80000000u, 0u); // the layer aborts
        h.mLen = 0;
        EXPECT_EQ(fn(reinterpret_cast<xc8*>(&h)), 0u);
    }
}

// The worker's address check compares addresses, not texts.
TEST(SldCommAddr, IPv4AndItsMappedFormAreOneAddress) {
    auto v4 = [](const char* t) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, t, &a.sin_addr);
        return a;
    };
    auto v6 = [](const char* t) {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        inet_pton(AF_INET6, t, &a.sin6_addr);
        return a;
    };
    sockaddr_in a = v4("127.0.0.1"), b = v4("127.0.0.2");
    sockaddr_in6 m = v6("::ffff:127.0.0.1"), l = v6("::1");
    struct Case {
        const sockaddr* peer;
        const char* own;
        Boolean same;
    } cases[] = {
        {(sockaddr*)&a, "127.0.0.1", uTrue},
        {(sockaddr*)&m, "127.0.0.1", uTrue},
        {(sockaddr*)&a, "::ffff:127.0.0.1", uTrue},
        {(sockaddr*)&b, "127.0.0.1", uFalse},
        {(sockaddr*)&l, "::1", uTrue},
        {(sockaddr*)&l, "127.0.0.1", uFalse},
        {(sockaddr*)&a, "localhost", uFalse},
        {(sockaddr*)&a, "", uFalse},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SldComm::sSameAddr(c.peer, c.own), c.same) << c.own;
}
