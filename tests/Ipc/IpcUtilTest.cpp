// Texts of addresses, heads, results and enumerations; the connection-state
// mapping, the key look-up and the version entry.
#include "IpcUtil.h"
#include "ScfgTestSeg.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

using scfgtest::LogCapture;

// Wraps a raw 32-bit value, so a test row can give an address in hex instead of setting its
// fields.
IpcAddrID addr(xui32 v) {
    IpcAddrID a;
    a.value = v;
    return a;
}

TEST(IpcAddr, FieldsSitInTheirBits) {
    IpcPhysicalID p;
    EXPECT_EQ(p.value, 0x0F000000u);
    EXPECT_EQ(p.u.mRdmID, 15u);
    EXPECT_EQ(p.u.mChoice, 0u);
    // The hex digits give the fields back: 1, 2 and 3 fill the three low bytes from the bottom up,
    // and the top byte holds the choice in its high four bits and mRdmID in its low four, hence
    // 0x44030201.
    p.u.mInstID = 1;
    p.u.mBlkID = 2;
    p.u.mHostID = 3;
    p.u.mRdmID = 4;
    p.u.mChoice = IpcAddrChoice_VirClustAll;
    EXPECT_EQ(p.value, 0x44030201u);
    IpcAddrID a = ipcAddrAs<IpcAddrID>(p);
    EXPECT_EQ(a.u.mID, 0x030201u);
    // The cluster view reads 3 from the byte that was written as mHostID: the views overlay one
    // 32-bit value, so the choice decides how that byte is to be read.
    EXPECT_EQ(ipcAddrAs<IpcVirClustID>(a).u.mVirClustID, 3u);

    IpcID id;
    id.ipcid_i = 0;
    id.ipcid_s.mHostID = 7;
    id.ipcid_s.mBlkID = 8;
    id.ipcid_s.mInstID = 9;
    // The conversion keeps the low 24 bits of the IpcID and adds the default top byte 0x0F, which
    // is choice 0 with mRdmID 15.
    EXPECT_EQ(ipcPhIDFromIpcID(id).value, 0x0F070809u);
    EXPECT_EQ(ipcPhIDFromIpcID(id).value & 0xFFFFFF, id.ipcid_i);

    // A new message buffer starts with both addresses at the default.
    std::unique_ptr<IpcMsg> m(new IpcMsg);
    EXPECT_EQ(m->mHead.mSrcID.value, 0x0F000000u);
    EXPECT_EQ(m->mHead.mDestID.value, 0x0F000000u);
}

struct AddrRow {
    xui32 value;
    const char* text;
};

// The byte values 254 and 255 print as All and NotSpec. 253 is Local as a physical host, but a
// plain number as a block or virtual server. mRdmID has four bits, so its NotSpec is 15, and 14
// prints as a number.
const AddrRow kAddrTexts[] = {
    {0x0F000000, "choice(physical) rdm(NotSpec) host(0) blk(0) inst(0)"},
    {0x50000000, "unknown addr type[5]"},
    {0x03FDFEFF, "choice(physical) rdm(3) host(Local) blk(All) inst(NotSpec)"},
    {0x0FFEFDFE, "choice(physical) rdm(NotSpec) host(All) blk(253) inst(All)"},
    {0x1FFD0102, "choice(vir_server) rdm(NotSpec) vserver(253) blk(1) inst(2)"},
    {0x1EFF0102, "choice(vir_server) rdm(14) vserver(NotSpec) blk(1) inst(2)"},
    {0x2FFE0000, "choice(vir_clust_act) rdm(NotSpec) vclust(All) blk(0) inst(0)"},
    {0x3F010000, "choice(vir_clust_sby) rdm(NotSpec) vclust(1) blk(0) inst(0)"},
    {0x4F010000, "choice(vir_clust_all) rdm(NotSpec) vclust(1) blk(0) inst(0)"},
    {0xF0000000, "unknown addr type[15]"},
};

TEST(IpcAddrText, ByKindWithWildcards) {
    for (const AddrRow& r : kAddrTexts)
        EXPECT_STREQ(ipcUtilAddrID2Str(addr(r.value), nullptr), r.text) << std::hex << r.value;
}

// Unlike ipcUtilAddrID2Str, which answers "unknown addr type[5]" for this value, the typed
// printers write out the fields whatever the choice is, and the choice text falls back to its
// "Invalid" form.
TEST(IpcAddrText, PhysicalFormPrintsAnyKind) {
    IpcPhysicalID p;
    p.value = 0x50000000;
    EXPECT_STREQ(ipcUtilPhAddID2Str(p, nullptr),
                 "choice(Invalid addr_choice(5)) rdm(0) host(0) blk(0) inst(0)");
    // Host 253 is "Local" only in a physical address.
    p.value = 0x0FFD0000;
    EXPECT_STREQ(ipcUtilPhAddID2Str(p, nullptr),
                 "choice(physical) rdm(NotSpec) host(Local) blk(0) inst(0)");
    IpcVirServerID vs;
    vs.value = 0x0FFD0000;
    EXPECT_STREQ(ipcUtilVirServerID2Str(vs, nullptr),
                 "choice(physical) rdm(NotSpec) vserver(253) blk(0) inst(0)");
}

TEST(IpcAddrText, CallerBufferAndLongestText) {
    char buf[IPC_ADDR_STR_LEN];
    IpcVirServerID vs;
    vs.value = 0xFFFFFDFF;
    EXPECT_EQ(ipcUtilVirServerID2Str(vs, buf), buf);
    EXPECT_STREQ(buf, "choice(Invalid addr_choice(15)) rdm(NotSpec) vserver(NotSpec) blk(253) "
                      "inst(NotSpec)");
    // The text above has 84 characters, so with its NUL it takes exactly the 85 bytes allowed
    // here. A longer fallback text or field name would break this bound.
    EXPECT_LE(strlen(buf) + 1, 85u);
}

// The two addresses differ in every printed number from host to instance, so a text buffer shared
// by both conversions would show up as a repeated address. The message id prints in hex, while
// mUserParm prints as signed: 0xFFFFFFFF becomes -1.
TEST(IpcHeadText, BothAddressesKeepTheirOwnText) {
    IpcMsgHead h;
    h.mMsgID = 0xFFFFFFFE;
    h.mSrcID.value = 0x0F010203;
    h.mDestID.value = 0x0F040506;
    h.mSeqNum = 3;
    h.mUserParm = 0xFFFFFFFF;
    h.mBodyLen = 16;
    EXPECT_STREQ(ipcUtilMsgHead2Str(&h),
                 "msg(0xfffffffe) src[choice(physical) rdm(NotSpec) host(1) blk(2) inst(3)] "
                 "dest[choice(physical) rdm(NotSpec) host(4) blk(5) inst(6)] seq(3) uparm(-1) "
                 "len(16)");
    EXPECT_STREQ(ipcUtilMsgHead2Str(nullptr), "NULL Head");
}

// Values without a table entry must still give a text that holds the number. The fallback wording
// differs by function: the connection partner gives a bare "4", the result code "unknown[3]".
// Connection classes have no entry for 0, nor for DontCare, which is 4.
TEST(IpcEnumText, TablesAndFallbacks) {
    EXPECT_STREQ(ipcUtilAddrChoice2Str(IpcAddrChoice_VirClustSBy), "vir_clust_sby");
    EXPECT_STREQ(ipcUtilAddrChoice2Str(IpcAddrChoice_LAST_VAL), "Invalid addr_choice(5)");
    EXPECT_STREQ(ipcUtilEntityChoice2Str(IpcEntityChoice_App), "IpcEntityChoice_App");
    EXPECT_STREQ(ipcUtilEntityChoice2Str(IpcEntityChoice_LAST_VAL), "Invalid choice(3)");
    EXPECT_STREQ(ipcUtilConnClass2Str(IpcConnClass_GClient), "GCl");
    EXPECT_STREQ(ipcUtilConnClass2Str(IpcConnClass_DontCare), "Invalid class(4)");
    EXPECT_STREQ(ipcUtilConnClass2Str((EnumIpcConnClass)0), "Invalid class(0)");
    EXPECT_STREQ(ipcUtilConnWith2Str(IpcConnWith_NotDetermined), "NotDetermined");
    EXPECT_STREQ(ipcUtilConnWith2Str(IpcConnWith_LAST_VAL), "4");
    const char* conn[] = {"INIT", "CONN", "LSTN", "CLSE", "ABRT",
                          "CNCL", "OVFL", "FDMX", "AUTH", "AUFL"};
    // The index is the enumerator's value, so the order of the texts in conn is part of the check.
    for (xui32 i = 0; i < 10; ++i)
        EXPECT_STREQ(ipcUtilConnState2Str((EnumIpcConnState)i), conn[i]);
    EXPECT_STREQ(ipcUtilConnState2Str(IpcConnState_LAST_VAL), "Invalid state(10)");
    EXPECT_STREQ(ipcUtilHostState2Str(IpcHostState_INCOMP), "INCP");
    EXPECT_STREQ(ipcUtilHostState2Str(IpcHostState_LAST_VAL), "Invalid state(6)");
    EXPECT_STREQ(ipcUtilBlkState2Str(IpcBlkState_PARTIAL), "PART");
    EXPECT_STREQ(ipcUtilBlkState2Str(IpcBlkState_LAST_VAL), "Invalid state(5)");
    EXPECT_STREQ(ipcRtn2Str(ipcRtn_ALREADY), "ALREADY");
    EXPECT_STREQ(ipcRtn2Str((IpcRtn)3), "unknown[3]");
}

// The loop pins equal numbers on both sides up to FDMAX, so inserting a state into one enumeration
// breaks it. The two values after that have no counterpart: they map to INIT and leave a log line
// with their number, 8 or 9.
TEST(IpcUtilMisc, ConnectionStatesMapByNumber) {
    for (int s = bkCTCPStateINIT; s <= bkCTCPStateFDMAX; ++s)
        EXPECT_EQ((int)ipcUtilBkCTCPSt2IpcSt((BkCTCPState)s), s);
    LogCapture cap;
    EXPECT_EQ(ipcUtilBkCTCPSt2IpcSt(bkCTCPStateRSVD), IpcConnState_INIT);
    EXPECT_EQ(ipcUtilBkCTCPSt2IpcSt(bkCTCPStateBADDATA), IpcConnState_INIT);
    const std::string out = cap.stop();
    EXPECT_HAS(out, "<ipcUtilSkTCPSt2IpcSt> Invalid SkTCPState(8)");
    EXPECT_HAS(out, "<ipcUtilSkTCPSt2IpcSt> Invalid SkTCPState(9)");
}

TEST(IpcUtilMisc, VirtualAddressAndVersion) {
    EXPECT_EQ(ipcUtilIsVirtualAddr(addr(0x0F010203)), uFalse);
    EXPECT_EQ(ipcUtilIsVirtualAddr(addr(0x1F010203)), uTrue);
    // The sizes are exact: both sentences have 27 characters and the time text 19, as date and
    // time join without a blank, plus one byte each for the NUL. A longer text would overrun these
    // arrays.
    char rel[28], ver[28], tim[20];
    libIpcVer(rel, ver, tim);
    EXPECT_STREQ(rel, "this release is for testing");
    EXPECT_STREQ(ver, "this version is for testing");
    EXPECT_STREQ(tim, "Jul 16 202413:16:48");
}

class IpcShmKey : public scfgtest::ScfgSeg {};

TEST_F(IpcShmKey, FromTheConfigurationOrNone) {
    {
        LogCapture cap;
        EXPECT_EQ(ipcUtilReadShmKey(""), 0u);
        EXPECT_EQ(ipcUtilReadShmKey("IPC_SHMKEY"), 0u); // library not open
        const std::string out = cap.stop();
        EXPECT_HAS(out, "<ipcUtilReadShmKey> Invalid NULL input");
        EXPECT_HAS(out, "<ipcUtilReadShmKey> scfgGetShmKey(IPC_SHMKEY) Fail");
    }
    ShmKeyInfo k = scfgtest::zero<ShmKeyInfo>();
    k.mKey = 0x7A11;
    scfgtest::put(k.mName, "IPC_SHMKEY");
    // The supervisor's side stores the key before open(). The same name gave 0 above while the
    // library was closed, so 0 is the answer for "no key" and cannot be told from a stored key of
    // 0.
    ASSERT_TRUE(roda.mSetShmKeyInfo(k, uFalse));
    open();
    EXPECT_EQ(ipcUtilReadShmKey("IPC_SHMKEY"), 0x7A11u);
}

} // namespace
