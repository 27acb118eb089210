// Texts and small helpers of the IPC library.
#include "IpcUtil.h"
#include "IpcConn.h"
#include "IpcLog.h"

#include "Scfg.h"

#include <cstdio>
#include <cstring>

namespace {

// One address field: its wildcard word or its decimal number.
struct FieldText {
    // Room for the ten digits of the largest 32-bit number, 4294967295, and the terminator.
    xc8 buf[12];
    // A null word switches its wildcard off, and the value is then printed as a number. The result
    // may point into buf, so the object must outlive the use of the text, and two fields of one
    // line need two objects.
    const xc8* of(xui32 v, const xc8* w255, const xc8* w254, const xc8* w253) {
        if (v == 255 && w255 != nullptr)
            return w255;
        if (v == 254 && w254 != nullptr)
            return w254;
        if (v == 253 && w253 != nullptr)
            return w253;
        snprintf(buf, sizeof(buf), "%u", v);
        return buf;
    }
};

// The choice text of a kind nibble, copied at once (its own static buffer
// is shared with ipcUtilAddrChoice2Str).
void choiceText(xui32 kind, xc8 (&out)[32]) {
    // The kind has four bits, so the longest fallback text is "Invalid addr_choice(15)", 23
    // characters, which fits the 32 bytes.
    snprintf(out, sizeof(out), "%s", ipcUtilAddrChoice2Str((EnumIpcAddrChoice)kind));
}

const xc8* rdmText(xui32 rdm, FieldText& f) {
    return rdm == IPC_RDM_NOT_SPECIFIED ? "NotSpec" : f.of(rdm, nullptr, nullptr, nullptr);
}

// The three address forms differ in the name of the third field and in the
// wildcards it knows (a host also knows 253, "Local").
xc8* addrText(xui32 value, const xc8* midName, bool isHost, xc8* out) {
    // For example 0x0102FE05 splits into kind 0, rdm 1, middle field 2, blk 254 and inst 5;
    // printed as a host address it contains host(2) blk(All) inst(5).
    const xui32 inst = value & 0xFF, blk = (value >> 8) & 0xFF, mid = (value >> 16) & 0xFF;
    const xui32 rdm = (value >> 24) & 0xF, kind = value >> 28;
    xc8 ch[32];
    choiceText(kind, ch);
    FieldText fr, fm, fb, fi;
    snprintf(out, IPC_ADDR_STR_LEN, "choice(%s) rdm(%s) %s(%s) blk(%s) inst(%s)", ch,
             rdmText(rdm, fr), midName, fm.of(mid, "NotSpec", "All", isHost ? "Local" : nullptr),
             fb.of(blk, nullptr, "All", nullptr), fi.of(inst, "NotSpec", "All", nullptr));
    return out;
}

// These buffers serve calls that pass no buffer of their own. The next such call for the same
// address form overwrites the text, and threads share them, so a caller that needs two texts at
// once must pass its own buffers.
xc8 s_phBuf[IPC_ADDR_STR_LEN];
xc8 s_vsBuf[IPC_ADDR_STR_LEN];
xc8 s_vcBuf[IPC_ADDR_STR_LEN];

// Text of a value from a fixed table, or the fallback format with the value.
xc8* tableText(xui32 v, const xc8* const* table, xui32 n, const xc8* fallback, xc8* buf,
               size_t size) {
    // An index inside the table returns the literal itself with its const cast away, so callers
    // must not write into the result; buf is used only for values outside the table. Since v is
    // unsigned, a negative value also ends up in the fallback.
    if (v < n)
        return const_cast<xc8*>(table[v]);
    snprintf(buf, size, fallback, (int)v);
    return buf;
}

} // namespace

xc8* ipcUtilPhAddID2Str(IpcPhysicalID pid, xc8* obuff) {
    return addrText(pid.value, "host", true, obuff != nullptr ? obuff : s_phBuf);
}

xc8* ipcUtilVirServerID2Str(IpcVirServerID vsid, xc8* obuff) {
    return addrText(vsid.value, "vserver", false, obuff != nullptr ? obuff : s_vsBuf);
}

xc8* ipcUtilVirClustID2Str(IpcVirClustID vcid, xc8* obuff) {
    return addrText(vcid.value, "vclust", false, obuff != nullptr ? obuff : s_vcBuf);
}

// A caller's buffer needs IPC_ADDR_STR_LEN bytes, because that limit is used for formatting
// whatever the real length is.
xc8* ipcUtilAddrID2Str(IpcAddrID addr, xc8* obuff) {
    switch (addr.u.mChoice) {
    case IpcAddrChoice_Physical:
        return ipcUtilPhAddID2Str(ipcAddrAs<IpcPhysicalID>(addr), obuff);
    case IpcAddrChoice_VirServer:
        return ipcUtilVirServerID2Str(ipcAddrAs<IpcVirServerID>(addr), obuff);
    case IpcAddrChoice_VirClustAct:
    case IpcAddrChoice_VirClustSBy:
    case IpcAddrChoice_VirClustAll:
        return ipcUtilVirClustID2Str(ipcAddrAs<IpcVirClustID>(addr), obuff);
    default: {
        xc8* out = obuff != nullptr ? obuff : s_phBuf;
        snprintf(out, IPC_ADDR_STR_LEN, "unknown addr type[%u]", (xui32)addr.u.mChoice);
        return out;
    }
    }
}

// The result is one static buffer, so two heads printed in a single log call would both show the
// text written last.
xc8* ipcUtilMsgHead2Str(IpcMsgHead* head) {
    static xc8 buf[IPC_HEAD_STR_LEN];
    if (head == nullptr) {
        snprintf(buf, sizeof(buf), "NULL Head");
        return buf;
    }
    // Source and destination may be of the same kind: each gets its own
    // buffer so that neither text overwrites the other.
    xc8 src[IPC_ADDR_STR_LEN], dst[IPC_ADDR_STR_LEN];
    ipcUtilAddrID2Str(head->mSrcID, src);
    ipcUtilAddrID2Str(head->mDestID, dst);
    snprintf(buf, sizeof(buf), "msg(0x%08x) src[%s] dest[%s] seq(%d) uparm(%d) len(%d)",
             head->mMsgID, src, dst, (int)head->mSeqNum, (int)head->mUserParm, (int)head->mBodyLen);
    return buf;
}

xc8* ipcUtilAddrChoice2Str(EnumIpcAddrChoice choice) {
    static const xc8* const t[] = {"physical", "vir_server", "vir_clust_act", "vir_clust_sby",
                                   "vir_clust_all"};
    static xc8 buf[40];
    return tableText(choice, t, 5, "Invalid addr_choice(%d)", buf, sizeof(buf));
}

xc8* ipcUtilEntityChoice2Str(EnumIpcEntityChoice choice) {
    static const xc8* const t[] = {"IpcEntityChoice_IPCSM", "IpcEntityChoice_IPCRDM",
                                   "IpcEntityChoice_App"};
    static xc8 buf[40];
    return tableText(choice, t, 3, "Invalid choice(%d)", buf, sizeof(buf));
}

xc8* ipcUtilConnClass2Str(EnumIpcConnClass cls) {
    static const xc8* const t[] = {nullptr, "Srv", "GCl", "Cli"};
    static xc8 buf[40];
    // Index 0 of the table is a null pointer, so the range starts at 1; tableText would hand that
    // null out for class 0.
    if (cls >= 1 && cls <= 3)
        return const_cast<xc8*>(t[cls]);
    snprintf(buf, sizeof(buf), "Invalid class(%d)", (int)cls);
    return buf;
}

xc8* ipcUtilConnWith2Str(EnumIpcConnWith with) {
    static const xc8* const t[] = {"IPCSM", "IPCRDM", "App", "NotDetermined"};
    static xc8 buf[40];
    return tableText(with, t, 4, "%d", buf, sizeof(buf));
}

xc8* ipcUtilConnState2Str(EnumIpcConnState state) {
    static const xc8* const t[] = {"INIT", "CONN", "LSTN", "CLSE", "ABRT",
                                   "CNCL", "OVFL", "FDMX", "AUTH", "AUFL"};
    static xc8 buf[40];
    return tableText(state, t, 10, "Invalid state(%d)", buf, sizeof(buf));
}

xc8* ipcUtilHostState2Str(EnumIpcHostState state) {
    static const xc8* const t[] = {"NULL", "INIT", "AVAL", "INCP", "DISC", "UNAV"};
    static xc8 buf[40];
    return tableText(state, t, 6, "Invalid state(%d)", buf, sizeof(buf));
}

xc8* ipcUtilBlkState2Str(EnumIpcBlkState state) {
    static const xc8* const t[] = {"NULL", "INIT", "PART", "ACTV", "SUSP"};
    static xc8 buf[40];
    return tableText(state, t, 5, "Invalid state(%d)", buf, sizeof(buf));
}

xc8* ipcRtn2Str(IpcRtn rtn) {
    static const xc8* const t[] = {"SUCCESS", "BADVAL", "ALREADY"};
    static xc8 buf[40];
    if (rtn <= 2)
        return const_cast<xc8*>(t[rtn]);
    snprintf(buf, sizeof(buf), "unknown[%u]", (xui32)rtn);
    return buf;
}

// The cast relies on both enumerations using the same numbers from INIT to FDMAX. A state outside
// that range is logged and read as IpcConnState_INIT, so the caller gets no separate error.
IpcConnState ipcUtilBkCTCPSt2IpcSt(BkCTCPState state) {
    if (state >= bkCTCPStateINIT && state <= bkCTCPStateFDMAX)
        return (IpcConnState)state;
    IPCLOG(LOG_MIN, "<ipcUtilSkTCPSt2IpcSt> Invalid SkTCPState(%d)", (int)state);
    return IpcConnState_INIT;
}

// Returns -1 for a null connection, one that is not TCP, or one whose information cannot be read.
// mTCP is looked at only after the choice is known to be TCP.
xi32 ipcUtilGetConnFd(IpcConn* conn) {
    if (conn == nullptr || conn->mChoice() != IpcConnChoice_TCP) {
        IPCLOG(LOG_MIN, "Invalid choice(%d) for ipcUtilGetConnFd()",
               conn != nullptr ? (int)conn->mChoice() : -1);
        return -1;
    }
    BkCTCPConnInfo info;
    if (conn->uc.mTCP == nullptr || bkCTCPConnGetInfo(conn->uc.mTCP, &info) != bkRtn_SUCCESS) {
        IPCLOG(LOG_MIN, "ipcUtilGetConnFd : get connInfo fail");
        return -1;
    }
    return (xi32)info.mFd;
}

// Every kind other than Physical counts as virtual, including numbers that ipcUtilAddrID2Str
// reports as unknown.
Boolean ipcUtilIsVirtualAddr(IpcAddrID addr) {
    return addr.u.mChoice != IpcAddrChoice_Physical ? uTrue : uFalse;
}

// Returns 0 for a null or empty name and for a failed look-up, so a caller has to treat 0 as no
// key.
xui32 ipcUtilReadShmKey(const xc8* keyName) {
    if (keyName == nullptr || keyName[0] == 0) {
        IPCLOG(LOG_MIN, "<ipcUtilReadShmKey> Invalid NULL input");
        return 0;
    }
    xui32 key = 0;
    if (scfgGetShmKey(keyName, &key) != scfgRtnSucc) {
        IPCLOG(LOG_MIN, "<ipcUtilReadShmKey> scfgGetShmKey(%s) Fail", keyName);
        return 0;
    }
    return key;
}

// rel and ver need 28 bytes and tim needs 20: the texts are 27, 27 and 19 characters long, which
// leaves exactly one byte for the terminator. A null pointer skips its text.
void libIpcVer(char* rel, char* ver, char* tim) {
    // Fixed texts: the version entry other programs of the platform query.
    if (rel != nullptr)
        snprintf(rel, 28, "%s", "this release is for testing");
    if (ver != nullptr)
        snprintf(ver, 28, "%s", "this version is for testing");
    if (tim != nullptr)
        snprintf(tim, 20, "%s", "Jul 16 202413:16:48");
}
