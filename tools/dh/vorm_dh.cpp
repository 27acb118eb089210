// vorm-dh: shows a live data-house segment. It attaches the segment read
// only, as any reader that is not its owner, takes the data size from the
// segment's own head and takes no lock: what it prints is what a lock-free
// reader sees at that moment. Every size and offset is checked against the
// segment before it is followed. Texts are shown up to their terminator
// within their field, escaped as JSON strings are (jsonEscape) in either
// form of the output. The location tables' marks (DhLocState.h) are shown
// as the hub reads them: complete, whole, the load state with a marker row
// owed a delete, how many locations a load in doubt holds set aside (out
// of service), and how long ago the tables were last judged not whole; each
// location table's line says how many of its rows the last pass left under
// the kept row id (keptRows) and how many are set aside now (setAsideRows).
//
// Without -t only the heads are read (the counts come from each table's
// first region head), so a look at a segment of hundreds of megabytes costs
// a few pages; -t binds that one table, which checks the place of every
// entry before it follows one. Options are checked whole: a bad value ends
// it with status 2 and a line saying what the option takes.
//
//   vorm-dh -k key [-t trsp|tcm|uid|uidwc|white|bcm] [-n max] [-j] | -h
#include "BkClock.h"
#include "DhEntity.h"
#include "DhLocState.h"
#include "GenShmHash2.h"
#include "JsonText.h"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <type_traits>
#include <utility>

namespace {

struct Out {
    bool json = false;
    std::string s;
    void raw(const std::string& t) { s += t; }
    void f(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
        char b[1024];
        va_list ap;
        va_start(ap, fmt);
        vsnprintf(b, sizeof(b), fmt, ap);
        va_end(ap);
        s += b;
    }
};

std::string addr(const SldTpAddr& a) {
    return jsonEscape(a.mIPAddr, sizeof(a.mIPAddr)) + ":" + std::to_string(a.mPort);
}

const char* kTblKey[DH_TABLE_NUM] = {"trsp", "tcm", "uid", "uidwc", "white", "bcm"};

void entry(Out& o, xui32 tbl, xui32 idx, const xc8* key, xui32 keySize, void* obj, bool first) {
    const char* sep = o.json ? (first ? "" : ",") : "";
    if (o.json)
        o.f("%s{\"idx\":%u", sep, idx);
    else
        o.f("  [%u]", idx);
    auto str = [&](const char* name, const std::string& v) {
        if (o.json)
            o.f(",\"%s\":\"%s\"", name, v.c_str());
        else
            o.f(" %s=\"%s\"", name, v.c_str());
    };
    auto num = [&](const char* name, unsigned long v) {
        if (o.json)
            o.f(",\"%s\":%lu", name, v);
        else
            o.f(" %s=%lu", name, v);
    };
    switch (tbl) {
    case dhTblTrsp: {
        SldTrspSvr* r = static_cast<SldTrspSvr*>(obj);
        num("prot", r->mProt);
        num("ipver", r->mIPver);
        str("addr", addr(r->mAddr));
        num("class", r->mInfo.mClass);
        num("sigComp", r->mInfo.mSigComp);
        num("allow", r->mAllow);
        break;
    }
    case dhTblTcm: {
        SldTcm* r = static_cast<SldTcm*>(obj);
        num("prot", r->mProt);
        num("ipver", r->mIPver);
        str("src", addr(r->mSrc));
        str("dest", addr(r->mDest));
        num("inst", r->mInst);
        num("class", r->mInfo.mClass);
        num("sigComp", r->mInfo.mSigComp);
        num("manual", r->mManual);
        num("recentlyUsed", r->mRecentlyUsed);
        break;
    }
    case dhTblUid: {
        SldPrcAddr* r = static_cast<SldPrcAddr*>(obj);
        str("key", jsonEscape(key, keySize));
        num("vc", r->mVC);
        num("inst", r->mInst);
        break;
    }
    case dhTblUidWc: {
        SldWcData* r = static_cast<SldWcData*>(obj);
        str("key", jsonEscape(key, keySize));
        num("vc", r->mAddr.mVC);
        num("inst", r->mAddr.mInst);
        str("vdn", jsonEscape(r->mVdn, sizeof(r->mVdn)));
        break;
    }
    case dhTblWhite:
        str("ip", jsonEscape(key, keySize));
        break;
    default: {
        SldBcmCall* r = static_cast<SldBcmCall*>(obj);
        str("callId", jsonEscape(r->mKey.mCallId, sizeof(r->mKey.mCallId)));
        str("fromTag", jsonEscape(r->mKey.mFromTag, sizeof(r->mKey.mFromTag)));
        num("vc", r->mVcId);
        num("inst", r->mInstId);
        num("timeStamp", r->mTimeStamp);
        break;
    }
    }
    o.raw(o.json ? "}" : "\n");
}

// The first region's head of a table whose head fits its region, or null:
// what the counts are read from. Only numbers are read from it, never an
// offset followed, so a head that is consistent in itself is enough; the
// entries are listed only through a view bound to the whole region, which
// checks every entry's place (that reads the whole table).
template <class H>
const GenShmHash2Head* regionHead(const GenTableInfo* th, xsize_t regSize, bool fits) {
    using Obj =
        std::remove_pointer_t<decltype(std::declval<typename H::View&>().mGetGenBasePtrByIdx(0))>;
    if (!fits)
        return nullptr;
    const xsize_t rs = regSize - sizeof(GenTableInfo);
    if (rs < sizeof(GenShmHash2Head))
        return nullptr;
    const GenShmHash2Head* rh = reinterpret_cast<const GenShmHash2Head*>(
        reinterpret_cast<const xc8*>(th) + th->mVClusterInfo[0].mOffset);
    const bool ok = rh->mShmMat.mBuffSize == rs && rh->mMaxBucketNum >= 1 &&
                    (xui64)rh->mMaxEntPerBucket * rh->mMaxBucketNum == rh->mMaxEleNum &&
                    rh->mObjSize == sizeof(Obj);
    return ok ? rh : nullptr;
}

// Rows of a location table set aside while a load is in doubt: the
// reserved word of its region head (DhLocTablesRows.h); 0 without one.
xui32 asideIn(const GenShmHash2Head* rh) {
    return rh != nullptr ? (xui32)__atomic_load_n(&rh->mReserved, __ATOMIC_ACQUIRE) : 0;
}

// The same from a location table's place in the segment; -1 where its head
// cannot be trusted.
template <class H> long asideOf(xc8* data, const DhShmLayout& lay, xui32 i) {
    GenTableInfo* th = reinterpret_cast<GenTableInfo*>(data + lay.mOffset[i]);
    const bool complete = __atomic_load_n(&th->mIsComplete, __ATOMIC_ACQUIRE) == uTrue;
    const bool fits = DhEntity::sTblHeadFits(th, lay.mRegSize[i]) == uTrue;
    const GenShmHash2Head* rh = complete ? regionHead<H>(th, lay.mRegSize[i], fits) : nullptr;
    return rh != nullptr ? (long)asideIn(rh) : -1;
}

// One table: its head and hold count, and its entries when asked.
template <class H>
void table(Out& o, xui32 i, xc8* data, const DhShmLayout& lay, bool firstTbl, int wantTbl,
           long maxEnt, std::string& entries) {
    xc8* at = data + lay.mOffset[i];
    GenTableInfo* th = reinterpret_cast<GenTableInfo*>(at);
    const bool complete = __atomic_load_n(&th->mIsComplete, __ATOMIC_ACQUIRE) == uTrue;
    const bool fits = DhEntity::sTblHeadFits(th, lay.mRegSize[i]) == uTrue;
    const GenShmHash2Head* rh = complete ? regionHead<H>(th, lay.mRegSize[i], fits) : nullptr;
    const xui32 clust = fits ? th->mVClusterInfo[0].mVClusterId : 0;
    // The location tables: rows the last reconciliation pass left under the
    // kept row id, in the region slot's reserved word (DhLocTablesRows.h).
    const bool loc = i == dhTblUid || i == dhTblUidWc;
    const xui32 kept =
        fits && loc ? __atomic_load_n(&th->mVClusterInfo[0].mReserved, __ATOMIC_ACQUIRE) : 0;
    const xui32 held = rh != nullptr ? __atomic_load_n(&rh->mHoldNum, __ATOMIC_ACQUIRE) : 0;
    const xui32 rebuild =
        rh != nullptr ? (xui32)__atomic_load_n(&rh->mNeedRebuild, __ATOMIC_ACQUIRE) : 0;
    const xui32 aside = loc ? asideIn(rh) : 0;
    if (o.json) {
        o.f("%s{\"name\":\"%s\",\"offset\":%lu,\"size\":%lu,\"tblId\":%u,\"complete\":%d,"
            "\"clustId\":%u",
            firstTbl ? "" : ",", DhEntity::sTblName(i), (unsigned long)lay.mOffset[i],
            (unsigned long)lay.mRegSize[i], th->mTblId, complete ? 1 : 0, clust);
        if (loc)
            o.f(",\"keptRows\":%u,\"setAsideRows\":%u", kept, aside);
        if (rh != nullptr)
            o.f(",\"buckets\":%u,\"maxEleNum\":%u,\"keyLen\":%u,\"holdNum\":%u,"
                "\"needRebuild\":%u}",
                rh->mMaxBucketNum, rh->mMaxEleNum, rh->mKeyLen, held, rebuild);
        else
            o.raw(",\"usable\":false}");
    } else {
        o.f("table %-15s offset=%lu size=%lu tblId=0x%X complete=%d clustId=%u",
            DhEntity::sTblName(i), (unsigned long)lay.mOffset[i], (unsigned long)lay.mRegSize[i],
            th->mTblId, complete ? 1 : 0, clust);
        if (loc)
            o.f(" keptRows=%u setAsideRows=%u", kept, aside);
        if (rh != nullptr)
            o.f(" buckets=%u maxEleNum=%u keyLen=%u holdNum=%u needRebuild=%u\n", rh->mMaxBucketNum,
                rh->mMaxEleNum, rh->mKeyLen, held, rebuild);
        else
            o.raw(" (not usable: incomplete or not matching its region)\n");
    }
    if ((int)i != wantTbl)
        return;
    Out e;
    e.json = o.json;
    // Only the table asked for is bound: the view checks every entry's place
    // before it follows one.
    H tbl(at, 0);
    const bool bound = rh != nullptr && tbl.mChgNtfyUser(-1, nullptr, nullptr, 0xffff, nullptr);
    typename H::View* v = bound ? tbl.mShmVC[0] : nullptr;
    if (v == nullptr) {
        if (rh != nullptr && !o.json)
            e.raw("entries not shown: the region's entries do not match its head\n");
        entries = o.json ? "[]" : e.s;
        return;
    }
    if (!e.json)
        e.f("entries of %s:\n", DhEntity::sTblName(i));
    else
        e.raw("[");
    v->mRewind(nullptr, 0);
    void* key = nullptr;
    xui32 keySize = 0;
    decltype(&v->mGetEntry(0)->mObj) obj = nullptr;
    xui32 idx = 0;
    long n = 0;
    while (n < maxEnt && v->mNext(&key, &keySize, &obj, nullptr, &idx) == uTrue) {
        entry(e, i, idx, static_cast<xc8*>(key), keySize, obj, n == 0);
        ++n;
    }
    if (e.json)
        e.raw("]");
    else if (n == 0)
        e.raw(held == 0 || maxEnt == 0 ? "  (none)\n" : "  (none listed)\n");
    else if ((xui32)n < held)
        e.f("  (%ld listed of %u: -n sets how many)\n", n, held);
    entries = e.s;
}

// How long ago the tables were judged not whole, in ms: the segment holds
// the monotonic time, which this host's processes share. -1: no judgement.
long long judgedAgo(const DhLocMarksSeen& m) {
    if (m.mJudgedMs < 0)
        return -1;
    const long long ago = (long long)(bkClockRealMs() - m.mJudgedMs);
    return ago < 0 ? 0 : ago;
}

// aside: the locations set aside in both tables, -1 where not readable.
std::string marksText(const DhLocMarksSeen& m, long aside) {
    char b[256];
    const long long ago = judgedAgo(m);
    std::string judged = "none";
    if (ago >= 0) {
        snprintf(b, sizeof b, "%.1f s ago", ago / 1000.0);
        judged = b;
    }
    const std::string asideText = aside < 0 ? "-" : std::to_string(aside);
    snprintf(b, sizeof b,
             "location tables complete=%d whole=%d load=%s setAside=%s markerOwed=%d "
             "judgedNotWhole=%s\n",
             m.mComplete ? 1 : 0, m.mWhole ? 1 : 0, dhLocFacts(m.mState).mName, asideText.c_str(),
             m.mOwed ? 1 : 0, judged.c_str());
    return b;
}

std::string marksJson(const DhLocMarksSeen& m, long aside) {
    char b[256];
    snprintf(b, sizeof b,
             "\"locMarks\":{\"complete\":%d,\"whole\":%d,\"load\":\"%s\",\"setAside\":%ld,"
             "\"markerOwed\":%d,\"judgedAgoMs\":%lld},",
             m.mComplete ? 1 : 0, m.mWhole ? 1 : 0, dhLocFacts(m.mState).mName, aside,
             m.mOwed ? 1 : 0, judgedAgo(m));
    return b;
}

const char* const kUsage =
    "usage: vorm-dh -k key [-t trsp|tcm|uid|uidwc|white|bcm] [-n max] [-j]\n";

void usage() {
    fputs(kUsage, stderr);
}

// What -h prints: the options, the tables and the words of the output.
void help() {
    fputs(kUsage, stdout);
    fputs("\n"
          "  -k key  the data-house segment's System V key (ZIDIZ_SHMKEY; decimal, 0x hex or 0\n"
          "          octal); the local run's is 0x7101\n"
          "  -t tbl  also list the entries of one table (reads that whole table)\n"
          "  -n max  list at most max entries (default 1000; 0 lists none)\n"
          "  -j      one JSON document instead of text\n"
          "\n"
          "tables: trsp   transports the hub serves (protocol, address, class)\n"
          "        tcm    TCM records: transport connections a spoke holds\n"
          "        uid    user locations: identity key -> DOZOR cluster (vc) and instance\n"
          "        uidwc  wildcard identities: pattern -> DOZOR cluster and instance\n"
          "        white  white list: addresses allowed to open external connections\n"
          "        bcm    BCM calls: call id and from-tag, the process that holds the call\n"
          "\n"
          "each table's line: holdNum entries in use, maxEleNum entries it can hold,\n"
          "buckets its hash buckets, keyLen the longest key, needRebuild 1 while its\n"
          "chains wait for a rebuild, keptRows (location tables) rows the last\n"
          "reconciliation pass kept aside in the database, setAsideRows (location\n"
          "tables) locations a load in doubt holds set aside, out of service,\n"
          "complete 1 once the table is laid out. The location tables' line gives\n"
          "both tables' setAside together. Without -t nothing is read beyond the\n"
          "heads.\n",
          stdout);
}

// A whole number of the base its prefix gives (0x hex, 0 octal, else
// decimal), every character of the text used; false for anything else.
bool wholeNumber(const char* text, long long min, long long max, long long* out) {
    if (text == nullptr || *text == 0 || isspace((unsigned char)*text))
        return false;
    errno = 0;
    char* end = nullptr;
    const long long v = strtoll(text, &end, 0);
    if (errno != 0 || end == text || *end != 0 || v < min || v > max)
        return false;
    *out = v;
    return true;
}

} // namespace

int main(int argc, char** argv) {
    long key = -1;
    int wantTbl = -1;
    long maxEnt = 1000;
    Out o;
    int c;
    opterr = 0;
    while ((c = getopt(argc, argv, ":k:t:n:jh")) != -1) {
        long long v = 0;
        switch (c) {
        case 'k':
            // A key is any 32-bit value but the private one (0).
            if (!wholeNumber(optarg, 1, 0xFFFFFFFFLL, &v)) {
                fprintf(stderr, "vorm-dh: -k takes a segment key such as 0x7101, not \"%s\"\n",
                        optarg);
                return 2;
            }
            key = (long)v;
            break;
        case 't':
            wantTbl = -1;
            for (int i = 0; i < DH_TABLE_NUM; ++i)
                if (strcmp(optarg, kTblKey[i]) == 0)
                    wantTbl = i;
            if (wantTbl < 0) {
                fprintf(stderr,
                        "vorm-dh: -t takes one of trsp, tcm, uid, uidwc, white, bcm, not \"%s\"\n",
                        optarg);
                return 2;
            }
            break;
        case 'n':
            if (!wholeNumber(optarg, 0, 0x7FFFFFFFFFFFLL, &v)) {
                fprintf(stderr, "vorm-dh: -n takes a count of entries (0 or more), not \"%s\"\n",
                        optarg);
                return 2;
            }
            maxEnt = (long)v;
            break;
        case 'j':
            o.json = true;
            break;
        case 'h':
            help();
            return 0;
        case ':':
            fprintf(stderr, "vorm-dh: -%c needs a value\n", optopt);
            usage();
            return 2;
        default:
            fprintf(stderr, "vorm-dh: unknown option -%c\n", optopt);
            usage();
            return 2;
        }
    }
    if (optind < argc) {
        fprintf(stderr, "vorm-dh: unexpected argument \"%s\"\n", argv[optind]);
        usage();
        return 2;
    }
    if (key <= 0) {
        fprintf(stderr, "vorm-dh: -k key is needed\n");
        usage();
        return 2;
    }
    const int id = shmget((key_t)key, 0, 0);
    if (id < 0) {
        fprintf(stderr, "vorm-dh: no segment of key 0x%lx: %s\n", key, strerror(errno));
        return 1;
    }
    struct shmid_ds ds;
    if (shmctl(id, IPC_STAT, &ds) < 0) {
        fprintf(stderr, "vorm-dh: shmctl(0x%lx): %s\n", key, strerror(errno));
        return 1;
    }
    const xsize_t segSize = ds.shm_segsz;
    const xsize_t least = sizeof(UShmHead) + DH_OFF_TABLES;
    if (segSize < least) {
        fprintf(stderr, "vorm-dh: segment of %lu bytes is smaller than a data-house head\n",
                (unsigned long)segSize);
        return 1;
    }
    void* p = shmat(id, nullptr, SHM_RDONLY);
    if (p == (void*)-1) {
        fprintf(stderr, "vorm-dh: shmat(0x%lx): %s\n", key, strerror(errno));
        return 1;
    }
    UShmHead* uh = static_cast<UShmHead*>(p);
    const xsize_t dataSize = __atomic_load_n(&uh->mSize, __ATOMIC_ACQUIRE);
    if (dataSize + sizeof(UShmHead) > segSize || dataSize < DH_OFF_TABLES) {
        fprintf(stderr, "vorm-dh: head size %lu does not fit the segment of %lu bytes\n",
                (unsigned long)dataSize, (unsigned long)segSize);
        return 1;
    }
    xc8* data = static_cast<xc8*>(p) + sizeof(UShmHead);
    DhShmHead* h = reinterpret_cast<DhShmHead*>(data);
    LdParams* ld = reinterpret_cast<LdParams*>(data + DH_OFF_LDPARAMS);
    SldTrafStatus* tr = reinterpret_cast<SldTrafStatus*>(data + DH_OFF_TRAF);
    const xui64 tot = __atomic_load_n(&h->mTotShmSize, __ATOMIC_ACQUIRE);

    // The tables are located from the capacities in the head, and only when
    // those give exactly the segment's data size.
    DhShmLayout lay;
    bool located = false;
    const char* why = "segment not published (mTotShmSize 0)";
    if (tot != 0) {
        why = "capacities in the head do not give the segment's data size";
        located = DhEntity::sCheckSeg(uh, h, segSize, uTrue, &lay) == uTrue ||
                  DhEntity::sCheckSeg(uh, h, segSize, uFalse, &lay) == uTrue;
    }
    long aside = -1;
    if (located && lay.mTblNum > dhTblUidWc) {
        const long uid = asideOf<SldUidHash>(data, lay, dhTblUid);
        const long wc = asideOf<SldUidWcHash>(data, lay, dhTblUidWc);
        aside = uid < 0 || wc < 0 ? -1 : uid + wc;
    }

    const std::string domain = jsonEscape(ld->mDomain, sizeof(ld->mDomain));
    if (o.json) {
        o.f("{\"key\":%ld,\"shmId\":%d,\"segSize\":%lu,\"dataSize\":%lu,\"createTime\":%ld,", key,
            id, (unsigned long)segSize, (unsigned long)dataSize, (long)uh->mCreateTime.tv_sec);
        o.f("\"head\":{\"totShmSize\":%lu,\"maxUidNum\":%u,\"maxUidWcNum\":%u,"
            "\"maxBcmCallNum\":%u,\"useXdi\":%u,\"maxDozOrVc\":%u,\"maxDozOrInst\":%u},",
            (unsigned long)tot, h->mMaxUidNum, h->mMaxUidWcNum, h->mMaxBcmCallNum, h->mUseXdi,
            h->mMaxDozOrVc, h->mMaxDozOrInst);
        o.f("\"params\":{\"domain\":\"%s\",\"tcpMinKeepTime\":%u},", domain.c_str(),
            ld->mTcpMinKeepTime);
        o.f("\"traffic\":{\"regLimit\":%u,\"initReqLimit\":%u,\"duration\":%u,\"congOnset\":%u,"
            "\"congAbatement\":%u,\"onReg\":%u,\"offReg\":%u,\"onInitReq\":%u,"
            "\"offInitReq\":%u,\"regCnt\":%u,\"initReqCnt\":%u,\"chkTime\":%ld,"
            "\"chkRegCnt\":%u,\"chkInitReqCnt\":%u},",
            tr->mThreshold.mREGLimit, tr->mThreshold.mInitREQLimit, tr->mThreshold.mDuration,
            tr->mThreshold.mCongOnset, tr->mThreshold.mCongAbatement, tr->mOnReg, tr->mOffReg,
            tr->mOnInitReq, tr->mOffInitReq, tr->mRegCnt, tr->mInitReqCnt,
            (long)tr->mChkTime.tv_sec, tr->mChkRegCnt, tr->mChkInitReqCnt);
        o.raw(marksJson(dhLocMarksOf(ld, tr), aside));
    } else {
        char when[64] = "";
        time_t sec = uh->mCreateTime.tv_sec;
        struct tm tmv;
        if (localtime_r(&sec, &tmv) != nullptr)
            strftime(when, sizeof(when), "%Y-%m-%d %H:%M:%S", &tmv);
        o.f("segment key=0x%lx shmId=%d segSize=%lu dataSize=%lu created=%s\n", key, id,
            (unsigned long)segSize, (unsigned long)dataSize, when);
        o.f("head mTotShmSize=%lu mMaxUidNum=%u mMaxUidWcNum=%u mMaxBcmCallNum=%u mUseXdi=%u "
            "mMaxDozOrVc=%u mMaxDozOrInst=%u\n",
            (unsigned long)tot, h->mMaxUidNum, h->mMaxUidWcNum, h->mMaxBcmCallNum, h->mUseXdi,
            h->mMaxDozOrVc, h->mMaxDozOrInst);
        o.f("params mDomain=\"%s\" mTcpMinKeepTime=%u\n", domain.c_str(), ld->mTcpMinKeepTime);
        o.f("traffic mREGLimit=%u mInitREQLimit=%u mDuration=%u mCongOnset=%u "
            "mCongAbatement=%u mOnReg=%u mOffReg=%u mOnInitReq=%u mOffInitReq=%u mRegCnt=%u "
            "mInitReqCnt=%u mChkTime=%ld mChkRegCnt=%u mChkInitReqCnt=%u\n",
            tr->mThreshold.mREGLimit, tr->mThreshold.mInitREQLimit, tr->mThreshold.mDuration,
            tr->mThreshold.mCongOnset, tr->mThreshold.mCongAbatement, tr->mOnReg, tr->mOffReg,
            tr->mOnInitReq, tr->mOffInitReq, tr->mRegCnt, tr->mInitReqCnt,
            (long)tr->mChkTime.tv_sec, tr->mChkRegCnt, tr->mChkInitReqCnt);
        o.raw(marksText(dhLocMarksOf(ld, tr), aside));
    }

    std::string entries;
    if (o.json)
        o.raw("\"tables\":[");
    if (located) {
        for (xui32 i = 0; i < lay.mTblNum; ++i) {
            switch (i) {
            case dhTblTrsp:
                table<SldTrspHash>(o, i, data, lay, i == 0, wantTbl, maxEnt, entries);
                break;
            case dhTblTcm:
                table<SldTcmHash>(o, i, data, lay, false, wantTbl, maxEnt, entries);
                break;
            case dhTblUid:
                table<SldUidHash>(o, i, data, lay, false, wantTbl, maxEnt, entries);
                break;
            case dhTblUidWc:
                table<SldUidWcHash>(o, i, data, lay, false, wantTbl, maxEnt, entries);
                break;
            case dhTblWhite:
                table<SldWhiteHash>(o, i, data, lay, false, wantTbl, maxEnt, entries);
                break;
            default:
                table<SldBcmCallHash>(o, i, data, lay, false, wantTbl, maxEnt, entries);
                break;
            }
        }
    } else if (!o.json) {
        o.f("tables not shown: %s\n", why);
    }
    if (o.json) {
        o.raw("]");
        if (!located)
            o.f(",\"error\":\"%s\"", why);
        // The list goes in as it is: a formatted line holds 1 KiB at most.
        if (wantTbl >= 0) {
            o.f(",\"entries\":{\"table\":\"%s\",\"list\":", DhEntity::sTblName(wantTbl));
            o.raw(entries.empty() ? "[]" : entries);
            o.raw("}");
        }
        o.raw("}\n");
    } else {
        o.raw(entries);
    }
    shmdt(p);
    fputs(o.s.c_str(), stdout);
    return wantTbl >= 0 && !located ? 1 : 0;
}
