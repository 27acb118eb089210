// The hub's tables of transports, TCM records and white-listed addresses,
// and the parameters in the segment, on a small segment of its own.
#include "DhTestKit.h"
#include "ScfgTestSeg.h"
#include "T_SIPMSGLD.h"
#include "TblRegBinding.h"

#include <vector>

using namespace dhtest;
using scfgtest::LogCapture;

namespace {

// Puts records into the hub's tables through mDh, searches and deletes them again, then reads the
// table counters, the captured log or the shared bytes to see what really happened. Calls answer
// uTrue or uFalse, and the optional out pointers lead to the stored record, so a field can still
// be checked after a later call. Refusals are judged by their return value and, where it matters,
// by their message and by the stored data staying as it was. A LogCapture is opened just before
// the calls whose lines matter, because it gathers output until it is stopped.
class DhTable : public HubTest {};

// ---------------------------------------------------------------- white list

TEST_F(DhTable, WhiteListTextsUpToTheKeyLength) {
    // The key is 46 bytes long, so 46 characters fill it completely and 47 are one too many. Both
    // sides of the limit are tried on insert, search and delete.
    std::string t46(46, '1'), t47(47, '2');
    LogCapture cap(LOG_MIN | LOG_DEB2, LOG_APP);
    EXPECT_EQ(mDh->mInsertWhiteList(&t46[0]), uTrue);
    EXPECT_EQ(mDh->mSearchWhiteList(&t46[0]), uTrue);
    EXPECT_EQ(mDh->mInsertWhiteList(&t47[0]), uFalse);
    EXPECT_EQ(mDh->mDeleteWhiteList(&t47[0]), uFalse);
    // The capture is emptied here but keeps running, so the refused insert and delete are judged
    // apart from the search below, which does log its failure with the whole text.
    std::string quiet = cap.takeAndGoOn();
    EXPECT_HASNT(quiet, "WhiteHash::mInsert() [ip=" + t47);
    EXPECT_HASNT(quiet, "WhiteHash::mDelete [ip=" + t47);
    EXPECT_EQ(mDh->mSearchWhiteList(&t47[0]), uFalse);
    std::string loud = cap.stop();
    EXPECT_HAS(loud, "FAIL! WhiteHash::mLookup [ip=" + t47 + "]");
    EXPECT_EQ(mDh->mDeleteWhiteList(&t46[0]), uTrue);
    // A count of zero shows that the delete freed the 46-character entry and that the refused text
    // never took one.
    EXPECT_EQ(mDh->mGetWhiteHash()->mGetHoldEleNum(kVc), 0u);
}

// The buffer is exactly 47 bytes on the heap, so reading a 48th byte would leave the allocation,
// which a memory checker can report. A valid text must have its terminator by the 47th byte, so
// these bytes are enough to decide.
TEST_F(DhTable, WhiteListNeverReadsPastAnUnterminatedText) {
    // 47 bytes and no terminator: refused without looking further.
    std::vector<xc8> raw(47, 'a');
    EXPECT_EQ(mDh->mInsertWhiteList(raw.data()), uFalse);
    EXPECT_EQ(mDh->mSearchWhiteList(raw.data()), uFalse);
    EXPECT_EQ(mDh->mDeleteWhiteList(raw.data()), uFalse);
    EXPECT_EQ(mDh->mGetWhiteHash()->mGetHoldEleNum(kVc), 0u);
}

TEST_F(DhTable, WhiteListDuplicatesAbsentAndExactTexts) {
    EXPECT_EQ(mDh->mInsertWhiteList((xc8*)"10.0.0.1"), uTrue);
    EXPECT_EQ(mDh->mInsertWhiteList((xc8*)"10.0.0.1"), uFalse);
    EXPECT_NE(std::string(errorData.string).find("Already data exist key len(8)"),
              std::string::npos)
        << errorData.string;
    // Still one entry: the refused duplicate neither replaced the first nor used up room.
    EXPECT_EQ(mDh->mGetWhiteHash()->mGetHoldEleNum(kVc), 1u);
    // Other written forms of one address are other keys.
    EXPECT_EQ(mDh->mSearchWhiteList((xc8*)"10.0.0.01"), uFalse);
    // Keys are compared as text, not as parsed addresses. Whoever inserts "::1" must also search
    // and delete it as "::1".
    EXPECT_EQ(mDh->mInsertWhiteList((xc8*)"::1"), uTrue);
    EXPECT_EQ(mDh->mSearchWhiteList((xc8*)"0:0:0:0:0:0:0:1"), uFalse);
    // The empty text is a key like any other.
    EXPECT_EQ(mDh->mInsertWhiteList((xc8*)""), uTrue);
    EXPECT_EQ(mDh->mSearchWhiteList((xc8*)""), uTrue);
    EXPECT_EQ(mDh->mDeleteWhiteList((xc8*)""), uTrue);
    EXPECT_EQ(mDh->mDeleteWhiteList((xc8*)"10.0.0.1"), uTrue);
    // The first delete removed the entry, so repeating it is a refusal with a "not found" message
    // and not a silent success.
    EXPECT_EQ(mDh->mDeleteWhiteList((xc8*)"10.0.0.1"), uFalse);
    EXPECT_NE(std::string(errorData.string).find("is NOT found."), std::string::npos);
    EXPECT_EQ(mDh->mInsertWhiteList(nullptr), uFalse);
}

// Fills the table to its limit, checks that one more is refused, then frees one entry and checks
// that the refused address now fits. The limit is asserted first because the loop and the expected
// message both depend on 1028.
TEST_F(DhTable, WhiteListHoldsItsCapacity) {
    ASSERT_EQ(mDh->mGetWhiteHash()->mGetMaxEleNum(), 1028u);
    char ip[32];
    for (int i = 0; i < 1028; ++i) {
        snprintf(ip, sizeof(ip), "10.%d.%d.1", i / 256, i % 256);
        ASSERT_EQ(mDh->mInsertWhiteList(ip), uTrue) << i;
    }
    EXPECT_EQ(mDh->mInsertWhiteList((xc8*)"172.16.0.1"), uFalse);
    EXPECT_STREQ(errorData.string, "No emptry room (1028)/(1028)");
    EXPECT_EQ(mDh->mDeleteWhiteList((xc8*)"10.2.7.1"), uTrue);
    EXPECT_EQ(mDh->mInsertWhiteList((xc8*)"172.16.0.1"), uTrue);
    // An entry from the first fill is still found after another was deleted and its room reused.
    EXPECT_EQ(mDh->mSearchWhiteList((xc8*)"10.3.255.1"), uTrue);
}

// ---------------------------------------------------------------- transports

TEST_F(DhTable, TransportsByProtocolAddressAndPort) {
    // One address and port serve both protocols, so two stored records prove that the protocol is
    // part of the key. The two service infos differ in class and in the second flag, which tells
    // the records apart.
    SldTpAddr a = tpAddr("192.0.2.10", 5060);
    TrspServiceInfo ue = {Trsp_Class_UE, uFalse}, trunk = {Trsp_Class_Trunk, uTrue};
    SldTrspSvr* udp = nullptr;
    SldTrspSvr* tcp = nullptr;
    // The out pointer may be null when the caller does not need the record. The search below
    // fetches it instead.
    EXPECT_EQ(mDh->mInsertTrsp(sldTpProtUDP, bkIPvModeV4, &a, nullptr, &ue, uFalse, nullptr),
              uTrue);
    EXPECT_EQ(mDh->mInsertTrsp(sldTpProtTCP, bkIPvModeV4, &a, nullptr, &trunk, uTrue, &tcp), uTrue);
    ASSERT_NE(tcp, nullptr);
    EXPECT_EQ(mDh->mGetTrspHash()->mGetHoldEleNum(kVc), 2u);
    ASSERT_EQ(mDh->mSearchTrsp(sldTpProtUDP, &a, &udp), uTrue);
    EXPECT_NE(udp, tcp);
    EXPECT_EQ(udp->mInfo.mClass, Trsp_Class_UE);
    EXPECT_EQ(tcp->mAllow, uTrue);
    EXPECT_EQ(tcp->mInfo.mSigComp, uTrue);
    // Another port is another record; a second insert of one key is refused.
    SldTpAddr b = tpAddr("192.0.2.10", 5061);
    EXPECT_EQ(mDh->mInsertTrsp(sldTpProtTCP, bkIPvModeV4, &b, nullptr, &ue, uFalse, nullptr),
              uTrue);
    LogCapture cap(LOG_MIN, LOG_APP);
    // The refused insert offers a trunk class and a pointer that already leads to the stored
    // record. Afterwards neither the pointer nor the record's class may have changed.
    SldTrspSvr* keep = udp;
    EXPECT_EQ(mDh->mInsertTrsp(sldTpProtUDP, bkIPvModeV4, &a, nullptr, &trunk, uTrue, &keep),
              uFalse);
    std::string log = cap.stop();
    EXPECT_HAS(log, "FAIL! TrspHash::mInsert [prot=1][addr=192.0.2.10:5060]");
    EXPECT_EQ(keep, udp);
    EXPECT_EQ(udp->mInfo.mClass, Trsp_Class_UE);
    // Bytes behind the terminator do not count.
    SldTpAddr junk = a;
    memset(junk.mIPAddr + 11, 'Z', sizeof(junk.mIPAddr) - 12);
    SldTrspSvr* got = nullptr;
    EXPECT_EQ(mDh->mSearchTrsp(sldTpProtUDP, &junk, &got), uTrue);
    EXPECT_EQ(got, udp);
    // A miss leaves the out pointer alone.
    SldTpAddr none = tpAddr("192.0.2.99", 5060);
    EXPECT_EQ(mDh->mSearchTrsp(sldTpProtUDP, &none, &got), uFalse);
    EXPECT_EQ(got, udp);
    EXPECT_EQ(mDh->mDeleteTrsp(sldTpProtUDP, &a), uTrue);
    EXPECT_EQ(mDh->mDeleteTrsp(sldTpProtUDP, &a), uFalse);
    // Deleting the UDP record left the TCP record of the same address and port in place. A null
    // out pointer makes the search a plain test for presence.
    EXPECT_EQ(mDh->mSearchTrsp(sldTpProtTCP, &a, nullptr), uTrue);
}

// Here the 46-byte field must contain its terminator, so an address has at most 45 characters. The
// white list differs: there 46 characters are allowed because the terminator is not part of the
// key.
TEST_F(DhTable, AddressWithoutTerminatorIsRefusedByEveryOperation) {
    TrspKey key;
    xc8 full[46];
    memset(full, '7', sizeof(full));
    EXPECT_EQ(DhEntity::sMkTrspKey(sldTpProtUDP, full, 1, &key), uFalse);
    full[45] = 0;
    EXPECT_EQ(DhEntity::sMkTrspKey(sldTpProtUDP, full, 1, &key), uTrue);
    // Index 44 holds the 45th and last character, so the longest address reached the key uncut.
    EXPECT_EQ(key.mAddr.mIPAddr[44], '7');

    SldTpAddr a;
    a.mPort = 5060;
    memset(a.mIPAddr, 'f', sizeof(a.mIPAddr));
    TrspServiceInfo si = {Trsp_Class_UE, uFalse};
    LogCapture cap(LOG_MIN, LOG_APP);
    EXPECT_EQ(mDh->mInsertTrsp(sldTpProtUDP, bkIPvModeV6, &a, nullptr, &si, uFalse, nullptr),
              uFalse);
    EXPECT_EQ(mDh->mSearchTrsp(sldTpProtUDP, &a, nullptr), uFalse);
    // The same unterminated address is both source and destination, so this insert is refused
    // whichever of the two is looked at first.
    EXPECT_EQ(mDh->mInsertTcm(sldTpProtUDP, bkIPvModeV6, &a, &a, nullptr, 1, &si, uFalse, nullptr),
              uFalse);
    EXPECT_EQ(mDh->mDeleteTcm(sldTpProtUDP, &a, 1), uFalse);
    std::string log = cap.stop();
    // The log shows exactly 46 characters followed by the port, so printing the address stops at
    // the end of the field even though no terminator is there.
    const std::string shown(46, 'f');
    EXPECT_HAS(log, "FAIL! TrspHash::mInsert [prot=1][addr=" + shown + ":5060]");
    EXPECT_HAS(log, "FAIL! TrspHash::mLookup [prot=1][addr=" + shown + ":5060]");
    EXPECT_HAS(log, "FAIL! TcmHash::mInsert [prot=1][addr=" + shown + ":5060]");
    // This line comes from the refused delete, which reports the failure under the lookup's name.
    EXPECT_HAS(log, "FAIL! TcmHash::mLookup [prot=1][addr=" + shown + ":5060]");
    EXPECT_EQ(mDh->mGetTrspHash()->mGetHoldEleNum(kVc), 0u);
    EXPECT_EQ(mDh->mGetTcmHash()->mGetHoldEleNum(kVc), 0u);
}

// ---------------------------------------------------------------- TCM

TEST_F(DhTable, TcmRecordsBelongToTheirHolder) {
    // A TCM record is found by protocol and destination. The source and the instance are stored in
    // it but do not tell records apart: TCP to dst is refused for instance 6 while instance 5
    // holds it.
    SldTpAddr src = tpAddr("198.51.100.1", 5060), dst = tpAddr("198.51.100.2", 5080);
    TrspServiceInfo si = {Trsp_Class_Trunk, uFalse};
    SldTcm* tcm = nullptr;
    ASSERT_EQ(mDh->mInsertTcm(sldTpProtTCP, bkIPvModeV4, &src, &dst, nullptr, 5, &si, uTrue, &tcm),
              uTrue);
    EXPECT_EQ(tcm->mInst, 5u);
    EXPECT_EQ(tcm->mManual, uTrue);
    EXPECT_EQ(tcm->mRecentlyUsed, uTrue);
    EXPECT_EQ(tcm->mUserUid, 0u);
    EXPECT_EQ(memcmp(&tcm->mSrc, &src, sizeof(src)), 0);
    // UDP towards the same destination is another record.
    EXPECT_EQ(
        mDh->mInsertTcm(sldTpProtUDP, bkIPvModeV4, &src, &dst, nullptr, 6, &si, uFalse, nullptr),
        uTrue);
    EXPECT_EQ(
        mDh->mInsertTcm(sldTpProtTCP, bkIPvModeV4, &src, &dst, nullptr, 6, &si, uFalse, nullptr),
        uFalse);

    LogCapture cap(LOG_MIN, LOG_APP);
    // Deleting needs the instance that inserted the record. The message gives the caller's
    // instance first and the holder's in brackets, 6(5), and the search below still finds the same
    // record.
    EXPECT_EQ(mDh->mDeleteTcm(sldTpProtTCP, &dst, 6), uFalse);
    std::string log = cap.stop();
    EXPECT_HAS(log, "FAIL! different instId [6(5)]");
    SldTcm* again = nullptr;
    ASSERT_EQ(mDh->mSearchTcm(sldTpProtTCP, &dst, &again), uTrue);
    EXPECT_EQ(again, tcm);
    EXPECT_EQ(mDh->mDeleteTcm(sldTpProtTCP, &dst, 5), uTrue);
    EXPECT_EQ(mDh->mSearchTcm(sldTpProtTCP, &dst, nullptr), uFalse);
    // The UDP record of instance 6 is untouched by the delete of the TCP one.
    EXPECT_EQ(mDh->mSearchTcm(sldTpProtUDP, &dst, nullptr), uTrue);
}

// The link goes both ways: the record keeps the address of the connection and the connection's
// user pointer leads to the record. Code that removes one side has to think of the pointer left in
// the other.
TEST_F(DhTable, TlsRecordBecomesTheConnectionsUserPointer) {
    SldTpAddr src = tpAddr("203.0.113.1", 5061), dst = tpAddr("203.0.113.2", 5061);
    TrspServiceInfo si = {Trsp_Class_UE, uFalse};
    SslConn conn = {nullptr};
    SldTcm* tcm = nullptr;
    ASSERT_EQ(mDh->mInsertTcm(sldTpProtTLS, bkIPvModeV4, &src, &dst, &conn, 2, &si, uFalse, &tcm),
              uTrue);
    EXPECT_EQ(conn.mUserPtr, tcm);
    EXPECT_EQ(tcm->u.mTlsConn, &conn);
    // Without a connection the record is stored all the same.
    SldTpAddr dst2 = tpAddr("203.0.113.3", 5061);
    LogCapture cap(LOG_MIN, LOG_APP);
    EXPECT_EQ(
        mDh->mInsertTcm(sldTpProtTLS, bkIPvModeV4, &src, &dst2, nullptr, 2, &si, uFalse, nullptr),
        uTrue);
    std::string log = cap.stop();
    // The insert calls dhSetConnUserPtr even without a connection. That call logs its refusal, but
    // the insert still succeeds. "(nil)" is how glibc prints a null pointer with %p.
    EXPECT_HAS(log, "dhSetConnUserPtr : null input((nil),");
    EXPECT_EQ(mDh->mSearchTcm(sldTpProtTLS, &dst2, nullptr), uTrue);
}

// Needs no hub, so it does not use the fixture and sets the log mask itself. Either argument being
// null is refused, and the user pointer stays null until both are given.
TEST(DhConnUserPtr, EmptyArgumentsAreRefused) {
    SslConn c = {nullptr};
    int x = 0;
    g_procMask = 0xFFFFFFFF;
    LogCapture cap(LOG_MIN, LOG_APP);
    EXPECT_EQ(dhSetConnUserPtr(nullptr, &x), uFalse);
    EXPECT_EQ(dhSetConnUserPtr(&c, nullptr), uFalse);
    std::string log = cap.stop();
    EXPECT_HAS(log, "dhSetConnUserPtr : null input((nil),0x");
    EXPECT_EQ(c.mUserPtr, nullptr);
    EXPECT_EQ(dhSetConnUserPtr(&c, &x), uTrue);
    EXPECT_EQ(c.mUserPtr, &x);
}

// ---------------------------------------------------------------- parameters

TEST_F(DhTable, DomainOfAtMost48Characters) {
    // 48 characters are the most that fit and 49 are refused as a whole, not cut: the earlier
    // domain is still there afterwards.
    std::string d48(48, 'd'), d49(49, 'e');
    LogCapture cap(LOG_INFO, LOG_APP);
    EXPECT_EQ(mDh->mSetDomain(&d48[0]), uTrue);
    std::string log = cap.stop();
    EXPECT_HAS(log, "set domain [" + d48 + "]");
    EXPECT_EQ(std::string(mDh->mGetLdParams()->mDomain), d48);
    EXPECT_EQ(mDh->mSetDomain(&d49[0]), uFalse);
    EXPECT_EQ(std::string(mDh->mGetLdParams()->mDomain), d48);
    EXPECT_EQ(mDh->mSetDomain((xc8*)"ims.example.com"), uTrue);
    EXPECT_STREQ(mDh->mGetLdParams()->mDomain, "ims.example.com");
    // A request's 48-byte field filled to the end: read within it only.
    std::vector<xc8> field(48, 'f');
    // The second argument bounds the read, so a field without a terminator is accepted. The stored
    // copy is terminated, as reading it back as a string gives exactly 48 characters.
    EXPECT_EQ(mDh->mSetDomain(field.data(), 48), uTrue);
    EXPECT_EQ(std::string(mDh->mGetLdParams()->mDomain), std::string(48, 'f'));
    EXPECT_EQ(mDh->mSetDomain(nullptr), uFalse);
}

TEST_F(DhTable, LdParamsKeepTheLastRequest) {
    SldSetLdParams p = {90};
    LogCapture cap(LOG_INFO, LOG_APP);
    EXPECT_EQ(mDh->mSetLdParams(&p), uTrue);
    std::string log = cap.stop();
    EXPECT_HAS(log, "set LD params [TcpMinKeepTime=90]");
    EXPECT_EQ(mDh->mGetLdParams()->mTcpMinKeepTime, 90u);
    // Where other processes read it.
    EXPECT_EQ(*reinterpret_cast<xui32*>(mDh->mGetShm().mShmPtr + 596), 90u);
}

// Taking table control makes this process the location tables' only
// writer: their inserts take the idle entry through the index, rebuilt
// after another writer's frees; the other four tables keep the scan.
TEST_F(DhTable, TableControlTakenIndexesTheLocationTablesOnly) {
    auto ident = [](int i) { return "sip:user" + std::to_string(i) + "@example.org"; };
    SldPrcAddr at = {kVc, 1};
    auto insert = [&](SldUidHash* t, int i) {
        const std::string k = ident(i);
        // No entry has this index, so an insert that fails and leaves it unset cannot match an
        // expected number.
        xui32 idx = ~0u;
        t->mInsert(kVc, (void*)k.data(), (xui32)k.size(), &at, nullptr, &idx);
        return idx;
    };
    SldUidHash* uid = mDh->mGetUidHash();
    const xui32 cap = uid->mGetMaxEleNum();
    // Filling an empty table by scan hands out the entries in order, so user i sits at index i.
    // The expected indexes below rely on this.
    for (int i = 0; i < (int)cap; ++i)
        ASSERT_EQ(insert(uid, i), (xui32)i) << errorData.string;
    mDh->mTableControlTaken();
    // Stale means that the index is switched on but must be rebuilt before it is used. The tables
    // left on the scan report Off.
    EXPECT_EQ(uid->mShmVC[0]->mIdleIndexState(), genShmIdle_Stale);
    EXPECT_EQ(mDh->mGetUidWcHash()->mShmVC[0]->mIdleIndexState(), genShmIdle_Stale);
    EXPECT_EQ(mDh->mGetTrspHash()->mShmVC[0]->mIdleIndexState(), genShmIdle_Off);
    EXPECT_EQ(mDh->mGetTcmHash()->mShmVC[0]->mIdleIndexState(), genShmIdle_Off);
    EXPECT_EQ(mDh->mGetWhiteHash()->mShmVC[0]->mIdleIndexState(), genShmIdle_Off);
    EXPECT_EQ(mDh->mGetBcmCallHash()->mShmVC[0]->mIdleIndexState(), genShmIdle_Off);

    // Another process (a table object of its own on the same bytes) frees
    // two entries while it has control; then this process takes it back.
    SldUidHash worker(uid->mShmStart, 0);
    ASSERT_EQ(worker.mChgNtfyUser(-1, nullptr, nullptr, 0xffff, nullptr), uTrue);
    // The higher entry is freed first, yet the inserts below get 7 and then cap - 5. The rebuilt
    // index therefore hands out the lowest idle entry, not the one freed first.
    for (int i : {(int)cap - 5, 7}) {
        const std::string k = ident(i);
        ASSERT_EQ(worker.mDelete(kVc, (void*)k.data(), (xui32)k.size(), nullptr), uTrue);
    }
    mDh->mTableControlTaken();
    EXPECT_EQ(insert(uid, (int)cap), 7u);
    EXPECT_EQ(insert(uid, (int)cap + 1), cap - 5);
    EXPECT_EQ(uid->mShmVC[0]->mIdleIndexState(), genShmIdle_Ready);
}

TEST_F(DhTable, OperationsTraceEntryAndExit) {
    // The nesting depth starts at zero so that the first traced call prints as [1]. A return to
    // zero afterwards shows that each entry had its exit.
    g_FuncStkCnt = 0;
    LogCapture cap(LOG_DEB1, LOG_APP);
    // The result does not matter here, as the trace must appear whether or not the address is
    // found.
    mDh->mSearchWhiteList((xc8*)"1.1.1.1");
    std::string log = cap.stop();
    EXPECT_HAS(log, "<===[1] BEGIN FUNC. DhWhite.cpp:");
    EXPECT_HAS(log, ":mSearchWhiteList(...)");
    EXPECT_HAS(log, "[1]===> END FUNC. DhWhite.cpp:");
    EXPECT_EQ(g_FuncStkCnt, 0);

    // The transport key, and a row object of each table family.
    TrspKey key;
    LogCapture cap2(LOG_DEB1, LOG_APP);
    DhEntity::sMkTrspKey(sldTpProtTCP, (xc8*)"10.0.0.1", 5060, &key);
    TBL_REG_BINDING reg;
    reg.mSetZero();
    SLD_SIPMSG_LDINFO_TBL loc;
    loc.mSetHostVarZero();
    log = cap2.stop();
    EXPECT_HAS(log, "<===[1] BEGIN FUNC. DhTrsp.cpp:");
    EXPECT_HAS(log, ":sMkTrspKey(...)");
    EXPECT_HAS(log, "BEGIN FUNC. TblRegBinding.cpp:");
    EXPECT_HAS(log, "BEGIN FUNC. T_SIPMSGLD.cpp:");
    EXPECT_EQ(g_FuncStkCnt, 0);
}

} // namespace
