// ZurOra, the application's messaging protocol between users, the hub and
// the spokes: its shared records. Every record travels as it lies in memory
// on x86-64 (host byte order, natural alignment, 4-byte enumerations and
// Boolean fields, padding included) and several of them are also stored in
// the data-house segment, so their layouts are frozen: each size and offset
// below is asserted.
#ifndef VORM_ZURORA_H
#define VORM_ZURORA_H

#include "ComType.h"

#include <cstddef>
#include <sys/time.h>
#include <type_traits>

// Address of a process: its virtual cluster and instance. {0, 0} stands for
// no location where a user location is stored.
struct SldPrcAddr {
    xui8 mVC;   // virtual cluster id (xVClustID)
    xui8 mInst; // instance (xInstID)
};

enum SldTpProt : xui32 { sldTpProtUDP = 1, sldTpProtTCP = 2, sldTpProtTLS = 3 };

// A transport address; an empty text (first byte zero) means no address.
struct SldTpAddr {
    xui16 mPort;     // host byte order
    xc8 mIPAddr[46]; // IPv4 or IPv6 text with its zero byte
};

// Key record of a table-control request.
struct SldTblKeyInfo {
    Boolean mIsWCard; // non-zero: mKey is a wildcard identity
    xc8 mKey[128];    // identity or wildcard identity, with its terminator
    xc8 mVDN[128];    // with a wildcard identity: the VDN text, terminated
};

// Body of a threshold request, also kept in the segment's traffic status.
struct SldCtrlThreshold {
    xui32 mREGLimit;
    xui32 mInitREQLimit;
    xui32 mDuration;
    xui32 mCongOnset;
    xui32 mCongAbatement;
};

// Body of a SetLdParams request (and of its answer).
struct SldSetLdParams {
    xui32 mTcpMinKeepTime;
};

// ---- The message head and the body records ---------------------------------

#define ZURORA_HEAD_LEN 24
#define ZURORA_MAX_BODY 131328 // the largest record, SldInSIPMsg
#define ZURORA_MAX_MSG 131352  // head and largest body: every read buffer and limit

enum ZurOraType : xui32 {
    zurOraTypePrcInfo = 1,
    zurOraTypePrcInfoRes = 2,
    zurOraTypeSetDomain = 3,
    zurOraTypeSetDomainRes = 4,
    zurOraTypeCtrlLocExtTp = 5,
    zurOraTypeCtrlLocExtTpRes = 6,
    zurOraTypeCtrlTbl = 7,
    zurOraTypeCtrlTblRes = 8,
    zurOraTypeCtrlAllowIP = 9,
    zurOraTypeCtrlAllowIPRes = 10,
    zurOraTypeCtrlExtTCPTp = 11,
    zurOraTypeCtrlExtTCPTpRes = 12,
    zurOraTypeCtrlThreshold = 13,
    zurOraTypeCtrlThresholdRes = 14,
    zurOraTypeGetExtTpStats = 15,
    zurOraTypeGetExtTpStatsRes = 16,
    zurOraTypeExtTCPStatus = 17,
    zurOraTypeCongStatus = 18,
    zurOraTypeInSIPMsg = 19,
    zurOraTypeOutSIPMsg = 20,
    zurOraTypeWatchdog = 21,
    zurOraTypeReg = 22,
    zurOraTypeDereg = 23,
    zurOraTypeSetLdParams = 24,
    zurOraTypeSetLdParamsRes = 25,
    zurOraType_MAX = 26
};

enum SldPrcType : xui32 {
    sldPrcTypeDOZOR = 1,
    sldPrcTypeApp = 2,
    sldPrcTypeZIDIZ = 3, // load distributors: spokes, the hub and the database worker
    sldPrcTypeERRHdler = 4,
    sldPrcType__MAX = 5
};

enum SldIMSEntityType : xui32 {
    sldIMSEntityICSCF = 1,
    sldIMSEntityPCSCF = 2,
    sldIMSEntitySCSCF = 3,
    sldIMSEntityBGCF = 4,
    sldIMSEntityNonIMS = 5,
    sldIMSEntitymVoIP = 6
};

enum SldCtrlType : xui32 { sldCtrlTypeInsert = 0, sldCtrlTypeDelete = 1, sldCtrlTypeSearch = 2 };

// The first eight bytes of every message: 53 6C 64 43 32 00 01 02.
struct ZurOraVersion {
    xc8 mMark[6]; // "SldC2" and a zero byte
    xui8 mVerNum; // 1
    xui8 mPatch;  // 2
};

struct ZurOraHeader {
    ZurOraVersion mMsgVer;
    ZurOraType mMsgType;
    xui32 mLen;     // body bytes, the head not counted
    xui32 mUserIdx; // the requester's own value, echoed by every answer
    SldPrcAddr mSrc;
    SldPrcAddr mDest;
};

// IP modes travel as 4-byte BkIPvMode values (0 all, 1 IPv6, 2 IPv4); they
// are kept as plain numbers here because a peer may send any value.
struct SldPrcInfo {
    SldPrcType mPrcType;
    xui32 mIMSEntType; // SldIMSEntityType
    xui8 mHostID;
    xc8 mBlkName[64];
    xui8 mPad[3];
};
typedef SldPrcInfo SldPrcInfoRes;

struct SldSetDomain {
    xui32 mIMSEntType;
    xc8 mDomain[48];
};
typedef SldSetDomain SldSetDomainRes;

struct SldCtrlLocExtTp {
    Boolean mIsUE;
    Boolean mIsSigComp;
    Boolean mIsAcceptAll;
    xui32 mIMSEntType;
    SldTpProt mProt;
    xui32 mIPver;
    SldTpAddr mClose;  // listener to close; empty text: none
    SldTpAddr mListen; // listener to open; empty text: none
};

struct SldCtrlLocExtTpRes {
    Boolean mResult;
    SldCtrlLocExtTp mInfo;
};

struct SldCtrlTbl {
    SldCtrlType mCtrlType;
    SldPrcAddr mDOZOR;
    xui8 mPad[2];
    xui32 mKeyNum; // at most 10
    SldTblKeyInfo mKeyInfo[10];
};

struct SldTblKeyInfoRes {
    Boolean mResult;
    Boolean mIsWCard;
    SldPrcAddr mAlreadyDOZOR;
    xc8 mKey[128];
    xc8 mVDN[128];
    xui8 mPad[2];
};

struct SldCtrlTblRes {
    SldCtrlType mCtrlType;
    SldPrcAddr mDOZOR;
    xui8 mPad[2];
    xui32 mKeyNum;
    SldTblKeyInfoRes mKeyInfoRes[10];
};

struct SldCtrlAllowIP {
    xui32 mIMSEntType;
    Boolean mIsSet;
    xui32 mNum; // at most 32
    xui32 mIPver;
    xc8 mIPAddr[32][46];
};

struct SldCtrlAllowIPRes {
    xui32 mIMSEntType;
    Boolean mIsSet;
    xui32 mNum;
    Boolean mResult[32];
    xui32 mIPver;
    xc8 mIPAddr[32][46];
};

struct SldCtrlExtTCPTp {
    Boolean mIsConnect;
    Boolean mIsUE;
    Boolean mIsSigComp;
    xui32 mIMSEntType;
    xui32 mIPver;
    SldTpAddr mSrc;
    SldTpAddr mDest;
};

struct SldCtrlExtTCPTpRes {
    Boolean mResult;
    SldCtrlExtTCPTp mInfo;
};

struct SldCtrlThresholdRes {
    Boolean mResult;
    SldCtrlThreshold mInfo;
};

// A request without fields: the hub never reads its body.
struct SldGetExtTpStats {};

struct SldExtTpStats {
    xui8 mMethod[16];
    xui32 mDiscardCnt;
};

struct SldExtTpStatsInfo {
    SldTpProt mProt;
    xui32 mIPver;
    SldTpAddr mSrc;
    SldTpAddr mDest;
    xui32 mStatsNum; // at most 16
    SldExtTpStats mStats[16];
};

struct SldGetExtTpStatsRes {
    Boolean mIsLast;
    xui32 mExtTpNum; // at most 10
    SldExtTpStatsInfo mExtTp[10];
};

struct SldExtTCPStatus {
    Boolean mIsClient;
    Boolean mIsConnect;
    Boolean mIsUE;
    Boolean mIsSigComp;
    Boolean mIsDeleted;
    xui32 mIMSEntType;
    xui32 mIPver;
    SldTpAddr mSrc;
    SldTpAddr mDest;
};

struct SldCongStatus {
    Boolean mIsCongestion;
    Boolean mIsREGISTER;
    timeval mTime; // 64-bit seconds, then 64-bit microseconds
};

struct SldInSIPMsg {
    SldTpProt mProt;
    xui32 mIPver;
    SldTpAddr mSrc;
    SldTpAddr mDest;
    xui32 mIMSEntType;
    Boolean mIsOrig;
    Boolean mIsExistXDI;
    Boolean mIsSigComp;
    Boolean mIsWCardMatch;
    xc8 mVDN[128];
    xui32 mSIPMsgLen;
    xc8 mSIPMsg[131072];
};

struct SldOutSIPMsg {
    SldTpProt mProt;
    xui32 mIPver;
    SldTpAddr mSrc;
    SldTpAddr mDest;
    Boolean mIsSigComp;
    xui8 mDSCP;
    xui8 mPad[3];
    xui32 mSIPMsgLen;
    xc8 mSIPMsg[131072];
};

struct SldReg {
    xc8 mSubs[128];
};
typedef SldReg SldDereg;
typedef SldSetLdParams SldSetLdParamsRes;

// One whole message: the head and the largest body.
struct ZurOra {
    ZurOraHeader mHeader;
    union {
        SldPrcInfo mPrcInfo;
        SldSetDomain mSetDomain;
        SldCtrlLocExtTp mCtrlLocExtTp;
        SldCtrlLocExtTpRes mCtrlLocExtTpRes;
        SldCtrlTbl mCtrlTbl;
        SldCtrlTblRes mCtrlTblRes;
        SldCtrlAllowIP mCtrlAllowIP;
        SldCtrlAllowIPRes mCtrlAllowIPRes;
        SldCtrlExtTCPTp mCtrlExtTCPTp;
        SldCtrlExtTCPTpRes mCtrlExtTCPTpRes;
        SldCtrlThreshold mCtrlThreshold;
        SldCtrlThresholdRes mCtrlThresholdRes;
        SldGetExtTpStats mGetExtTpStats;
        SldGetExtTpStatsRes mGetExtTpStatsRes;
        SldExtTCPStatus mExtTCPStatus;
        SldCongStatus mCongStatus;
        SldInSIPMsg mInSIPMsg;
        SldOutSIPMsg mOutSIPMsg;
        SldReg mReg;
        SldDereg mDereg;
        SldSetLdParams mSetLdParams;
        xc8 mRaw[ZURORA_MAX_BODY];
    } mBody;
};

#define ZURORA_RECORD_ASSERT(T, size)                                                              \
    static_assert(std::is_standard_layout<T>::value && std::is_trivially_copyable<T>::value &&     \
                      sizeof(T) == (size),                                                         \
                  #T " is a wire and segment format")

ZURORA_RECORD_ASSERT(SldPrcAddr, 2);
static_assert(offsetof(SldPrcAddr, mInst) == 1, "SldPrcAddr layout");
static_assert(sizeof(SldTpProt) == 4, "4-byte enumeration");
ZURORA_RECORD_ASSERT(SldTpAddr, 48);
static_assert(offsetof(SldTpAddr, mIPAddr) == 2, "SldTpAddr layout");
ZURORA_RECORD_ASSERT(SldTblKeyInfo, 260);
static_assert(offsetof(SldTblKeyInfo, mKey) == 4 && offsetof(SldTblKeyInfo, mVDN) == 132,
              "SldTblKeyInfo layout");
ZURORA_RECORD_ASSERT(SldCtrlThreshold, 20);
static_assert(offsetof(SldCtrlThreshold, mInitREQLimit) == 4 &&
                  offsetof(SldCtrlThreshold, mDuration) == 8 &&
                  offsetof(SldCtrlThreshold, mCongOnset) == 12 &&
                  offsetof(SldCtrlThreshold, mCongAbatement) == 16,
              "SldCtrlThreshold layout");
ZURORA_RECORD_ASSERT(SldSetLdParams, 4);

ZURORA_RECORD_ASSERT(ZurOraVersion, 8);
static_assert(offsetof(ZurOraVersion, mVerNum) == 6 && offsetof(ZurOraVersion, mPatch) == 7,
              "ZurOraVersion layout");
static_assert(sizeof(ZurOraType) == 4 && sizeof(SldPrcType) == 4 && sizeof(SldCtrlType) == 4,
              "4-byte enumerations");
ZURORA_RECORD_ASSERT(ZurOraHeader, ZURORA_HEAD_LEN);
static_assert(offsetof(ZurOraHeader, mMsgType) == 8 && offsetof(ZurOraHeader, mLen) == 12 &&
                  offsetof(ZurOraHeader, mUserIdx) == 16 && offsetof(ZurOraHeader, mSrc) == 20 &&
                  offsetof(ZurOraHeader, mDest) == 22,
              "ZurOraHeader layout");
ZURORA_RECORD_ASSERT(SldPrcInfo, 76);
static_assert(offsetof(SldPrcInfo, mIMSEntType) == 4 && offsetof(SldPrcInfo, mHostID) == 8 &&
                  offsetof(SldPrcInfo, mBlkName) == 9,
              "SldPrcInfo layout");
ZURORA_RECORD_ASSERT(SldSetDomain, 52);
static_assert(offsetof(SldSetDomain, mDomain) == 4, "SldSetDomain layout");
ZURORA_RECORD_ASSERT(SldCtrlLocExtTp, 120);
static_assert(offsetof(SldCtrlLocExtTp, mIsSigComp) == 4 &&
                  offsetof(SldCtrlLocExtTp, mIsAcceptAll) == 8 &&
                  offsetof(SldCtrlLocExtTp, mIMSEntType) == 12 &&
                  offsetof(SldCtrlLocExtTp, mProt) == 16 &&
                  offsetof(SldCtrlLocExtTp, mIPver) == 20 &&
                  offsetof(SldCtrlLocExtTp, mClose) == 24 &&
                  offsetof(SldCtrlLocExtTp, mListen) == 72,
              "SldCtrlLocExtTp layout");
ZURORA_RECORD_ASSERT(SldCtrlLocExtTpRes, 124);
static_assert(offsetof(SldCtrlLocExtTpRes, mInfo) == 4, "SldCtrlLocExtTpRes layout");
ZURORA_RECORD_ASSERT(SldCtrlTbl, 2612);
static_assert(offsetof(SldCtrlTbl, mDOZOR) == 4 && offsetof(SldCtrlTbl, mKeyNum) == 8 &&
                  offsetof(SldCtrlTbl, mKeyInfo) == 12,
              "SldCtrlTbl layout");
ZURORA_RECORD_ASSERT(SldTblKeyInfoRes, 268);
static_assert(offsetof(SldTblKeyInfoRes, mIsWCard) == 4 &&
                  offsetof(SldTblKeyInfoRes, mAlreadyDOZOR) == 8 &&
                  offsetof(SldTblKeyInfoRes, mKey) == 10 && offsetof(SldTblKeyInfoRes, mVDN) == 138,
              "SldTblKeyInfoRes layout");
ZURORA_RECORD_ASSERT(SldCtrlTblRes, 2692);
static_assert(offsetof(SldCtrlTblRes, mDOZOR) == 4 && offsetof(SldCtrlTblRes, mKeyNum) == 8 &&
                  offsetof(SldCtrlTblRes, mKeyInfoRes) == 12,
              "SldCtrlTblRes layout");
ZURORA_RECORD_ASSERT(SldCtrlAllowIP, 1488);
static_assert(offsetof(SldCtrlAllowIP, mIsSet) == 4 && offsetof(SldCtrlAllowIP, mNum) == 8 &&
                  offsetof(SldCtrlAllowIP, mIPver) == 12 && offsetof(SldCtrlAllowIP, mIPAddr) == 16,
              "SldCtrlAllowIP layout");
ZURORA_RECORD_ASSERT(SldCtrlAllowIPRes, 1616);
static_assert(offsetof(SldCtrlAllowIPRes, mIsSet) == 4 && offsetof(SldCtrlAllowIPRes, mNum) == 8 &&
                  offsetof(SldCtrlAllowIPRes, mResult) == 12 &&
                  offsetof(SldCtrlAllowIPRes, mIPver) == 140 &&
                  offsetof(SldCtrlAllowIPRes, mIPAddr) == 144,
              "SldCtrlAllowIPRes layout");
ZURORA_RECORD_ASSERT(SldCtrlExtTCPTp, 116);
static_assert(offsetof(SldCtrlExtTCPTp, mIsUE) == 4 && offsetof(SldCtrlExtTCPTp, mIsSigComp) == 8 &&
                  offsetof(SldCtrlExtTCPTp, mIMSEntType) == 12 &&
                  offsetof(SldCtrlExtTCPTp, mIPver) == 16 &&
                  offsetof(SldCtrlExtTCPTp, mSrc) == 20 && offsetof(SldCtrlExtTCPTp, mDest) == 68,
              "SldCtrlExtTCPTp layout");
ZURORA_RECORD_ASSERT(SldCtrlExtTCPTpRes, 120);
static_assert(offsetof(SldCtrlExtTCPTpRes, mInfo) == 4, "SldCtrlExtTCPTpRes layout");
ZURORA_RECORD_ASSERT(SldCtrlThresholdRes, 24);
static_assert(offsetof(SldCtrlThresholdRes, mInfo) == 4, "SldCtrlThresholdRes layout");
ZURORA_RECORD_ASSERT(SldExtTpStats, 20);
static_assert(offsetof(SldExtTpStats, mDiscardCnt) == 16, "SldExtTpStats layout");
ZURORA_RECORD_ASSERT(SldExtTpStatsInfo, 428);
static_assert(offsetof(SldExtTpStatsInfo, mIPver) == 4 && offsetof(SldExtTpStatsInfo, mSrc) == 8 &&
                  offsetof(SldExtTpStatsInfo, mDest) == 56 &&
                  offsetof(SldExtTpStatsInfo, mStatsNum) == 104 &&
                  offsetof(SldExtTpStatsInfo, mStats) == 108,
              "SldExtTpStatsInfo layout");
ZURORA_RECORD_ASSERT(SldGetExtTpStatsRes, 4288);
static_assert(offsetof(SldGetExtTpStatsRes, mExtTpNum) == 4 &&
                  offsetof(SldGetExtTpStatsRes, mExtTp) == 8,
              "SldGetExtTpStatsRes layout");
ZURORA_RECORD_ASSERT(SldExtTCPStatus, 124);
static_assert(offsetof(SldExtTCPStatus, mIsConnect) == 4 && offsetof(SldExtTCPStatus, mIsUE) == 8 &&
                  offsetof(SldExtTCPStatus, mIsSigComp) == 12 &&
                  offsetof(SldExtTCPStatus, mIsDeleted) == 16 &&
                  offsetof(SldExtTCPStatus, mIMSEntType) == 20 &&
                  offsetof(SldExtTCPStatus, mIPver) == 24 &&
                  offsetof(SldExtTCPStatus, mSrc) == 28 && offsetof(SldExtTCPStatus, mDest) == 76,
              "SldExtTCPStatus layout");
ZURORA_RECORD_ASSERT(SldCongStatus, 24);
static_assert(offsetof(SldCongStatus, mIsREGISTER) == 4 && offsetof(SldCongStatus, mTime) == 8 &&
                  sizeof(timeval) == 16,
              "SldCongStatus layout");
ZURORA_RECORD_ASSERT(SldInSIPMsg, ZURORA_MAX_BODY);
static_assert(offsetof(SldInSIPMsg, mIPver) == 4 && offsetof(SldInSIPMsg, mSrc) == 8 &&
                  offsetof(SldInSIPMsg, mDest) == 56 && offsetof(SldInSIPMsg, mIMSEntType) == 104 &&
                  offsetof(SldInSIPMsg, mIsOrig) == 108 &&
                  offsetof(SldInSIPMsg, mIsExistXDI) == 112 &&
                  offsetof(SldInSIPMsg, mIsSigComp) == 116 &&
                  offsetof(SldInSIPMsg, mIsWCardMatch) == 120 &&
                  offsetof(SldInSIPMsg, mVDN) == 124 && offsetof(SldInSIPMsg, mSIPMsgLen) == 252 &&
                  offsetof(SldInSIPMsg, mSIPMsg) == 256,
              "SldInSIPMsg layout");
ZURORA_RECORD_ASSERT(SldOutSIPMsg, 131188);
static_assert(offsetof(SldOutSIPMsg, mIPver) == 4 && offsetof(SldOutSIPMsg, mSrc) == 8 &&
                  offsetof(SldOutSIPMsg, mDest) == 56 &&
                  offsetof(SldOutSIPMsg, mIsSigComp) == 104 &&
                  offsetof(SldOutSIPMsg, mDSCP) == 108 &&
                  offsetof(SldOutSIPMsg, mSIPMsgLen) == 112 &&
                  offsetof(SldOutSIPMsg, mSIPMsg) == 116,
              "SldOutSIPMsg layout");
ZURORA_RECORD_ASSERT(SldReg, 128);
ZURORA_RECORD_ASSERT(ZurOra, ZURORA_MAX_MSG);
static_assert(offsetof(ZurOra, mBody) == ZURORA_HEAD_LEN, "ZurOra layout");

#endif
