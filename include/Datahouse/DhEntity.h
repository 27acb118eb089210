// DhEntity: the process's one data-house object. The hub (instance 0)
// creates, or after a restart reuses, the data-house segment: a System V
// segment with a UShmHead, the DhShmHead, the load-distribution parameters,
// the traffic status and six two-level hash tables for the hub's virtual
// cluster. Instance 1 attaches the segment that the hub published. Spokes
// and the ZOZU server attach it too, so every record below is a segment
// format: fixed-width fields, sizes and offsets asserted.
//
// A hub that finds no segment under the key makes a new one (a start that
// finds one it cannot use ends, its handle removing one of a smaller size,
// and the start after makes it anew). Instance 1 must then work on the new
// one, not on the old one it still has attached, which nobody else reads:
// its owner asks mSegCurrent and calls mReattach.
//
// The hub publishes a new segment by writing mTotShmSize last; instance 1
// attaches only after it has seen that size and then waits for each table's
// completion mark. The three synchronised tables (locations, wildcard
// identities, BCM calls) are registered with the synchronisation client
// (mGss) and bound to its change notice, gssAppSync (DhEntity.cpp); each
// writer of such a table calls it after releasing the table's lock
// (GenShmHash2.cpp), and the client sends the notices on to ZOZU.
//
// A location change (DhLoc.cpp) goes three ways: into the identity or
// wildcard table; to ZOZU as that table's change notice, committed at once;
// and, with database use on, into the database as the segment's load state
// says: a shadow request to DBRM, a delete by key or refused, or the record
// of changes written by key (DhLocMirror.h).
//
// Where the rest lives: the database side (the activation's judgement of
// the location tables, its load, the mirror stamp, the load's marker and
// its retries, tables made whole again) in DhLocDb.h; the two location
// tables against their rows, which the load and the reconciliation work
// through, in DhLocTablesRows.h; the mirror of each location change and
// the record of those written by key in DhLocMirror.h; the tables' marks
// in the segment and the rows that keep them in the database in
// DhLocState.h. The entity owns the first three over its own members.
#ifndef VORM_DHENTITY_H
#define VORM_DHENTITY_H

#include "BkLogGate.h"
#include "BkWorld.h"
#include "DhLocDb.h"
#include "DhLocMirror.h"
#include "DhLocParkedMoves.h"
#include "DhLocState.h"
#include "DhLocTablesRows.h"
#include "DhType.h"
#include "GenShmHash2.h"
#include "T_SIPMSGLD.h"
#include "UShmHandler.h"
#include "ZurOra.h"

#include <cstddef>
#include <string>
#include <type_traits>

class GssEntity;

// Entry and exit trace depth of the application's and data house's functions.
extern xi32 g_FuncStkCnt;

enum DhMode : xui32 { DhMode_Hub = 1, DhMode_Spoke = 2 };

struct DhInfo {
    BkWorld* mWorld; // handed to the synchronisation client
    xc8 mBlkName[64];
    xui8 mVcId;
    xui8 mInstId;
    xui32 mShmKey;
};

struct DhHubOpt {
    xui32 mMaxUidNum;   // capacity asked for the identity table
    xui32 mMaxUidWcNum; // capacity asked for the wildcard table
    Boolean mUseXdi;    // database use
};

struct SldBcmCallOpt {
    xui32 mCps;             // BCM calls per second (MSCS_CALL_CPS)
    xui32 mAht;             // average holding time (MSCS_CALL_AHT); only logged
    xui32 mHashDelDiffTime; // seconds after which a call is stale
    xui32 mHashChkTermTime; // seconds between two checks
    xui32 mHashMaxNum;      // buckets asked for the BCM-call table
};

// Head of the data area (data offset 0).
struct DhShmHead {
    xui64 mTotShmSize; // data size; 0 until the hub has published the segment
    xui32 mMaxUidNum;
    xui32 mMaxUidWcNum;
    xui32 mMaxBcmCallNum;
    Boolean mUseXdi;
    xui8 mDozOrVcList[512];
    xui32 mMaxDozOrVc;
    xui32 mMaxDozOrInst;
};

// Load-distribution parameters (data offset 544).
struct LdParams {
    xc8 mDomain[49]; // at most 48 characters and a terminator
    // [0]: the tables-complete mark, [1]: the load's state, [2]: the
    // tables-whole mark (DhLocState.h).
    xui8 mReserved[3];
    xui32 mTcpMinKeepTime;
};

// Traffic status (data offset 600). The request counters are written by
// other processes of the platform.
struct SldTrafStatus {
    SldCtrlThreshold mThreshold; // mREGLimit 0: no traffic audit
    xui32 mOnReg;
    xui32 mOffReg;
    xui32 mOnInitReq;
    xui32 mOffInitReq;
    xui32 mRegCnt;
    xui32 mInitReqCnt;
    // Reserved in the format, and left alone by other processes: when the
    // hub last judged the location tables not whole (DhLocState.h).
    xui32 mLocJudged;
    struct timeval mChkTime;
    xui32 mChkRegCnt;
    xui32 mChkInitReqCnt;
};

#define DH_SEG_ASSERT(T, size)                                                                     \
    static_assert(std::is_standard_layout<T>::value && std::is_trivially_copyable<T>::value &&     \
                      sizeof(T) == (size),                                                         \
                  #T " is a segment format")
DH_SEG_ASSERT(DhShmHead, 544);
static_assert(offsetof(DhShmHead, mMaxUidNum) == 8 && offsetof(DhShmHead, mMaxUidWcNum) == 12 &&
                  offsetof(DhShmHead, mMaxBcmCallNum) == 16 && offsetof(DhShmHead, mUseXdi) == 20 &&
                  offsetof(DhShmHead, mDozOrVcList) == 24 &&
                  offsetof(DhShmHead, mMaxDozOrVc) == 536 &&
                  offsetof(DhShmHead, mMaxDozOrInst) == 540,
              "DhShmHead layout");
DH_SEG_ASSERT(LdParams, 56);
static_assert(offsetof(LdParams, mTcpMinKeepTime) == 52, "LdParams layout");
DH_SEG_ASSERT(SldTrafStatus, 72);
static_assert(
    offsetof(SldTrafStatus, mOnReg) == 20 && offsetof(SldTrafStatus, mOffReg) == 24 &&
        offsetof(SldTrafStatus, mOnInitReq) == 28 && offsetof(SldTrafStatus, mOffInitReq) == 32 &&
        offsetof(SldTrafStatus, mRegCnt) == 36 && offsetof(SldTrafStatus, mInitReqCnt) == 40 &&
        offsetof(SldTrafStatus, mLocJudged) == 44 && offsetof(SldTrafStatus, mChkTime) == 48 &&
        offsetof(SldTrafStatus, mChkRegCnt) == 64 && offsetof(SldTrafStatus, mChkInitReqCnt) == 68,
    "SldTrafStatus layout");

#define DH_OFF_LDPARAMS 544
#define DH_OFF_TRAF 600
#define DH_OFF_TABLES 672
#define DH_TABLE_NUM 6

// Table order of the segment.
enum DhTblIdx : xui32 {
    dhTblTrsp = 0,
    dhTblTcm = 1,
    dhTblUid = 2,
    dhTblUidWc = 3,
    dhTblWhite = 4,
    dhTblBcmCall = 5
};

// Where each table lies for given capacities (data offsets).
struct DhShmLayout {
    xui32 mTblNum;                  // 6, or 5 without the BCM-call table
    xui32 mBuckets[DH_TABLE_NUM];   // buckets asked
    xui32 mKeyLen[DH_TABLE_NUM];    // key length of each table
    xsize_t mRegSize[DH_TABLE_NUM]; // region size
    xsize_t mOffset[DH_TABLE_NUM];  // data offset
    xsize_t mDataSize;              // everything after the UShmHead
};

// Upper bound of the BCM-call buckets that a hub can ask: 720 x a 16-bit rate.
#define DH_MAX_BCM_BUCKETS (720u * 65535u)

class DhEntity {
  public:
    DhEntity(DhMode mode, DhInfo* info, DhHubOpt* opt);
    ~DhEntity();
    DhEntity(const DhEntity&) = delete;
    DhEntity& operator=(const DhEntity&) = delete;

    static void sComputeLayout(xui32 maxUid, xui32 maxUidWc, xui32 bcmBuckets, Boolean withBcm,
                               DhShmLayout* lay);
    static const xc8* sTblName(xui32 idx);
    // A segment of segSize System V bytes as a reader finds it: uTrue when
    // its head's size fits, is the published mTotShmSize, and is the size
    // that the head's capacities give; lay then locates the tables.
    static Boolean sCheckSeg(const UShmHead* uh, const DhShmHead* head, xsize_t segSize,
                             Boolean withBcm, DhShmLayout* lay);
    // A table head that describes exactly the one region of regSize bytes
    // (table head included) that the layout gives it.
    static Boolean sTblHeadFits(const GenTableInfo* head, xsize_t regSize);
    // The hub's BCM-call options from MSCS_CALL_CPS and MSCS_CALL_AHT.
    static void sReadBcmCallOpt(SldBcmCallOpt* opt);

    Boolean mShmCreate_mVoIP(xui32 maxUid, xui32 maxUidWc, xui32 bcmBuckets);
    Boolean mShmAttatch_mVoIP();
    Boolean mShmCreate(xui32 maxUid, xui32 maxUidWc);
    Boolean mShmAttatch();
    // Instance 1 (and the hub's look at its own, SldSegWatch.h): whether the
    // segment it is attached to is still the one its key names, neither
    // removed nor replaced by a segment made anew (one system call); *why:
    // the cause when not, a fixed text.
    Boolean mSegCurrent(const xc8** why) const;
    // Instance 1: the old segment detached and the one its key names now
    // attached, with the waits of the start; the table objects, their
    // notice bindings and the synchronised tables' registrations are made
    // anew (nothing of this entity points into the old segment afterwards).
    // uFalse: no segment is attached now and *why says why (nothing is
    // logged, for a caller that logs once per cause); every table
    // operation then fails until an attach succeeds.
    Boolean mReattach(const xc8** why);
    // The key that the next create or attach uses; the segment handle is
    // closed first.
    void mSetShmKey(xui32 shmKey) {
        mShm.mClose();
        mShmKey = shmKey;
    }

    // Reads at most fieldLen bytes of domain: a request's 48-byte field may
    // hold 48 characters without a terminator.
    Boolean mSetDomain(xc8* domain, xui32 fieldLen = 49);
    Boolean mSetLdParams(SldSetLdParams* params);
    // The DOZOR clusters (num bytes of list, at most the head's list) and
    // the low byte of their instance count, which the first DOZOR
    // registration stores in the head for the other processes.
    void mSetDozOr(const xui8* list, xui32 num, xui8 maxInst);

    // User locations of the own cluster. A request key without a terminator
    // within its 128 bytes is refused; a VDN is taken up to 127 characters.
    // Each insert, replace or delete is handed with its change of the
    // segment to the mirror (DhLocMirror.h), which makes the change where
    // the load state's row puts it and sends, writes by key, refuses or
    // records its mirror; no statement runs before the answer but a delete
    // by key while a load runs.
    Boolean mInsertLoc(SldTblKeyInfo* key, SldPrcAddr* loc, Boolean overWrite);
    Boolean mSearchLoc(SldTblKeyInfo* key, SldPrcAddr* loc);
    Boolean mSearchLoc(xc8* key, xui32 keyLen, SldPrcAddr* loc, Boolean* wc, xc8* vdn);
    Boolean mDeleteLoc(SldTblKeyInfo* key);
    void mRebuildLoc();
    // Call whenever this process takes table control, and before an
    // activation load made while another process controlled the tables:
    // from then on it is the only writer of the two location tables until
    // control moves away. Their inserts then find their idle entry through
    // a process-local index instead of a pass over the entries, rebuilt
    // from the segment at the next insert, since the other process may have
    // written the tables meanwhile. Without any call the inserts scan.
    // Writes by another process that no call announced are noticed from the
    // tables' heads in most cases (the inserts then scan for a while); only
    // the call makes sure that the entry taken is the one the scan takes.
    void mTableControlTaken();
    // fn(arg) at the end of each mTableControlTaken (one at a time; null
    // clears it): the indexes' builder begins at once, since requests kept
    // while control moved may run in the same turn.
    void mSetControlTakenHook(void (*fn)(void*), void* arg) {
        mTakenFn = fn;
        mTakenArg = arg;
    }

    // The database side (DhLocDb.h): the connection and the tables' check,
    // the activation's judgement of the location tables and its load, the
    // disconnect, and all that follows from them.
    Boolean mXdiInit() { return mLocDb.mXdiInit(); }
    Boolean mXdiLoad() { return mLocDb.mXdiLoad(); }
    Boolean mXdiDisconnect() { return mLocDb.mXdiDisconnect(); }
    DhLocDb& mGetLocDb() { return mLocDb; }
    const DhLocDb& mGetLocDb() const { return mLocDb; }

    // Transports and TCM records. sMkTrspKey refuses (uFalse) an address
    // text without a terminator within its 46 bytes.
    static Boolean sMkTrspKey(SldTpProt prot, const xc8* ip, xui16 port, TrspKey* key);
    Boolean mInsertTrsp(SldTpProt prot, BkIPvMode ipver, SldTpAddr* addr, void* conn,
                        TrspServiceInfo* info, Boolean allow, SldTrspSvr** trsp);
    Boolean mSearchTrsp(SldTpProt prot, SldTpAddr* addr, SldTrspSvr** trsp);
    Boolean mDeleteTrsp(SldTpProt prot, SldTpAddr* addr);
    Boolean mInsertTcm(SldTpProt prot, BkIPvMode ipver, SldTpAddr* src, SldTpAddr* dest, void* conn,
                       xui32 inst, TrspServiceInfo* info, Boolean manual, SldTcm** tcm);
    Boolean mSearchTcm(SldTpProt prot, SldTpAddr* dest, SldTcm** tcm);
    Boolean mDeleteTcm(SldTpProt prot, SldTpAddr* dest, xui32 inst);

    // White list.
    Boolean mInsertWhiteList(xc8* ip);
    Boolean mSearchWhiteList(xc8* ip);
    Boolean mDeleteWhiteList(xc8* ip);

    // BCM calls.
    Boolean mInsertBcmCall(xc8* callId, xui32 callIdLen, xc8* fromTag, xui32 fromTagLen, xui8 vcId,
                           xui8 instId, xui32 timeStamp);
    Boolean mSearchBcmCall(xc8* callId, xui32 callIdLen, xc8* fromTag, xui32 fromTagLen,
                           SldBcmCall** getBcmCall);
    Boolean mDeleteBcmCall(xc8* callId, xui32 callIdLen, xc8* fromTag, xui32 fromTagLen);
    Boolean mUpdateBcmCall(SldBcmCall* bcmCall);
    void mRebuildBcmCall();
    void mDisplayBcmCall();
    // The age rule of the display and of the application's check.
    Boolean mIsBcmCallGarbage(const SldBcmCall* call, xui32 now) const;

    // The hub's virtual cluster, whose regions the tables serve.
    xui8 mGetVcId() const { return mVcId; }
    // The segment (null pointers until it is created or attached): its
    // handle, its records, which other processes read too, and its tables
    // (the BCM-call table only where the segment has one). The head and the
    // parameters change only through the entity; the traffic status takes
    // the thresholds of table control and the other processes' counters.
    // The table objects count, iterate and lock through their own state,
    // so they are handed out as they are.
    const UShmHandler& mGetShm() const { return mShm; }
    const DhShmHead* mGetShmHead() const { return mShmHead; }
    const LdParams* mGetLdParams() const { return mLdParams; }
    SldTrafStatus* mGetTraf() const { return mTraf; }
    SldTrspHash* mGetTrspHash() const { return mTrspHash; }
    SldTcmHash* mGetTcmHash() const { return mTcmHash; }
    SldUidHash* mGetUidHash() const { return mUidHash; }
    SldUidWcHash* mGetUidWcHash() const { return mUidWcHash; }
    SldWhiteHash* mGetWhiteHash() const { return mWhiteHash; }
    SldBcmCallHash* mGetBcmCallHash() const { return mBcmCallHash; }
    const SldBcmCallOpt& mGetBcmCallOpt() const { return mBcmCallOpt; }
    // The synchronisation client's entity, which every change notice of the
    // synchronised tables goes to, and the base of their table ids there
    // (identities + 1, wildcards + 2, BCM calls + 3).
    const GssEntity* mGetGss() const { return mGss; }
    xui32 mGetSidBase() const { return mSidBase; }
    // Commits the change notices made so far to ZOZU.
    void mCommitSync();

    // The two location tables against their rows (DhLocTablesRows.h): what
    // the activation load and the reconciliation work through, over these
    // tables and the row buffers of the location changes, and the tables'
    // marks.
    DhLocTablesRows& mGetLocTablesRows() { return mLocTablesRows; }
    const DhLocTablesRows& mGetLocTablesRows() const { return mLocTablesRows; }

    // Instance 1's bound on the wait for the hub to publish mTotShmSize.
    static xui32 sPublishWaitMs;

    // The mirror of the location changes and the record of those written by
    // key, with its replay (DhLocMirror.h).
    DhLocMirror& mGetLocMirror() { return mLocMirror; }
    const DhLocMirror& mGetLocMirror() const { return mLocMirror; }

    // The keys whose rows parked past the entries changes left to be
    // reached by their key after their answers (DhLocParkedMoves.h), worked
    // in slices of the timer's ticks.
    DhLocParkedMoves& mGetParkedMoves() { return mParkedMoves; }

  private:
    DhMode mMode;
    xui32 mShmKey;
    Boolean mWithBcm = uTrue; // the segment's form: with the BCM-call table
    xc8 mBlkName[64];
    xui8 mVcId;
    xui8 mInstId;
    UShmHandler mShm;
    GssEntity* mGss;
    xui32 mSidBase;
    DhShmHead* mShmHead;
    LdParams* mLdParams;
    SldTrafStatus* mTraf;
    SldTrspHash* mTrspHash;
    SldTcmHash* mTcmHash;
    SldUidHash* mUidHash;
    SldUidWcHash* mUidWcHash;
    SldWhiteHash* mWhiteHash;
    SldBcmCallHash* mBcmCallHash;
    SldBcmCallOpt mBcmCallOpt;
    // The row buffers: every shadow request of a location change, and
    // every row the load and the reconciliation read or write.
    SLD_SIPMSG_LDINFO_TBL mUidTbl;
    SLD_UID_WCARD_TBL mUidWcTbl;
    DhLocTablesRows mLocTablesRows{mUidHash, mUidWcHash, mVcId,    mLdParams,
                                   mTraf,    mUidTbl,    mUidWcTbl};
    // The keys whose parked rows changes left to be reached by key.
    DhLocParkedMoves mParkedMoves{mLocTablesRows, mVcId};
    // The database side, over this entity and its row buffers.
    DhLocDb mLocDb;
    // The mirror of the location changes, over all of the above.
    DhLocMirror mLocMirror{*this, mLocTablesRows, mParkedMoves, mLocDb, mUidTbl, mUidWcTbl};
    void (*mTakenFn)(void*) = nullptr; // mSetControlTakenHook
    void* mTakenArg = nullptr;

    Boolean mCreateSeg(xui32 maxUid, xui32 maxUidWc, xui32 bcmBuckets, Boolean withBcm);
    Boolean mAttachSeg(Boolean withBcm, const xc8** cause = nullptr);
    void mDetachSeg();
    Boolean mMakeTables(const DhShmLayout& lay);
    Boolean mInitTables(const DhShmLayout& lay);
    void mBindTables(const DhShmLayout& lay);
    Boolean mWaitTables(const DhShmLayout& lay, const xc8** cause = nullptr);
    void mSetRegions();
    void mFreeTables();
    xi32 mTblId(xui32 idx) const;
};

// Stores the user pointer in a TLS connection record.
Boolean dhSetConnUserPtr(SslConn* conn, void* userPtr);

#endif
