// The messaging object's side of the ZurOra wire, in both roles: the texts
// of the protocol's enumerations for log lines, the version mark, building
// the head of a message sent, the head callbacks that bound a body's
// length, which types each port reads, and copying a received body into its
// record. The records themselves are in ZurOra.h.
#include "SldApp.h"
#include "SldComm.h"
#include "SldLog.h"
#include "SldTrace.h"

#include <cstring>

namespace {

// Indexed directly by type value, so the order must follow the enumeration. If a type is added
// before zurOraType_MAX without a text at its position, later names shift or the last entry is
// null.
const xc8* const kTypeText[zurOraType_MAX] = {"",
                                              "zurOraTypePrcInfo",
                                              "zurOraTypePrcInfoRes",
                                              "zurOraTypeSetDomain",
                                              "zurOraTypeSetDomainRes",
                                              "zurOraTypeCtrlLocExtTp",
                                              "zurOraTypeCtrlLocExtTpRes",
                                              "zurOraTypeCtrlTbl",
                                              "zurOraTypeCtrlTblRes",
                                              "zurOraTypeCtrlAllowIP",
                                              "zurOraTypeCtrlAllowIPRes",
                                              "zurOraTypeCtrlExtTCPTp",
                                              "zurOraTypeCtrlExtTCPTpRes",
                                              "zurOraTypeCtrlThreshold",
                                              "zurOraTypeCtrlThresholdRes",
                                              "zurOraTypeGetExtTpStats",
                                              "zurOraTypeGetExtTpStatsRes",
                                              "zurOraTypeExtTCPStatus",
                                              "zurOraTypeCongStatus",
                                              "zurOraTypeInSIPMsg",
                                              "zurOraTypeOutSIPMsg",
                                              "zurOraTypeWatchdog",
                                              "zurOraTypeReg",
                                              "zurOraTypeDereg",
                                              "zurOraTypeSetLdParams",
                                              "zurOraTypeSetLdParamsRes"};

} // namespace

// Accepts any number, because sHandleUserRead logs the type of a received message before its
// switch has sorted out unknown ones. A value out of range gives an empty text, never a null
// pointer.
const xc8* zurOraType2Str(xui32 type) {
    return type >= 1 && type < zurOraType_MAX ? kTypeText[type] : "";
}

// Takes a plain number because hPrcInfo logs the process type straight from the received body,
// before it is checked.
const xc8* sldPrcType2Str(xui32 type) {
    switch (type) {
    case sldPrcTypeDOZOR:
        return "sldPrcTypeDOZOR";
    case sldPrcTypeApp:
        return "sldPrcTypeApp";
    case sldPrcTypeZIDIZ:
        return "sldPrcTypeZIDIZ";
    case sldPrcTypeERRHdler:
        return "sldPrcTypeERRHdler";
    default:
        return "";
    }
}

const xc8* sldIPvMode2Str(xui32 mode) {
    return bkCTCPIPvMode2Str(static_cast<BkIPvMode>(mode));
}

void SldComm::sMkZurOraVersion(ZurOraVersion* ver) {
    SLD_TRACE();
    // Six bytes are the five characters and the terminating zero.
    memcpy(ver->mMark, "SldC2", 6);
    // Number and patch must stay in step with the values tested in sChkZurOraVersion; a change in
    // only one place makes the program reject messages marked by its own build.
    ver->mVerNum = 1;
    ver->mPatch = 2;
}

// The sixth byte of the mark is not examined.
Boolean SldComm::sChkZurOraVersion(ZurOraVersion* ver) {
    SLD_TRACE();
    // All three parts must match exactly, so even a different patch is rejected. On the user port
    // the message is then dropped without an answer and the connection stays open.
    if (strncmp(ver->mMark, "SldC2", 5) == 0 && ver->mVerNum == 1 && ver->mPatch == 2)
        return uTrue;
    SLDLOG(LOG_MIN, "ZurOra version is different [Ver=0x%X][Patch=%d]", ver->mVerNum, ver->mPatch);
    return uFalse;
}

// Builds the head as an answer to the message being dispatched. Outside a dispatch mZurOraHead is
// null and an answer type gets zero addresses.
void SldComm::mMkZurOraHeader(ZurOraType type, ZurOra* msg) {
    mMkZurOraHeaderFor(type, mZurOraHead, msg);
}

// Fills the head in msg, or in mZurOraBuff when msg is null, and leaves the body to the caller.
// The length is the fixed record size of the type. Types marked own start at this process and
// carry its address as source; the others answer req and take their addresses from it. A type in
// neither group is logged, and its length and addresses stay as they were.
void SldComm::mMkZurOraHeaderFor(ZurOraType type, const ZurOraHeader* req, ZurOra* msg) {
    // Traced once per head built, under the name its callers know.
    SldTrace sldTrace_(__FILE_NAME__, __LINE__, "mMkZurOraHeader");
    ZurOraHeader* h = msg != nullptr ? &msg->mHeader : &mZurOraBuff.mHeader;
    sMkZurOraVersion(&h->mMsgVer);
    h->mMsgType = type;
    xui32 len = 0;
    bool own = false;
    switch (type) {
    case zurOraTypePrcInfo:
        len = sizeof(SldPrcInfo), own = true;
        break;
    case zurOraTypeCtrlLocExtTp:
        len = sizeof(SldCtrlLocExtTp), own = true;
        break;
    case zurOraTypeExtTCPStatus:
        len = sizeof(SldExtTCPStatus), own = true;
        break;
    case zurOraTypeCongStatus:
        len = sizeof(SldCongStatus), own = true;
        break;
    case zurOraTypePrcInfoRes:
        len = sizeof(SldPrcInfoRes);
        break;
    case zurOraTypeSetDomainRes:
        len = sizeof(SldSetDomainRes);
        break;
    case zurOraTypeCtrlLocExtTpRes:
        len = sizeof(SldCtrlLocExtTpRes);
        break;
    case zurOraTypeCtrlTblRes:
        len = sizeof(SldCtrlTblRes);
        break;
    case zurOraTypeCtrlAllowIPRes:
        len = sizeof(SldCtrlAllowIPRes);
        break;
    case zurOraTypeCtrlExtTCPTpRes:
        len = sizeof(SldCtrlExtTCPTpRes);
        break;
    case zurOraTypeCtrlThresholdRes:
        len = sizeof(SldCtrlThresholdRes);
        break;
    case zurOraTypeGetExtTpStatsRes:
        len = sizeof(SldGetExtTpStatsRes);
        break;
    // Not marked own: a watchdog sent from hWatchdog is an answer and returns to the address it
    // came from.
    case zurOraTypeWatchdog:
        len = 0;
        break;
    case zurOraTypeSetLdParamsRes:
        len = sizeof(SldSetLdParamsRes);
        break;
    default:
        SLDLOG(LOG_MIN, "invalid zurOraType [%d]", (xi32)type);
        return;
    }
    h->mLen = len;
    if (own) {
        h->mUserIdx = 0;
        h->mSrc.mVC = mSldApp != nullptr ? mSldApp->mMyInfo.mVcId : 0;
        h->mSrc.mInst = mSldApp != nullptr ? mSldApp->mMyInfo.mInstId : 0;
        h->mDest.mVC = 0;
        h->mDest.mInst = 0;
        return;
    }
    // An answer outside a read callback has nothing to echo.
    if (req == nullptr) {
        h->mUserIdx = 0;
        h->mSrc = SldPrcAddr{0, 0};
        h->mDest = SldPrcAddr{0, 0};
        return;
    }
    // A request from 3:1 to 7:2 is answered from 7:2 to 3:1. If h and req are the same head,
    // writing mSrc first would overwrite 3:1, and mDest would then receive 7:2 as well; the copy
    // prevents that.
    ZurOraHeader r = *req; // the request may be the buffer itself
    h->mUserIdx = r.mUserIdx;
    h->mSrc = r.mDest;
    h->mDest = r.mSrc;
}

// A body longer than the largest record gives the layer a bad length (top
// bit set), which aborts the connection before anything is read.
static xui32 boundedBodyLen(xui32 len) {
    // A body of exactly ZURORA_MAX_BODY bytes still passes.
    if (len <= ZURORA_MAX_BODY)
        return len;
    SLDLOG(LOG_MIN, "ZurOra body too long [%u] (max %u)", len, (xui32)ZURORA_MAX_BODY);
    return 0xFFFFFFFFu;
}

// Called with a received head; the result tells the layer how long the body is. The same limit
// applies on both ports.
xui32 SldComm::sHandleSpokeHead(xc8* head) {
    SLD_TRACE();
    xui32 len;
    // Copied out bytewise because head is a plain character buffer with no promise of alignment
    // for an xui32.
    memcpy(&len, head + offsetof(ZurOraHeader, mLen), sizeof(len));
    SLDLOG(LOG_DEB2, "ZurOra body length = %d", (xi32)len);
    return boundedBodyLen(len);
}

xui32 SldComm::sHandleUserHead(xc8* head) {
    SLD_TRACE();
    xui32 len;
    memcpy(&len, head + offsetof(ZurOraHeader, mLen), sizeof(len));
    // Messages without a body, watchdogs among them, add no length line to the log on this port.
    if (len != 0)
        SLDLOG(LOG_DEB2, "ZurOra body length = %d", (xi32)len);
    return boundedBodyLen(len);
}

// Lists what the spoke port accepts. A type that is not named, including one added later, is
// rejected until it is entered here.
Boolean SldComm::sIsSpokePortType(xui32 type) {
    switch (type) {
    case zurOraTypePrcInfo:
    case zurOraTypeCtrlTbl:
    case zurOraTypeCtrlTblRes:
    case zurOraTypeCtrlExtTCPTpRes:
    case zurOraTypeExtTCPStatus:
        return uTrue;
    default:
        return uFalse;
    }
}

// Mirrors the gates in sHandleUserRead: PrcInfo and the watchdog pass without a registration, the
// requests pass only with one, and the rest is rejected. A new user request needs an entry here as
// well as a case in that switch.
Boolean SldComm::sIsUserPortType(xui32 type, Boolean registered) {
    switch (type) {
    case zurOraTypePrcInfo:
    case zurOraTypeWatchdog:
        return uTrue;
    case zurOraTypeSetDomain:
    case zurOraTypeCtrlLocExtTp:
    case zurOraTypeCtrlTbl:
    case zurOraTypeCtrlAllowIP:
    case zurOraTypeCtrlExtTCPTp:
    case zurOraTypeCtrlThreshold:
    case zurOraTypeGetExtTpStats:
    case zurOraTypeOutSIPMsg:
    case zurOraTypeReg:
    case zurOraTypeDereg:
    case zurOraTypeSetLdParams:
        return registered;
    default:
        return uFalse;
    }
}

// Copies the smallest of three lengths: the bytes received, the length in the head and the size of
// the record. With 40 body bytes received, mLen at 60 and a record of 100, it copies 40, leaves
// the other 60 bytes zero and returns 40.
xui32 SldComm::sGetBody(const xc8* msg, xui32 msgLen, void* rec, xui32 recSize) {
    memset(rec, 0, recSize);
    // A message with a head alone yields a zeroed record and 0. The test also keeps the
    // subtraction below from wrapping when msgLen is shorter than a head.
    if (msg == nullptr || msgLen <= ZURORA_HEAD_LEN)
        return 0;
    xui32 bodyLen;
    memcpy(&bodyLen, msg + offsetof(ZurOraHeader, mLen), sizeof(bodyLen));
    xui32 n = msgLen - ZURORA_HEAD_LEN;
    if (bodyLen < n)
        n = bodyLen;
    // A body longer than the record is cut to fit, so trailing bytes the record has no place for
    // are ignored.
    if (recSize < n)
        n = recSize;
    memcpy(rec, msg + ZURORA_HEAD_LEN, n);
    return n;
}
