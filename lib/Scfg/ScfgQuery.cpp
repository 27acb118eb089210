// Queries of the configuration client over blocks, block instances, hosts,
// link sets and subsystems. Each copies whole records out through gShmMng
// (texts terminated and id counts clamped by the manager) and answers from
// the copy; outputs are written only once every check has passed.
#include "Scfg.h"

#include "CfgSHMMng.h"
#include "ScfgLog.h"
#include "ULog.h"

#include <cstring>

namespace {

// ------------------------------------------------------------ texts, ids and copies

// Text rows by value. The supervisor never writes a value outside a table;
// should one appear it prints as "?" rather than reading past the table.
const xc8* prioText(xi32 v) {
    return v >= 0 && v < BLK_PRIO_END ? SCFG_BLK_PRIO_STR[v] : "?";
}
// The upper test is strict, so BLK_STS_END itself already gives "?". Each helper must test against
// the constant that belongs to its own table: _END for priority and state, _MAX for the two below.
const xc8* stsText(xi32 v) {
    return v >= 0 && v < BLK_STS_END ? SCFG_BLK_STS_STR[v] : "?";
}
const xc8* drsnText(xi32 v) {
    return v >= 0 && v < BLK_DRSN_MAX ? SCFG_BLK_DRSN_STR[v] : "?";
}
const xc8* rwhoText(xi32 v) {
    return v >= 0 && v < BLK_RWHO_MAX ? SCFG_BLK_RWHO_STR[v] : "?";
}

IpcID makeIpcID(xHostID hid, xBlockID bid, xInstID inst) {
    IpcID id;
    // The integer form is zeroed before the three parts are written, so no bit of the id is left
    // indeterminate. The id is compared, logged and handed to look-ups as one value, so a stray
    // bit would matter.
    id.ipcid_i = 0;
    id.ipcid_s.mHostID = hid;
    id.ipcid_s.mBlkID = bid;
    id.ipcid_s.mInstID = inst;
    return id;
}

// The address text of a value (ipcID2Str wants a pointer and shares its buffer).
const xc8* ipcText(IpcID id) {
    // The pointer handed over is to this function's own copy of the id, so it is good for this one
    // call. The text sits in the shared buffer: use it before the next ipcText, and never put two
    // ipcText calls in one log line, as both would show the same address.
    return ipcID2Str(&id);
}

// A list's scan bound (one past its highest used slot), kept within `cap`
// so that an id taken from the slot number cannot wrap.
bool scanBound(CFGSHM_DATA_TYPE type, xui32 cap, xui32* bound) {
    // Callers loop with k < *bound. If the highest used slot is 7 the manager gives 8 and slots up
    // to 7 are visited; with a cap of 6 the result is 6 and the scan ends at slot 5. On failure
    // *bound is not written.
    xui32 b = 0;
    if (!gShmMng.mGetMaxEleID(type, &b))
        return false;
    *bound = b < cap ? b : cap;
    return true;
}

// A name into the caller's buffer: the sized form refuses a buffer that
// cannot hold it (`what` names the record field in the line); the unsized
// form trusts the caller's 64 bytes (the manager terminates names within
// their 64-byte fields).
ScfgRtn copyName(const xc8* fn, const xc8* text, xc8* out, size_t size, bool sized,
                 const xc8* what) {
    // A name of 3 characters needs 4 bytes: size 3 is refused, size 4 is accepted. The name is
    // refused rather than cut short, and the buffer is left as it was. With `sized` false, `size`
    // is not looked at.
    const size_t len = strlen(text);
    if (sized && size <= len) {
        SCFGLOG(LOG_CRIT, "[ERR][%s]buf size(%d) is less then %s (%d)", fn, (int)size, what,
                (int)len);
        return scfgRtnBadVal;
    }
    // The extra byte is the terminator, so the caller's buffer always ends up as a complete
    // string.
    memcpy(out, text, len + 1);
    return scfgRtnSucc;
}

template <class T> void zero(T* t) {
    // A raw byte fill that also covers padding, so T must be a plain record for which all-zero
    // bytes are a valid value. The cast to void* states that this is intended.
    memset(static_cast<void*>(t), 0, sizeof(*t));
}

// One record read for a query: the frame, the look-up (`missed` writes the
// query's line and gives its code when the record is not there), `fill`
// hands the record out and writes the dump line, then the end.
template <class Rec, class Look, class Missed, class Fill>
ScfgRtn scfgReadOne(const xc8* fn, std::initializer_list<ScfgArg> args, Look look, Missed missed,
                    Fill fill) {
    // The arguments are checked before `look` or `fill` can run, so the callers' lambdas use their
    // output pointers without testing them again. They capture by reference, which works because
    // they run before this function returns.
    if (const ScfgRtn rc = scfgCallStart(fn, args); rc != scfgRtnSucc)
        return rc;
    // The record lives in this frame. `fill` gets a reference to it and must copy out what the
    // caller is to keep.
    Rec r;
    // A miss leaves with the code from `missed` and never reaches `fill`, so the caller's output
    // stays untouched.
    if (!look(&r))
        return missed();
    fill(r);
    return scfgCallEnd(fn);
}

// ------------------------------------------------------------ named records

// A record that is not there: the query's line (level and text, which takes
// the query's name and the key) and the code it returns.
struct Miss {
    xui32 lev;
    // This is used as a printf format with exactly two arguments, the query's name and then the
    // key. The key is a string for a name miss and an unsigned for an id miss, so the second
    // conversion has to fit.
    const xc8* fmt;
    // The code differs between tables and is part of what callers see; changing one here changes
    // the result of a public query.
    ScfgRtn rc;
};

// The records the queries read by name and by id, with the lines of the
// id-by-name and name-by-id queries over them.
template <class Rec, class Id> struct NamedKind {
    // These are plain function pointers, so the lambdas that fill them cannot capture anything.
    // The parameter types also pick the manager's overload, by name or by id.
    bool (*byName)(const xc8*, Rec*);
    bool (*byId)(Id, Rec*);
    const xc8* idFn;     // the id-by-name query
    Miss nameMiss;       // takes (fn, name)
    const xc8* idDump;   // takes (fn, name, id)
    const xc8* nameFn;   // the name-by-id query (null: none)
    Miss idMiss;         // takes (fn, id)
    const xc8* field;    // the name field in the line of a buffer too small
    const xc8* nameDump; // takes (fn, id, name)
};

// The initialisers are positional and must follow the field order of NamedKind. For blocks an
// unknown name gives scfgRtnFail while an unknown id gives scfgRtnNotExist; the other tables
// answer scfgRtnNotExist in both places.
const NamedKind<BlkInfo, xBlockID> kBlk = {
    [](const xc8* n, BlkInfo* r) { return gShmMng.mGetBlkInfo(n, r) == uTrue; },
    [](xBlockID id, BlkInfo* r) { return gShmMng.mGetBlkInfo(id, r) == uTrue; },
    "scfgGetBlkID",
    {LOG_CRIT, "[ERR][%s]fail to get blk info (name: %s)", scfgRtnFail},
    "[DUMP][%s] block(%s) ID(%u)",
    "scfgGetBlkName",
    {LOG_CRIT, "[ERR][%s]fail to get blk info (bid: %d) ", scfgRtnNotExist},
    "blkInfo.mName",
    "[DUMP][%s] block(%u) name(%s)"};

// For hosts an unknown name is logged as critical and an unknown id as a warning, though both
// return the same code.
const NamedKind<HostInfo, xHostID> kHost = {
    [](const xc8* n, HostInfo* r) { return gShmMng.mGetHostInfo(n, r) == uTrue; },
    [](xHostID id, HostInfo* r) { return gShmMng.mGetHostInfo(id, r) == uTrue; },
    "scfgGetHostID",
    {LOG_CRIT, "[ERR][%s] host(%s) not exist", scfgRtnNotExist},
    "[DUMP][%s] host(%s) to ID(%u)",
    "scfgGetHostName",
    {LOG_WARN, "[WARN][%s] hostID(%u) not exist", scfgRtnNotExist},
    "hInfo.mName",
    "[DUMP][%s] hostID(%u) to name(%s)"};

const NamedKind<SubsysInfo, xSubID> kSubsys = {
    [](const xc8* n, SubsysInfo* r) { return gShmMng.mGetSubsysInfo(n, r) == uTrue; },
    [](xSubID id, SubsysInfo* r) { return gShmMng.mGetSubsysInfo(id, r) == uTrue; },
    "scfgGetSubsysID",
    {LOG_WARN, "[WARN][%s] subsystem(%s) not exist", scfgRtnNotExist},
    "[DUMP][%s] sybsystem(%s) to ID(%u)",
    "scfgGetSubsysName",
    {LOG_WARN, "[WARN][%s] subsystem(%u) not exist", scfgRtnNotExist},
    "sub name",
    "[DUMP][%s] subsystem(%u) to name(%s)"};

// This table serves idByName alone. The name-by-id texts are null, so it must not be passed to
// nameById until they are filled in.
const NamedKind<LinkSet, xLinkSetID> kLinkSet = {
    [](const xc8* n, LinkSet* r) { return gShmMng.mGetLinkSet(n, r) == uTrue; },
    [](xLinkSetID id, LinkSet* r) { return gShmMng.mGetLinkSet(id, r) == uTrue; },
    "scfgGetLinkSetID",
    {LOG_WARN, "[WARN][%s] linkName(%s) not exist", scfgRtnNotExist},
    "[DUMP][%s] linkName(%s) to ID(%u)",
    nullptr,
    {0, nullptr, scfgRtnNotExist},
    nullptr,
    nullptr};

// The id of the record of that name.
template <class Rec, class Id>
ScfgRtn idByName(const NamedKind<Rec, Id>& k, const xc8* name, const xc8* nameArg, Id* out,
                 const xc8* outArg) {
    // nameArg and outArg are the public query's own parameter names, such as "hostname" and "hid",
    // passed along so that the argument check can refer to them.
    const xc8* fn = k.idFn;
    if (const ScfgRtn rc = scfgCallStart(fn, {scfgText(name, nameArg), scfgPtr(out, outArg)});
        rc != scfgRtnSucc)
        return rc;
    Rec r;
    // *out is written after this test, so a failed look-up leaves the caller's old value in place.
    if (!k.byName(name, &r)) {
        SCFGLOG(k.nameMiss.lev, k.nameMiss.fmt, fn, name);
        return k.nameMiss.rc;
    }
    *out = r.mID;
    // The id types differ from table to table, so the value is widened to unsigned to fit the %u
    // in each dump format.
    SCFGLOG(LOG_DEB2, k.idDump, fn, name, (unsigned)r.mID);
    return scfgCallEnd(fn);
}

// The name of the record of that id, in both forms (see copyName).
template <class Rec, class Id>
ScfgRtn nameById(const NamedKind<Rec, Id>& k, Id id, xc8* name, size_t size, bool sized) {
    // `size` takes no part in the argument check; it matters in copyName alone. With `sized` true
    // a size of 0 is refused there, because even an empty name needs one byte.
    const xc8* fn = k.nameFn;
    if (const ScfgRtn rc = scfgCallStart(fn, {scfgPtr(name, "name")}); rc != scfgRtnSucc)
        return rc;
    Rec r;
    if (!k.byId(id, &r)) {
        SCFGLOG(k.idMiss.lev, k.idMiss.fmt, fn, (unsigned)id);
        return k.idMiss.rc;
    }
    // copyName has already logged the refusal, so nothing more is written here.
    if (copyName(fn, r.mName, name, size, sized, k.field) != scfgRtnSucc)
        return scfgRtnBadVal;
    // The dump prints the caller's buffer, so it has to come after the copy.
    SCFGLOG(LOG_DEB2, k.nameDump, fn, (unsigned)id, name);
    return scfgCallEnd(fn);
}

void fillBlkInfo(ScfgBlkInfo* o, const BlkInfo& b) {
    // Clearing first gives every byte not set below, including the tails of the text fields, a
    // known value.
    zero(o);
    o->mID = b.mID;
    scfgCopyText(o->mName, sizeof(o->mName), b.mName, sizeof(b.mName));
    o->mIsDurvan = b.mIsDurvan;
    // The low byte is what goes out, the same reduction as in scfgGetBlkMaxInstNum, so both
    // queries report the same number. Values up to 255 pass unchanged.
    o->mMaxInst = (xui8)(b.mMaxInst & 0xFF);
    o->mPrio = b.mPrio;
    // The text is derived from the same number that was just stored. A priority outside the table
    // keeps its number in mPrio and shows "?" here.
    scfgCopyText(o->mPrioStr, sizeof(o->mPrioStr), prioText(b.mPrio), SCFG_NAME_LEN);
}

void fillBlkInstInfo(ScfgBlkInstInfo* o, const BlkSts& s) {
    zero(o);
    o->mIpcID = s.mIpcID;
    scfgCopyText(o->mName, sizeof(o->mName), s.mName, sizeof(s.mName));
    o->mPid = s.mPid;
    o->mPort = s.mPort;
    // The three codes are handed out as they were read, without a range check; the matching texts
    // below fall back to "?" for a code outside its table. Callers who switch on the numbers need
    // a default case.
    o->mSts = s.mBlkSts;
    o->mDRsn = s.mDRsn;
    o->mRWho = s.mRWho;
    scfgCopyText(o->mStsStr, sizeof(o->mStsStr), stsText(s.mBlkSts), SCFG_NAME_LEN);
    scfgCopyText(o->mDRsnStr, sizeof(o->mDRsnStr), drsnText(s.mDRsn), SCFG_NAME_LEN);
    scfgCopyText(o->mRWhoStr, sizeof(o->mRWhoStr), rwhoText(s.mRWho), SCFG_NAME_LEN);
}

} // namespace

// ============================================================ formatters

const xc8* scfgBlkInfo2Str(ScfgBlkInfo* bInfo) {
    // The result points into this one static buffer, so the next call overwrites it. Callers in
    // this code use the text at once, as a log argument.
    static xc8 buf[1024];
    if (bInfo == nullptr)
        return "";
    // The struct comes from the caller and need not have been filled by fillBlkInfo, so the name
    // goes through a size-bounded copy instead of straight into %s.
    xc8 name[SCFG_NAME_LEN];
    scfgCopyText(name, sizeof(name), bInfo->mName, sizeof(bInfo->mName));
    // The priority text is looked up again from mPrio; a changed mPrioStr has no effect on the
    // output.
    snprintf(buf, sizeof(buf), "block(%s:%u) prio(%s) maxInst(%u) durvan(%s)", name, bInfo->mID,
             prioText(bInfo->mPrio), bInfo->mMaxInst, bInfo->mIsDurvan ? "uTrue" : "uFalse");
    return buf;
}

const xc8* scfgBlkInstInfo2Str(ScfgBlkInstInfo* biInfo) {
    static xc8 buf[1024];
    // The buffer is emptied ahead of the null test, so a null call also wipes the text returned by
    // an earlier call. scfgBlkInfo2Str leaves its earlier text alone in that case.
    buf[0] = 0;
    if (biInfo == nullptr)
        return "";
    // State, reason and origin are worked out from the numeric fields, not from the mStsStr,
    // mDRsnStr and mRWhoStr copies. The address text sits in a different buffer from buf, so it
    // can be read while buf is being written.
    snprintf(buf, sizeof(buf), "%s pid(%u) port(%u) sts(%s) reason(%s) by(%s)",
             ipcText(biInfo->mIpcID), (unsigned)biInfo->mPid, biInfo->mPort, stsText(biInfo->mSts),
             drsnText(biInfo->mDRsn), rwhoText(biInfo->mRWho));
    return buf;
}

// ============================================================ block lists

ScfgRtn scfgGetBlkIDList(BlkIDList* bidList) {
    static const xc8* fn = "scfgGetBlkIDList";
    if (const ScfgRtn rc = scfgCallStart(fn, {scfgPtr(bidList, "bidList")}); rc != scfgRtnSucc)
        return rc;
    // The bound is read before the list is touched, so on this failure the caller's list keeps its
    // former contents.
    xui32 bound = 0;
    if (!scanBound(CFGSHM_BLK_INFO, SCFG_MAX_BLOCK, &bound)) {
        SCFGLOG(LOG_CRIT, "[ERR][%s]fail to get the number of blk info", fn);
        return scfgRtnFail;
    }
    bidList->mCnt = 0;
    // Block ids start at 1; id 0 is not a block. The loop ends at the bound or when the list is
    // full, whichever comes first. With a bound of 5 and slot 3 unreadable, the list becomes 1, 2,
    // 4 with a count of 3.
    for (xui32 k = 1; k < bound && bidList->mCnt < SCFG_MAX_BLK_ID_LIST; ++k) {
        BlkInfo b;
        if (!gShmMng.mGetBlkInfo((xBlockID)k, &b)) {
            SCFGLOG(LOG_WARN, "[WARN][%s]fail to get blk info (%d) ", fn, (int)k);
            // A slot that cannot be read is logged and skipped, so the entries stay packed and an
            // entry's position says nothing about its slot.
            continue;
        }
        SCFGLOG(LOG_DEB2, "[DUMP][%s] %uth blockID(%u)", fn, bidList->mCnt, b.mID);
        bidList->mList[bidList->mCnt++] = b.mID;
    }
    SCFGLOG(LOG_DEB2, "[DUMP][%s] Count[%u]", fn, bidList->mCnt);
    return scfgCallEnd(fn);
}

ScfgRtn scfgGetBlkInstIDList(IpcIDList* idList) {
    static const xc8* fn = "scfgGetBlkInstIDList";
    if (const ScfgRtn rc = scfgCallStart(fn, {scfgPtr(idList, "idList")}); rc != scfgRtnSucc)
        return rc;
    xui32 bound = 0;
    if (!scanBound(CFGSHM_BLK_STS, SCFG_MAX_BLKSTS, &bound)) {
        SCFGLOG(LOG_CRIT, "[ERR][%s]fail to get the number of blk sts", fn);
        return scfgRtnFail;
    }
    idList->mCnt = 0;
    // Status records are addressed by slot and start at 0, unlike blocks, hosts and subsystems. k
    // has to stay unsigned: mGetBlkSts is also called with a pid_t, and a signed counter could
    // select the look-up by process.
    for (xui32 k = 0; k < bound && idList->mCnt < SCFG_MAX_IPC_ID_LIST; ++k) {
        BlkSts s;
        if (!gShmMng.mGetBlkSts(k, &s)) {
            SCFGLOG(LOG_WARN, "[WARN][%s]fail to get blk info (%d) ", fn, (int)k);
            continue;
        }
        SCFGLOG(LOG_DEB2, "[DUMP][%s] %uth %s", fn, idList->mCnt, ipcText(s.mIpcID));
        // The entry is the address held in the record, since the slot number is no id here.
        idList->mList[idList->mCnt++] = s.mIpcID;
    }
    SCFGLOG(LOG_DEB2, "[DUMP][%s] Count[%u]", fn, idList->mCnt);
    return scfgCallEnd(fn);
}

// ============================================================ blocks

ScfgRtn scfgGetBlkInfo(xBlockID id, ScfgBlkInfo* bInfo) {
    static const xc8* fn = "scfgGetBlkInfo";
    return scfgReadOne<BlkInfo>(
        fn, {scfgPtr(bInfo, "bInfo")},
        [&](BlkInfo* b) { return gShmMng.mGetBlkInfo(id, b) == uTrue; },
        [&] {
            SCFGLOG(LOG_CRIT, "[ERR][%s][BLK ID: %d]", fn, id);
            return scfgRtnNotExist;
        },
        [&](BlkInfo& b) {
            // The caller's struct is filled first because the dump line formats that struct, not
            // the manager's record.
            fillBlkInfo(bInfo, b);
            SCFGLOG(LOG_DEB2, "[DUMP][%s] %s", fn, scfgBlkInfo2Str(bInfo));
        });
}

ScfgRtn scfgGetBlkInfo(const xc8* name, ScfgBlkInfo* bInfo) {
    static const xc8* fn = "scfgGetBlkInfo";
    return scfgReadOne<BlkInfo>(
        fn, {scfgText(name, "name"), scfgPtr(bInfo, "bInfo")},
        [&](BlkInfo* b) { return gShmMng.mGetBlkInfo(name, b) == uTrue; },
        [&] {
            SCFGLOG(LOG_CRIT, "[ERR][%s]fail to get blk info (%s)", fn, name);
            return scfgRtnNotExist;
        },
        [&](BlkInfo& b) {
            fillBlkInfo(bInfo, b);
            SCFGLOG(LOG_DEB2, "[DUMP][%s] %s", fn, scfgBlkInfo2Str(bInfo));
        });
}

// An unknown name gives scfgRtnFail, not scfgRtnNotExist (see kBlk).
ScfgRtn scfgGetBlkID(const xc8* name, xBlockID* blkID) {
    return idByName(kBlk, name, "name", blkID, "blkID");
}

// The caller must provide SCFG_NAME_LEN bytes, since no length is checked on this path. The sized
// form below is the one for smaller buffers.
ScfgRtn scfgGetBlkName(xBlockID blkID, xc8* name) {
    return nameById(kBlk, blkID, name, SCFG_NAME_LEN, false);
}

ScfgRtn scfgGetBlkName(xBlockID blkID, xc8* name, size_t size) {
    return nameById(kBlk, blkID, name, size, true);
}

ScfgRtn scfgGetBlkMaxInstNum(xBlockID blkID, xui8* maxInstNum) {
    static const xc8* fn = "scfgGetBlkMaxInstNum";
    if (const ScfgRtn rc = scfgCallStart(fn, {scfgPtr(maxInstNum, "maxInstNum")});
        rc != scfgRtnSucc)
        return rc;
    BlkInfo b;
    // A missing block returns without a line from this query; scfgGetBlkMaxStamp does the same.
    if (!gShmMng.mGetBlkInfo(blkID, &b))
        return scfgRtnNotExist;
    *maxInstNum = (xui8)(b.mMaxInst & 0xFF);
    SCFGLOG(LOG_DEB2, "[DUMP][%s] block(%u:%s) MaxInst(%d)", fn, blkID, b.mName, (int)*maxInstNum);
    return scfgCallEnd(fn);
}

ScfgRtn scfgGetBlkMaxStamp(xBlockID blkID, xui32* maxStamp) {
    static const xc8* fn = "scfgGetBlkMaxStamp";
    if (const ScfgRtn rc = scfgCallStart(fn, {scfgPtr(maxStamp, "maxStamp")}); rc != scfgRtnSucc)
        return rc;
    BlkInfo b;
    if (!gShmMng.mGetBlkInfo(blkID, &b))
        return scfgRtnNotExist;
    *maxStamp = b.mMaxStamp;
    SCFGLOG(LOG_DEB2, "[DUMP][%s] block(%u:%s) MaxStamp(%d)", fn, blkID, b.mName, (int)b.mMaxStamp);
    return scfgCallEnd(fn);
}

// ============================================================ instances

ScfgRtn scfgGetBlkInstInfo(IpcID ipcID, ScfgBlkInstInfo* biInfo) {
    // The other forms of this query, and those of scfgGetMyBlkInstInfo, reduce their keys to an
    // address and end up here. A change to what is filled in or returned here reaches them all.
    static const xc8* fn = "scfgGetBlkInstInfo";
    return scfgReadOne<BlkSts>(
        fn, {scfgPtr(biInfo, "biInfo")},
        [&](BlkSts* s) { return gShmMng.mGetBlkSts(ipcID, s) == uTrue; },
        [&] {
            SCFGLOG(LOG_CRIT, "[ERR][%s]fail to get blk sts. %s", fn, ipcText(ipcID));
            return scfgRtnNotExist;
        },
        [&](BlkSts& s) {
            fillBlkInstInfo(biInfo, s);
            SCFGLOG(LOG_DEB2, "[DUMP][%s] %s", fn, scfgBlkInstInfo2Str(biInfo));
        });
}

ScfgRtn scfgGetBlkInstInfo(xHostID hid, xBlockID bid, xInstID instID, ScfgBlkInstInfo* biInfo) {
    static const xc8* fn = "scfgGetBlkInstInfo";
    if (const ScfgRtn rc = scfgCallStart(fn, {scfgPtr(biInfo, "biInfo")}); rc != scfgRtnSucc)
        return rc;
    // This query's trace is closed before the address form opens its own, so the two follow one
    // another instead of nesting.
    TRACE_END(fn);
    return scfgGetBlkInstInfo(makeIpcID(hid, bid, instID), biInfo);
}

ScfgRtn scfgGetBlkInstInfo(xHostID hid, const xc8* name, xInstID instID, ScfgBlkInstInfo* biInfo) {
    static const xc8* fn = "scfgGetBlkInstInfo";
    if (const ScfgRtn rc = scfgCallStart(fn, {scfgText(name, "name"), scfgPtr(biInfo, "biInfo")});
        rc != scfgRtnSucc)
        return rc;
    BlkInfo b;
    // An unknown block name gives scfgRtnFail, while a known block without that instance gives
    // scfgRtnNotExist from the address form.
    if (!gShmMng.mGetBlkInfo(name, &b)) {
        SCFGLOG(LOG_CRIT, "[ERR][%s]fail to get blk info (bname: %s)", fn, name);
        return scfgRtnFail;
    }
    TRACE_END(fn);
    return scfgGetBlkInstInfo(makeIpcID(hid, b.mID, instID), biInfo);
}

ScfgRtn scfgGetMyBlkInstInfo(xBlockID bid, xInstID instID, ScfgBlkInstInfo* biInfo) {
    static const xc8* fn = "scfgGetMyBlkInstInfo";
    if (const ScfgRtn rc = scfgCallStart(fn, {scfgPtr(biInfo, "biInfo")}); rc != scfgRtnSucc)
        return rc;
    // The host part is this machine's own registered id; without one there is no address to ask
    // for and the query fails.
    xHostID my = 0;
    if (!gShmMng.mGetMyHostID(&my))
        return scfgRtnFail;
    TRACE_END(fn);
    return scfgGetBlkInstInfo(makeIpcID(my, bid, instID), biInfo);
}

ScfgRtn scfgGetMyBlkInstInfo(const xc8* name, xInstID instID, ScfgBlkInstInfo* biInfo) {
    static const xc8* fn = "scfgGetMyBlkInstInfo";
    if (const ScfgRtn rc = scfgCallStart(fn, {scfgText(name, "name"), scfgPtr(biInfo, "biInfo")});
        rc != scfgRtnSucc)
        return rc;
    // The host id is fetched here just to fail early with a line of its own. The form by block id,
    // which takes over at the end, fetches it again and uses that value.
    xHostID my = 0;
    if (!gShmMng.mGetMyHostID(&my)) {
        SCFGLOG(LOG_CRIT, "[ERR][%s]fail to get current host id", fn);
        return scfgRtnFail;
    }
    BlkInfo b;
    if (!gShmMng.mGetBlkInfo(name, &b)) {
        SCFGLOG(LOG_CRIT, "[ERR][%s]fail to get blk info (name: %s)", fn, name);
        // Here an unknown name gives scfgRtnNotExist, whereas the form of scfgGetBlkInstInfo that
        // takes a host and a name gives scfgRtnFail.
        return scfgRtnNotExist;
    }
    TRACE_END(fn);
    return scfgGetMyBlkInstInfo(b.mID, instID, biInfo);
}

ScfgRtn scfgGetMyBlkInstInfo(pid_t pid, ScfgBlkInstInfo* biInfo) {
    static const xc8* fn = "scfgGetMyBlkInstInfo";
    if (const ScfgRtn rc = scfgCallStart(fn, {scfgPtr(biInfo, "biInfo")}); rc != scfgRtnSucc)
        return rc;
    // The process is resolved to a status record, and just its block and instance numbers are
    // carried on. The host part is put in by the next call, which then reads the status again, so
    // the details returned come from that second read.
    BlkSts s;
    if (!gShmMng.mGetBlkSts(pid, &s)) {
        SCFGLOG(LOG_CRIT, "[ERR][%s]fail to get blk sts (pid: %d)", fn, (int)pid);
        // An unknown pid counts as a bad value here, so callers cannot test for scfgRtnNotExist to
        // detect it.
        return scfgRtnBadVal;
    }
    SCFGLOG(LOG_DEB2, "[DUMP][%s] process(%u) is blockID(%u) instID(%u)", fn, (unsigned)pid,
            s.mIpcID.ipcid_s.mBlkID, s.mIpcID.ipcid_s.mInstID);
    TRACE_END(fn);
    return scfgGetMyBlkInstInfo(s.mIpcID.ipcid_s.mBlkID, s.mIpcID.ipcid_s.mInstID, biInfo);
}

ScfgRtn scfgGetBlkInstPID(IpcID ipcID, pid_t* pid) {
    static const xc8* fn = "scfgGetBlkInstPID";
    if (const ScfgRtn rc = scfgCallStart(fn, {scfgPtr(pid, "pid")}); rc != scfgRtnSucc)
        return rc;
    BlkSts s;
    if (!gShmMng.mGetBlkSts(ipcID, &s)) {
        SCFGLOG(LOG_WARN, "[WARN][%s] invalid ipcID %s", fn, ipcText(ipcID));
        return scfgRtnNotExist;
    }
    // A pid is given out for an instance in the normal state alone. Any other state gets
    // scfgRtnBadState, which lets the caller tell "present but not normal" from "not there". The
    // search by pid in scfgGetBlkIpcID also accepts BLK_ALVE_STS.
    if (s.mBlkSts != BLK_NORM_STS) {
        SCFGLOG(LOG_WARN, "[WARN][%s] %s Other(%s) status", fn, ipcText(ipcID), stsText(s.mBlkSts));
        return scfgRtnBadState;
    }
    *pid = s.mPid;
    SCFGLOG(LOG_DEB2, "[DUMP][%s] %s pid(%u)", fn, ipcText(ipcID), (unsigned)s.mPid);
    return scfgCallEnd(fn);
}

ScfgRtn scfgGetBlkInstPort(IpcID ipcID, xui16* port) {
    static const xc8* fn = "scfgGetBlkInstPort";
    // The port comes from the instance's status record, whatever its state. The overloads by block
    // id and by name read the block's configured table instead.
    return scfgReadOne<BlkSts>(
        fn, {scfgPtr(port, "port")},
        [&](BlkSts* s) { return gShmMng.mGetBlkSts(ipcID, s) == uTrue; },
        [&] {
            SCFGLOG(LOG_WARN, "[WARN][%s] invalid ipcID. %s", fn, ipcText(ipcID));
            return scfgRtnNotExist;
        },
        [&](BlkSts& s) {
            *port = s.mPort;
            SCFGLOG(LOG_DEB2, "[DUMP][%s] %s port(%u)", fn, ipcText(ipcID), s.mPort);
        });
}

ScfgRtn scfgGetBlkInstPort(xBlockID bid, xInstID instID, xui16* port) {
    static const xc8* fn = "scfgGetBlkInstPort";
    if (const ScfgRtn rc = scfgCallStart(fn, {scfgPtr(port, "port")}); rc != scfgRtnSucc)
        return rc;
    // The block record alone answers this, so the instance needs no status record for its port to
    // be found.
    BlkInfo b;
    if (!gShmMng.mGetBlkInfo(bid, &b)) {
        SCFGAPPLOG(LOG_MIN, "<%s> get blk(%u) info fail.", fn, bid);
        return scfgRtnFail;
    }
    // Instance numbers run up to and including the configured maximum.
    if (instID > b.mMaxInst) {
        // With a maximum of 4, instance 4 is answered and instance 5 is refused here, before the
        // number is used as an index.
        SCFGAPPLOG(LOG_MIN, "<%s> blk(%u) maxInst(%u) > input inst(%u)", fn, bid, b.mMaxInst,
                   instID);
        return scfgRtnFail;
    }
    *port = b.mPort[instID];
    return scfgCallEnd(fn);
}

ScfgRtn scfgGetBlkInstPort(const xc8* blkName, xInstID instID, xui16* port) {
    static const xc8* fn = "scfgGetBlkInstPort";
    if (const ScfgRtn rc = scfgCallStart(fn, {scfgPtr(port, "port"), scfgPtr(blkName, "blkName")});
        rc != scfgRtnSucc)
        return rc;
    xBlockID bid = 0;
    // scfgGetBlkID also covers an empty name, as this query's own check tests the pointer alone.
    // Whatever code it returns, the caller sees scfgRtnFail.
    if (scfgGetBlkID(blkName, &bid) != scfgRtnSucc) {
        SCFGAPPLOG(LOG_MIN, "<%s> : get block(%s) ID fail.", fn, blkName);
        return scfgRtnFail;
    }
    TRACE_END(fn);
    return scfgGetBlkInstPort(bid, instID, port);
}

ScfgRtn scfgGetBlkInstSts(IpcID ipcID, SCFG_BLK_STS* blkSts) {
    static const xc8* fn = "scfgGetBlkInstSts";
    // The state goes out as the stored number, in any state and without a range check; "?" can
    // show up in the dump line alone.
    return scfgReadOne<BlkSts>(
        fn, {scfgPtr(blkSts, "blkSts")},
        [&](BlkSts* s) { return gShmMng.mGetBlkSts(ipcID, s) == uTrue; },
        [&] {
            SCFGLOG(LOG_WARN, "[WARN][%s] invalid ipcID. %s", fn, ipcText(ipcID));
            return scfgRtnNotExist;
        },
        [&](BlkSts& s) {
            *blkSts = s.mBlkSts;
            SCFGLOG(LOG_DEB2, "[DUMP][%s] %s status(%s)", fn, ipcText(ipcID), stsText(s.mBlkSts));
        });
}

// Both text forms; the unsized one writes at most 4 characters and the
// terminator (the longest state text).
static ScfgRtn blkInstStsStr(IpcID ipcID, xc8* blkStsStr, size_t size, bool sized) {
    // A missing instance gives scfgRtnFail here, while scfgGetBlkInstSts returns scfgRtnNotExist
    // for the same address.
    static const xc8* fn = "scfgGetBlkInstStsStr";
    if (const ScfgRtn rc = scfgCallStart(fn, {scfgPtr(blkStsStr, "blkStsStr")}); rc != scfgRtnSucc)
        return rc;
    BlkSts s;
    if (!gShmMng.mGetBlkSts(ipcID, &s)) {
        SCFGLOG(LOG_WARN, "[WARN][%s] invalid ipcID. %s", fn, ipcText(ipcID));
        return scfgRtnFail;
    }
    // The text is a table entry or "?", so it is never null and strlen can be applied to it.
    const xc8* text = stsText(s.mBlkSts);
    if (!sized)
        scfgCopyText(blkStsStr, 5, text, strlen(text));
    else if (copyName(fn, text, blkStsStr, size, true, "blkSts") != scfgRtnSucc)
        return scfgRtnBadVal;
    SCFGLOG(LOG_DEB2, "[DUMP][%s] %s status(%s)", fn, ipcText(ipcID), blkStsStr);
    return scfgCallEnd(fn);
}

ScfgRtn scfgGetBlkInstStsStr(IpcID ipcID, xc8* blkStsStr) {
    // The 0 is a placeholder; blkInstStsStr does not read the size when `sized` is false.
    return blkInstStsStr(ipcID, blkStsStr, 0, false);
}

ScfgRtn scfgGetBlkInstStsStr(IpcID ipcID, xc8* blkStsStr, size_t size) {
    return blkInstStsStr(ipcID, blkStsStr, size, true);
}

// ============================================================ addresses and log settings

ScfgRtn scfgGetBlkIpcID(xHostID hid, xBlockID bid, xInstID instNum, IpcID* ipcID) {
    static const xc8* fn = "scfgGetBlkIpcID";
    if (const ScfgRtn rc = scfgCallStart(fn, {scfgPtr(ipcID, "ipcID")}); rc != scfgRtnSucc)
        return rc;
    // The address is put together from the arguments, not found by a search. The status record is
    // read to prove that the instance exists, and its contents are not used. Building the id first
    // lets the failure line print it.
    const IpcID id = makeIpcID(hid, bid, instNum);
    BlkSts s;
    if (!gShmMng.mGetBlkSts(id, &s)) {
        SCFGLOG(LOG_WARN, "[WARN][%s]invailed ipcid %s", fn, ipcText(id));
        return scfgRtnNotExist;
    }
    *ipcID = id;
    SCFGLOG(LOG_DEB2, "[DUMP][%s] %s", fn, ipcText(id));
    return scfgRtnSucc;
}

ScfgRtn scfgGetBlkIpcID(xHostID hid, const xc8* bName, xInstID instNum, IpcID* ipcID) {
    static const xc8* fn = "scfgGetBlkIpcID";
    if (const ScfgRtn rc =
            scfgCallStart(fn, {scfgText(bName, "bName"), scfgPtr(ipcID, "ipcID")}, false);
        rc != scfgRtnSucc)
        return rc;
    BlkInfo b;
    if (!gShmMng.mGetBlkInfo(bName, &b)) {
        SCFGLOG(LOG_WARN, "[WARN][%s]invalid block name(%s)", fn, bName);
        return scfgRtnNotExist;
    }
    TRACE_END(fn);
    return scfgGetBlkIpcID(hid, b.mID, instNum, ipcID);
}

// This overload differs from the one above by parameter order, name before host, and also by
// result: an unknown name gives scfgRtnFail here and scfgRtnNotExist there.
ScfgRtn scfgGetBlkIpcID(const xc8* name, xHostID hid, xInstID instNum, IpcID* ipcID) {
    static const xc8* fn = "scfgGetBlkIpcID";
    if (const ScfgRtn rc =
            scfgCallStart(fn, {scfgPtr(name, "name"), scfgPtr(ipcID, "ipcID")}, false);
        rc != scfgRtnSucc)
        return rc;
    BlkInfo b;
    if (!gShmMng.mGetBlkInfo(name, &b)) // refuses an empty name with its own line
        return scfgRtnFail;
    TRACE_END(fn);
    return scfgGetBlkIpcID(hid, b.mID, instNum, ipcID);
}

ScfgRtn scfgGetBlkIpcID(xHostID hid, pid_t pid, IpcID* ipcID) {
    static const xc8* fn = "scfgGetBlkIpcID";
    if (const ScfgRtn rc = scfgCallStart(fn, {scfgPtr(ipcID, "ipcID")}); rc != scfgRtnSucc)
        return rc;
    // Refusing 0 up front means that a record whose mPid is 0 can never be matched by the search
    // below.
    if (pid == 0) {
        SCFGLOG(LOG_WARN, "[WARN][%s]invaield pid(0)", fn);
        return scfgRtnBadVal;
    }
    HostInfo h;
    if (!gShmMng.mGetHostInfo(hid, &h)) {
        SCFGLOG(LOG_WARN, "[WARN][%s] host(%u) not exist", fn, hid);
        return scfgRtnNotExist;
    }
    // The search covers the addresses listed in this host's record, in list order, and the first
    // match wins.
    for (xui32 i = 0; i < h.mIpcIDList.mCnt; ++i) {
        const IpcID id = h.mIpcIDList.mList[i];
        BlkSts s;
        // A listed address without a status record is passed over; it does not end the search.
        if (!gShmMng.mGetBlkSts(id, &s))
            continue;
        // The record must name this host, carry the pid and be in one of the two live states. If a
        // record in another state still holds pid 1200 and a later one is in the normal state with
        // pid 1200, the later one is returned.
        if (s.mIpcID.ipcid_s.mHostID != hid || s.mPid != pid ||
            (s.mBlkSts != BLK_ALVE_STS && s.mBlkSts != BLK_NORM_STS))
            continue;
        *ipcID = id;
        SCFGLOG(LOG_DEB2, "[DUMP][%s]HOST ID: %d, PID: %d, IPCID: 0x%08x", fn, hid, (int)pid,
                id.ipcid_i);
        TRACE_END(fn);
        return scfgRtnSucc;
    }
    SCFGLOG(LOG_WARN, "[WARN][%s]fail to find blk inst info by pid(%d)", fn, (int)pid);
    // A known host without a matching process gives scfgRtnFail; scfgRtnNotExist is kept for an
    // unknown host.
    return scfgRtnFail;
}

ScfgRtn scfgGetMyIpcID(xBlockID bID, xInstID instID, IpcID* ipcID) {
    static const xc8* fn = "scfgGetMyIpcID";
    if (const ScfgRtn rc = scfgCallStart(fn, {scfgPtr(ipcID, "ipcID")}); rc != scfgRtnSucc)
        return rc;
    xHostID my = 0;
    // Any failure to learn the own host id becomes scfgRtnFail, whatever scfgGetMyHostID returned.
    if (scfgGetMyHostID(&my) != scfgRtnSucc)
        return scfgRtnFail;
    TRACE_END(fn);
    return scfgGetBlkIpcID(my, bID, instID, ipcID);
}

ScfgRtn scfgGetMyIpcID(const xc8* bName, xInstID instID, IpcID* ipcID) {
    static const xc8* fn = "scfgGetMyIpcID";
    if (const ScfgRtn rc = scfgCallStart(fn, {scfgText(bName, "bName"), scfgPtr(ipcID, "ipcID")});
        rc != scfgRtnSucc)
        return rc;
    xHostID my = 0;
    if (scfgGetMyHostID(&my) != scfgRtnSucc)
        return scfgRtnFail;
    TRACE_END(fn);
    // The host comes first in this call, which selects the overload that returns scfgRtnNotExist
    // for an unknown block name.
    return scfgGetBlkIpcID(my, bName, instID, ipcID);
}

ScfgRtn scfgGetBlkLogInfo(xHostID hID, const xc8* bName, xInstID instNum, xui32* pLogLevel,
                          xui32* pLogMask, xc8* pLogStr) {
    static const xc8* fn = "scfgGetBlkLogInfo";
    // pLogStr is left out of the check on purpose: it is optional, and null means that the caller
    // does not want the text.
    if (const ScfgRtn rc =
            scfgCallStart(fn, {scfgText(bName, "bName"), scfgPtr(pLogLevel, "pLogLevel"),
                               scfgPtr(pLogMask, "pLogMask")});
        rc != scfgRtnSucc)
        return rc;
    BlkInfo b;
    if (!gShmMng.mGetBlkInfo(bName, &b)) {
        SCFGLOG(LOG_WARN, "[WARN][%s]invalid block name(%s)", fn, bName);
        return scfgRtnNotExist;
    }
    IpcID id;
    // The name is resolved to a block id, the id to an address, and the address to a status
    // record. A failure in this step is passed back with its own code.
    const ScfgRtn rc = scfgGetBlkIpcID(hID, b.mID, instNum, &id);
    if (rc != scfgRtnSucc) {
        SCFGLOG(LOG_WARN, "[WARN][%s]scfgGetBlkIpcID() fail", fn);
        return rc;
    }
    BlkSts s;
    // scfgGetBlkIpcID has just seen this record but hands back the address alone, so the record is
    // read again for its log settings. It may have gone in between, hence the second check.
    if (!gShmMng.mGetBlkSts(id, &s)) {
        SCFGLOG(LOG_WARN, "[WARN][%s]invailed ipcid %s", fn, ipcText(id));
        return scfgRtnNotExist;
    }
    *pLogLevel = s.mLogLevel;
    *pLogMask = s.mLogMask;
    // When given, the buffer must hold SCFG_LOG_STR_LEN bytes. The text is made from the same
    // level and mask that were just returned.
    if (pLogStr != nullptr)
        scfgCopyText(pLogStr, SCFG_LOG_STR_LEN, uLogGet(s.mLogLevel, s.mLogMask), SCFG_LOG_STR_LEN);
    SCFGLOG(LOG_DEB2, "[DUMP][%s]LogLevel:0x%08x, LogMask:0x%08x, Str:%s", fn, s.mLogLevel,
            s.mLogMask, pLogStr != nullptr ? pLogStr : "");
    return scfgCallEnd(fn);
}

// ============================================================ hosts

ScfgRtn scfgGetMyHostID(xHostID* hid) {
    static const xc8* fn = "scfgGetMyHostID";
    if (const ScfgRtn rc = scfgCallStart(fn, {scfgPtr(hid, "hid")}); rc != scfgRtnSucc)
        return rc;
    // The id is read into a local so that *hid keeps its old value when this host is not
    // registered.
    xHostID my = 0;
    if (!gShmMng.mGetMyHostID(&my)) // the manager names the unregistered host
        return scfgRtnFail;
    *hid = my;
    SCFGLOG(LOG_DEB2, "[DUMP][%s] MyHostID(%u)", fn, my);
    return scfgCallEnd(fn);
}

ScfgRtn scfgGetHostID(const xc8* hostname, xHostID* hid) {
    return idByName(kHost, hostname, "hostname", hid, "hid");
}

ScfgRtn scfgGetHostName(xHostID hostid, xc8* name) {
    return nameById(kHost, hostid, name, SCFG_NAME_LEN, false);
}

ScfgRtn scfgGetHostName(xHostID hostid, xc8* name, size_t size) {
    return nameById(kHost, hostid, name, size, true);
}

ScfgRtn scfgGetHostInfo(xHostID hid, ScfgHostInfo* hInfo) {
    static const xc8* fn = "scfgGetHostInfo";
    return scfgReadOne<HostInfo>(
        fn, {scfgPtr(hInfo, "hInfo")},
        [&](HostInfo* h) { return gShmMng.mGetHostInfo(hid, h) == uTrue; },
        [&] {
            SCFGLOG(LOG_CRIT, "[ERR][%s]fail to get host sts (%d)", fn, hid);
            return scfgRtnNotExist;
        },
        [&](HostInfo& h) {
            // The link set list is obtained from the manager by a second call, as the other lists
            // come with the host record. If that call fails, the query still succeeds and reports
            // no link sets.
            LinkSetIDList ls;
            if (!gShmMng.mGetHostLinkSetIDList(hid, &ls))
                ls.mCnt = 0; // cannot fail for a host just read
            hInfo->mID = h.mID;
            // The whole field is copied by the size of the destination, which brings the
            // terminator along.
            memcpy(hInfo->mName, h.mName, sizeof(hInfo->mName));
            hInfo->mSubIDList = h.mSubsysIDList;
            hInfo->mBlkIDList = h.mBlkIDList;
            hInfo->mIpcIDList = h.mIpcIDList;
            hInfo->mLinkSetIDList = ls;
            SCFGLOG(LOG_DEB2, "[DUMP][%s] Host(%s:%u) BlkNum(%u) IpcNum(%u) LinkSetNum(%u)", fn,
                    hInfo->mName, hInfo->mID, hInfo->mBlkIDList.mCnt, hInfo->mIpcIDList.mCnt,
                    hInfo->mLinkSetIDList.mCnt);
        });
}

ScfgRtn scfgGetHostInfo(const xc8* name, ScfgHostInfo* hInfo) {
    static const xc8* fn = "scfgGetHostInfo";
    if (const ScfgRtn rc = scfgCallStart(fn, {scfgText(name, "name"), scfgPtr(hInfo, "hInfo")});
        rc != scfgRtnSucc)
        return rc;
    // The name serves to find the id; the record is then read again by id, so what the caller
    // receives comes from that second read.
    HostInfo h;
    if (!gShmMng.mGetHostInfo(name, &h)) {
        SCFGLOG(LOG_CRIT, "[ERR][%s]fail to get host sts (%s)", fn, name);
        return scfgRtnNotExist;
    }
    SCFGLOG(LOG_DEB2, "[DUMP][%s] myHost(%s) ID(%u)", fn, name, h.mID);
    TRACE_END(fn);
    return scfgGetHostInfo(h.mID, hInfo);
}

ScfgRtn scfgGetMyHostInfo(ScfgHostInfo* hInfo) {
    static const xc8* fn = "scfgGetMyHostInfo";
    if (const ScfgRtn rc = scfgCallStart(fn, {scfgPtr(hInfo, "hInfo")}); rc != scfgRtnSucc)
        return rc;
    xHostID my = 0;
    if (scfgGetMyHostID(&my) != scfgRtnSucc) {
        SCFGLOG(LOG_CRIT, "[ERR][%s]fail to get current host id", fn);
        return scfgRtnFail;
    }
    SCFGLOG(LOG_DEB2, "[DUMP][%s] myHostID(%u)", fn, my);
    TRACE_END(fn);
    return scfgGetHostInfo(my, hInfo);
}

ScfgRtn scfgGetHostIDList(HostIDList* hIDList) {
    static const xc8* fn = "scfgGetHostIDList";
    if (const ScfgRtn rc = scfgCallStart(fn, {scfgPtr(hIDList, "hIDList")}); rc != scfgRtnSucc)
        return rc;
    xui32 bound = 0;
    if (!scanBound(CFGSHM_HOST_INFO, SCFG_MAX_HOST, &bound)) {
        SCFGLOG(LOG_CRIT, "[ERR][%s]fail to get the number of host info", fn);
        return scfgRtnFail;
    }
    hIDList->mCnt = 0;
    // Host ids start at 1, as block ids do. Unreadable slots are logged and skipped, and a full
    // list ends the scan without a warning.
    for (xui32 k = 1; k < bound && hIDList->mCnt < SCFG_MAX_HOST_ID_LIST; ++k) {
        HostInfo h;
        if (!gShmMng.mGetHostInfo((xHostID)k, &h)) {
            SCFGLOG(LOG_WARN, "[WARN][%s]fail to get host info hid(%d) ", fn, (int)k);
            continue;
        }
        SCFGLOG(LOG_DEB2, "[DUMP][%s] %uth hostID(%u)", fn, hIDList->mCnt, h.mID);
        hIDList->mList[hIDList->mCnt++] = h.mID;
    }
    SCFGLOG(LOG_DEB2, "[DUMP][%s] Count[%u]", fn, hIDList->mCnt);
    return scfgCallEnd(fn);
}

// One of the host record's own lists, copied whole (its count already
// clamped by the manager).
template <class L>
static ScfgRtn hostList(const xc8* fn, xHostID hostid, L* idList, L HostInfo::*member,
                        const xc8* dumpFmt) {
    // `member` selects which list of the record is copied. Its type and that of idList share the
    // parameter L, so pairing a list with the wrong kind of output does not compile.
    if (const ScfgRtn rc = scfgCallStart(fn, {scfgPtr(idList, "idList")}); rc != scfgRtnSucc)
        return rc;
    HostInfo h;
    if (!gShmMng.mGetHostInfo(hostid, &h)) {
        SCFGLOG(LOG_WARN, "[WARN][%s] hostID(%u) not exist", fn, hostid);
        return scfgRtnNotExist;
    }
    *idList = h.*member;
    // dumpFmt is a label printed through %s, not a format of its own. When it is null the line
    // shows the count alone.
    if (dumpFmt != nullptr)
        SCFGLOG(LOG_DEB2, "[DUMP][%s] host(%u) %s(%u)", fn, hostid, dumpFmt, idList->mCnt);
    else
        SCFGLOG(LOG_DEB2, "[DUMP][%s] Count(%u)", fn, idList->mCnt);
    return scfgCallEnd(fn);
}

ScfgRtn scfgGetHostBlkIDList(xHostID hostid, BlkIDList* idList) {
    return hostList("scfgGetHostBlkIDList", hostid, idList, &HostInfo::mBlkIDList, "blkNum");
}

ScfgRtn scfgGetHostBlkIpcIDList(xHostID hostid, IpcIDList* idList) {
    return hostList("scfgGetHostBlkIpcIDList", hostid, idList, &HostInfo::mIpcIDList, "IpcNum");
}

ScfgRtn scfgGetHostSubsysIDList(xHostID hID, SubsysIDList* idList) {
    return hostList("scfgGetHostSubsysIDList", hID, idList, &HostInfo::mSubsysIDList, nullptr);
}

ScfgRtn scfgGetSubsysIDList(xHostID hid, SubsysIDList* idList) {
    // With a host argument the answer is that host's own list; the overload without one lists the
    // subsystems of the whole segment.
    return scfgGetHostSubsysIDList(hid, idList);
}

ScfgRtn scfgGetBlkHostIDList(xBlockID blkID, HostIDList* idList) {
    static const xc8* fn = "scfgGetBlkHostIDList";
    TRACE_START(fn);
    if (scfgCheckArgs(fn, {scfgPtr(idList, "idList")}) != scfgRtnSucc)
        return scfgRtnBadArg;
    // The list is cleared before the remaining checks, so a call that fails further down leaves
    // the caller with an empty list, not its former contents.
    zero(idList);
    xui32 blkBound = 0;
    // The raw bound is wanted here, without a cap, because it is used to range-check blkID and not
    // to drive a scan.
    if (!gShmMng.mGetMaxEleID(CFGSHM_BLK_INFO, &blkBound)) {
        SCFGLOG(LOG_CRIT, "[ERR][%s]invailed block id(%d), block elem id(%d)", fn, blkID,
                (int)blkBound);
        return scfgRtnFail;
    }
    // With a bound of 8, ids 1 to 7 pass and 0 and 8 are refused. An id in range that no host
    // lists passes too, and gives success with an empty list.
    if (blkID == 0 || blkID >= blkBound) {
        SCFGLOG(LOG_CRIT, "[ERR][%s]invailed block id(%d), block elem id(%d)", fn, blkID,
                (int)blkBound);
        return scfgRtnBadVal;
    }
    xui32 hostBound = 0;
    if (!scanBound(CFGSHM_HOST_INFO, SCFG_MAX_HOST, &hostBound)) {
        SCFGLOG(LOG_CRIT, "[ERR][%s]fail to get host max elem id", fn);
        return scfgRtnFail;
    }
    SCFGLOG(LOG_DEB2, "[DUMP][%s] BlockID(%u) get hostIDList", fn, blkID);
    xui32 cnt = 0;
    // There is no index from block to hosts, so each host record is read and its block list
    // searched. The count is kept in a local and stored after the scan.
    for (xui32 k = 1; k < hostBound && cnt < SCFG_MAX_HOST_ID_LIST; ++k) {
        HostInfo h;
        if (!gShmMng.mGetHostInfo((xHostID)k, &h)) {
            SCFGLOG(LOG_WARN, "[WARN][%s]fail to get host sts (hid: %d", fn, (int)k);
            continue;
        }
        for (xui32 i = 0; i < h.mBlkIDList.mCnt; ++i) {
            if (h.mBlkIDList.mList[i] != blkID)
                continue;
            SCFGLOG(LOG_DEB2, "[DUMP][%s] %uth HostID(%u)", fn, cnt, h.mID);
            idList->mList[cnt++] = h.mID;
            // Stopping at the first hit lists a host once, even if its own list were to name the
            // block twice.
            break;
        }
    }
    idList->mCnt = cnt;
    return scfgCallEnd(fn);
}

ScfgRtn scfgGetHostBlkName(xHostID hostid, const xc8* bName) {
    static const xc8* fn = "scfgGetHostBlkName";
    TRACE_START(fn);
    if (scfgCheckArgs(fn, {scfgPtr(bName, "bName")}) != scfgRtnSucc)
        return scfgRtnBadArg;
    // Nothing is written out; the return code is the answer. The name becomes a block id, the id a
    // list of hosts, and hostid is looked for in that list. With hosts 1 and 3, hostid 3 gives
    // scfgRtnSucc and hostid 2 gives scfgRtnNotExist.
    xBlockID bid = 0;
    if (scfgGetBlkID(bName, &bid) != scfgRtnSucc) {
        SCFGLOG(LOG_CRIT, "[ERR][%s]fail to get BlkId(%s)", fn, bName);
        return scfgRtnFail;
    }
    HostIDList hosts;
    if (scfgGetBlkHostIDList(bid, &hosts) != scfgRtnSucc) {
        SCFGLOG(LOG_CRIT, "[ERR][%s]fail to get hostList", fn);
        return scfgRtnFail;
    }
    // Host 0 gets scfgRtnFail, not scfgRtnNotExist, so it counts as a bad request and not as a
    // "no".
    if (hostid == 0) {
        SCFGLOG(LOG_DEB2, "[DUMP][%s]BlkName[%s], HostId(%u)", fn, bName, hostid);
        return scfgRtnFail;
    }
    for (xui32 i = 0; i < hosts.mCnt; ++i) {
        if (hosts.mList[i] == hostid) {
            SCFGLOG(LOG_DEB2, "[DUMP][%s]BlkName[%s], HostId(%u)", fn, bName, hostid);
            TRACE_END(fn);
            return scfgRtnSucc;
        }
    }
    SCFGLOG(LOG_DEB2, "[DUMP][%s]Not Exist] BlkName[%s], HostId(%u)", fn, bName, hostid);
    return scfgRtnNotExist;
}

// ============================================================ link sets

ScfgRtn scfgGetHostLinkSetIDList(xHostID hostid, LinkSetIDList* lsIDList) {
    static const xc8* fn = "scfgGetHostLinkSetIDList";
    return scfgReadOne<LinkSetIDList>(
        fn, {scfgPtr(lsIDList, "lsIDList")},
        [&](LinkSetIDList* ls) { return gShmMng.mGetHostLinkSetIDList(hostid, ls) == uTrue; },
        [&] {
            SCFGLOG(LOG_WARN, "[WARN][%s] hostID(%u) not exist", fn, hostid);
            return scfgRtnNotExist;
        },
        [&](LinkSetIDList& ls) {
            *lsIDList = ls;
            SCFGLOG(LOG_DEB2, "[DUMP][%s] host(%u) LinkSetNum(%u)", fn, hostid, ls.mCnt);
        });
}

ScfgRtn scfgGetLinkSet(xLinkSetID linkID, LinkSet* linkSet) {
    static const xc8* fn = "scfgGetLinkSet";
    return scfgReadOne<LinkSet>(
        fn, {scfgPtr(linkSet, "linkSet")},
        [&](LinkSet* ls) { return gShmMng.mGetLinkSet(linkID, ls) == uTrue; },
        [&] {
            SCFGLOG(LOG_WARN, "[WARN][%s] linkID(%u) not exist", fn, linkID);
            return scfgRtnNotExist;
        },
        [&](LinkSet& ls) {
            *linkSet = ls;
            // The dump formats the local copy, so it does not depend on what the caller does with
            // its own.
            SCFGLOG(LOG_DEB2, "[DUMP][%s] linkSet : %s", fn, scfgLinkSet2Str(&ls));
        });
}

ScfgRtn scfgGetLinkSetID(const xc8* linkName, xLinkSetID* linkID) {
    return idByName(kLinkSet, linkName, "linkName", linkID, "linkID");
}

ScfgRtn scfgGetHostLinkSetIpAddr(xHostID hostID, BkIPvMode* ipmode, xc8* ipAddr, xi32 ipAddrLen,
                                 xui32 lcType) {
    static const xc8* fn = "scfgGetHostLinkSetIpAddr";
    // The two pointers are tested by hand, and a null gives scfgRtnFail, not the code of the
    // shared argument check used elsewhere.
    if (ipAddr == nullptr) {
        SCFGAPPLOG(LOG_MIN, "%s >> input parameter is NULL. ipAddr(%p)", fn,
                   static_cast<void*>(ipAddr));
        return scfgRtnFail;
    }
    if (ipmode == nullptr) {
        SCFGAPPLOG(LOG_MIN, "%s >> input parameter is NULL. ipmode(%p)", fn,
                   static_cast<void*>(ipmode));
        return scfgRtnFail;
    }
    SCFGLOG(LOG_DEB3, "%s >> hName(%u) lcType(%d)", fn, hostID, (int)lcType);
    LinkSetIDList ids;
    const ScfgRtn rc = scfgGetHostLinkSetIDList(hostID, &ids);
    if (rc != scfgRtnSucc) {
        SCFGAPPLOG(LOG_MIN, "%s >> scfgGetHostLinkSetIDList(%u) fail", fn, hostID);
        return rc;
    }
    for (xui32 i = 0; i < ids.mCnt; ++i) {
        LinkSet ls;
        // A listed link set that has gone ends the search: the host's list
        // changed under us, and a later match would not be its first.
        if (scfgGetLinkSet(ids.mList[i], &ls) != scfgRtnSucc)
            return scfgRtnNotExist;
        SCFGLOG(LOG_DEB3, "%s >> LinkSet[%s, %d, %s]", fn, ls.mName, (int)ls.mType, ls.mHostIP);
        // All the bits asked for must be set. With lcType 3, a type of 1 is skipped and a type of
        // 7 matches. With lcType 0 the first link set matches.
        if ((ls.mType & lcType) != lcType)
            continue;
        // The caller's stated size must hold the address and its terminator.
        const size_t len = strlen(ls.mHostIP);
        // The length is signed, so zero and negatives are ruled out before the cast; -1 would
        // otherwise turn into a huge size. An address of 8 characters needs a length of at least
        // 9.
        if (ipAddrLen <= 0 || (size_t)ipAddrLen <= len) {
            SCFGLOG(LOG_CRIT, "[ERR][%s]buf size(%d) is less then mHostIP (%d)", fn, ipAddrLen,
                    (int)len);
            // A buffer that is too small ends the search; later link sets with a shorter address
            // are not tried.
            return scfgRtnBadVal;
        }
        // The full stated length is cleared, so ipAddrLen must not exceed the real size of the
        // buffer, even when the address itself is short.
        memset(ipAddr, 0, (size_t)ipAddrLen);
        memcpy(ipAddr, ls.mHostIP, len + 1);
        *ipmode = ls.mIPvMode;
        return scfgRtnSucc;
    }
    // No link set of that type gives scfgRtnFail, which keeps it apart from scfgRtnNotExist for an
    // unknown host or a link set that has gone.
    return scfgRtnFail;
}

ScfgRtn scfgGetHostIpcAddr(xHostID hostID, BkIPvMode* ipmode, xc8* ipcAddr, xi32 ipcAddrLen) {
    return scfgGetHostLinkSetIpAddr(hostID, ipmode, ipcAddr, ipcAddrLen, SCFG_LINKSET_TYPE_IPC);
}

ScfgRtn scfgGetHostMcLocAddr(xHostID hostID, BkIPvMode* ipmode, xc8* mcLocAddr, xi32 mcLocAddrLen) {
    return scfgGetHostLinkSetIpAddr(hostID, ipmode, mcLocAddr, mcLocAddrLen,
                                    SCFG_LINKSET_TYPE_MCLOC);
}

// ============================================================ subsystems

ScfgRtn scfgGetSubsysIDList(SubsysIDList* idList) {
    static const xc8* fn = "scfgGetSubsysIDList";
    if (const ScfgRtn rc = scfgCallStart(fn, {scfgPtr(idList, "idList")}); rc != scfgRtnSucc)
        return rc;
    xui32 bound = 0;
    if (!scanBound(CFGSHM_SUB_INFO, SCFG_MAX_SUBSYS, &bound))
        return scfgRtnFail;
    idList->mCnt = 0;
    // The list limit is left out of the loop condition, unlike in the block and host scans, so
    // that the warning below appears when another subsystem is really found. A list that is
    // exactly full with nothing but unused slots after it ends quietly.
    for (xui32 k = 1; k < bound; ++k) {
        SubsysInfo s;
        // Unused slots are skipped without a log line, whereas the block and host scans warn about
        // them.
        if (!gShmMng.mGetSubsysInfo((xSubID)k, &s))
            continue;
        // The list holds 32 ids while the segment may define more: the
        // caller gets the first 32 and a warning, never an overrun.
        if (idList->mCnt >= SCFG_MAX_SUBSYS_ID_LIST) {
            SCFGLOG(LOG_WARN,
                    "[WARN][%s]more than %d subsystems; subsysID(%u) and later not listed", fn,
                    SCFG_MAX_SUBSYS_ID_LIST, s.mID);
            break;
        }
        SCFGLOG(LOG_DEB2, "[DUMP][%s] %uth subsysID(%u)", fn, idList->mCnt, s.mID);
        idList->mList[idList->mCnt++] = s.mID;
    }
    SCFGLOG(LOG_DEB2, "[DUMP][%s] Count(%u)", fn, idList->mCnt);
    return scfgCallEnd(fn);
}

ScfgRtn scfgGetSubsysID(const xc8* name, xSubID* sid) {
    return idByName(kSubsys, name, "name", sid, "sid");
}

ScfgRtn scfgGetSubsysName(xSubID sid, xc8* name) {
    return nameById(kSubsys, sid, name, SCFG_NAME_LEN, false);
}

ScfgRtn scfgGetSubsysName(xSubID sid, xc8* name, size_t size) {
    return nameById(kSubsys, sid, name, size, true);
}

ScfgRtn scfgGetSubsysBlkIDList(xSubID sid, BlkIDList* idList) {
    static const xc8* fn = "scfgGetSubsysBlkIDList";
    // The block list is a part of the subsystem record, so one read answers the query and the
    // count belongs to the same copy as the ids.
    return scfgReadOne<SubsysInfo>(
        fn, {scfgPtr(idList, "idList")},
        [&](SubsysInfo* s) { return gShmMng.mGetSubsysInfo(sid, s) == uTrue; },
        [&] {
            SCFGLOG(LOG_WARN, "[WARN][%s] subsystem(%u) not exist", fn, sid);
            return scfgRtnNotExist;
        },
        [&](SubsysInfo& s) {
            *idList = s.mBlkIDList;
            SCFGLOG(LOG_DEB2, "[DUMP][%s] Count(%u)", fn, idList->mCnt);
        });
}
