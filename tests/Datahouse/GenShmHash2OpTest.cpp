// Operations on one region of the two-level shared hash: writers, readers,
// walks, clean, rebuild, notices, refusals and the print texts.
#include "GenShmHash2.h"
#include "GenUtil.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

// The next release of this mutex reports failure (after releasing it, so
// nothing stays locked); every other release is the C library's own.
static pthread_mutex_t* g_failUnlockOf = nullptr;

// Defined in the test program, this takes the place of the C library's function for calls that the
// dynamic linker resolves by name, the library code under test included. It passes each call on
// and changes at most the result.
extern "C" int pthread_mutex_unlock(pthread_mutex_t* m) {
    using Fn = int (*)(pthread_mutex_t*);
    // Initialised with a constant, so no run-time guard is involved in setting it up. RTLD_NEXT
    // asks for the next definition after this one; a plain call by name would come back here and
    // recurse without end.
    static Fn real = nullptr;
    if (real == nullptr)
        real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "pthread_mutex_unlock"));
    const int rc = real(m);
    // One shot: the mark is cleared on the first match, so later releases of the same mutex report
    // their true result. A test can also read the cleared mark as proof that the release was
    // reached. A genuine error code is kept and EPERM is used only where the release succeeded.
    if (g_failUnlockOf != nullptr && m == g_failUnlockOf) {
        g_failUnlockOf = nullptr;
        return rc == 0 ? EPERM : rc;
    }
    return rc;
}

namespace {

std::string err() {
    return errorData.string;
}
void errClear() {
    errorData.string[0] = 0;
}

// Collects the notices the table sends, in order. The optional onCall runs inside the table's own
// call, which lets a test look at the region as a notified process would find it at that moment.
struct Notices {
    std::vector<GenShmChgInfo> seen;
    std::function<void(const GenShmChgInfo&)> onCall;
};
Boolean recordNotice(void* user, void* info) {
    auto* n = static_cast<Notices*>(user);
    GenShmChgInfo copy;
    // The notice is copied out because the pointer is only known to be good during the callback.
    memcpy(&copy, info, sizeof(copy));
    n->seen.push_back(copy);
    if (n->onCall)
        n->onCall(copy);
    return uTrue;
}

// Keys are hashed and compared as raw bytes over their whole length. The memset is therefore part
// of the key: without it, padding and the bytes behind the address text would differ from call to
// call, and the same port would give different keys.
TrspKey mkKey(xui16 port) {
    TrspKey k;
    memset(&k, 0, sizeof(k));
    k.mProt = sldTpProtTCP;
    k.mAddr.mPort = port;
    strcpy(k.mAddr.mIPAddr, "10.0.0.1");
    return k;
}

// The record carries the port of its key, so a test can tell from a record alone which key it was
// stored under. Zeroing it first keeps the bytes printed by the hex dump predictable.
SldTrspSvr mkRec(xui16 port) {
    SldTrspSvr r;
    memset(&r, 0, sizeof(r));
    r.mProt = sldTpProtTCP;
    r.mAddr.mPort = port;
    r.mAllow = uTrue;
    return r;
}

// The two ids differ from each other and from 0, so a notice that mixed them up or left one unset
// would be noticed. Cluster 9 is used below as one the table does not hold.
const xui32 kVc = 3;
const xi32 kTblId = 42;

// The transport table of the data house: 29 buckets, 116 entries.
class GenShmHash2Trsp : public ::testing::Test {
  protected:
    // Builds the table in zeroed, 8-aligned memory, with recordNotice as its notice function and
    // the fixture's notes as the pointer handed to it. v is the view of the one cluster, for tests
    // that need the region itself; it belongs to tbl and goes with it.
    void SetUp() override {
        const xsize_t size = SldTrspHash::mGetRequiredSize(1, 52, 26, 4);
        mem.assign(size / 8 + 1, 0);
        tbl = new SldTrspHash(reinterpret_cast<xc8*>(mem.data()), 0);
        xui32 vc = kVc;
        ASSERT_EQ(tbl->mInit(size, 52, genKeyMethodChoiceUnDetermined, 26, 4, nullptr, nullptr,
                             recordNotice, kTblId, 1, &vc, &notes, uTrue),
                  uTrue);
        v = tbl->mShmVC[0];
    }
    void TearDown() override { delete tbl; }

    // Inserts the key and record of a port. The result points to the record in the region, not to
    // the local one, and is null on refusal. idx, where given, receives the entry index.
    SldTrspSvr* insert(xui16 port, xui32* idx = nullptr) {
        TrspKey k = mkKey(port);
        SldTrspSvr r = mkRec(port);
        return tbl->mInsert(kVc, &k, sizeof(k), &r, nullptr, idx);
    }
    // Places the key and record of port at entry idx.
    GenShmPlace place(xui32 idx, xui16 port, xui32* rIdx = nullptr, bool absent = false) {
        TrspKey k = mkKey(port);
        SldTrspSvr r = mkRec(port);
        return tbl->mPlaceAt(kVc, idx, &k, sizeof(k), &r, absent, rIdx);
    }
    Boolean remove(xui16 port) {
        TrspKey k = mkKey(port);
        return tbl->mDelete(kVc, &k, sizeof(k), nullptr);
    }
    // Looks a port up with error texts switched on, so a failed find changes errorData. The record
    // pointer is null where nothing was found.
    Boolean find(xui16 port, SldTrspSvr** out = nullptr, xui32* idx = nullptr) {
        TrspKey k = mkKey(port);
        SldTrspSvr* r = nullptr;
        Boolean ok = tbl->mLookup(kVc, &k, sizeof(k), &r, nullptr, idx, uTrue);
        if (out != nullptr)
            *out = r;
        return ok;
    }
    // Computes the bucket outside the table, with the key function and the 29 buckets this table
    // settled on. If the fixture's sizes change, the 29 here has to follow.
    xui32 bucketOf(xui16 port) {
        TrspKey k = mkKey(port);
        return genKeyFnDefOver16Byte(&k, sizeof(k), 29);
    }
    // Ports whose keys share one bucket.
    std::vector<xui16> sameBucket(size_t n) {
        // Ports are tried from 1 upwards, and port 1 sets the bucket. The list for a larger n
        // therefore begins with the list for a smaller one: sameBucket(3)[2] is a third port
        // beside the two of sameBucket(2).
        std::vector<xui16> out;
        const xui32 b = bucketOf(1);
        for (xui16 p = 1; out.size() < n; ++p)
            if (bucketOf(p) == b)
                out.push_back(p);
        return out;
    }

    std::vector<xui64> mem;
    SldTrspHash* tbl = nullptr;
    SldTrspHash_2_* v = nullptr;
    Notices notes;
};

} // namespace

// The search for an idle entry starts behind mLastUsedKey, not at 0. After entries 0, 1 and 2 have
// been taken, freeing entry 1 does not bring it back at once: the next insert starts at 3. A
// holder of an old index thus has some time before the index means another key.
TEST_F(GenShmHash2Trsp, InsertTakesEntriesInCircleAndNotifies) {
    for (xui16 p = 0; p < 3; ++p) {
        xui32 idx = 99;
        SldTrspSvr* r = insert(100 + p, &idx);
        ASSERT_NE(r, nullptr) << err();
        EXPECT_EQ(idx, p);
        EXPECT_EQ(r, &v->mGetEntry(p)->mObj);
        EXPECT_EQ(r->mAddr.mPort, 100 + p);
    }
    ASSERT_EQ(notes.seen.size(), 3u);
    for (xui32 i = 0; i < 3; ++i) {
        EXPECT_EQ(notes.seen[i].mTblId, (xui32)kTblId);
        EXPECT_EQ(notes.seen[i].mClustId, kVc);
        EXPECT_EQ(notes.seen[i].mOp, genShmOp_Set);
        EXPECT_EQ(notes.seen[i].mIndex, i);
    }
    EXPECT_EQ(tbl->mGetHoldEleNum(kVc), 3u);
    EXPECT_EQ(v->mHead->mLastUsedKey, 2u);

    // A freed entry is offered again only after every later one.
    ASSERT_EQ(remove(101), uTrue);
    xui32 idx = 0;
    ASSERT_NE(insert(200, &idx), nullptr);
    EXPECT_EQ(idx, 3u);
}

// Two ways to empty a region differ in where the next insert lands. Deleting the last key sets
// mLastUsedKey back to all ones, so the next entry is 0. A clean leaves it as it was: 1 here, so
// the next entry is 2.
TEST_F(GenShmHash2Trsp, EmptyRegionRestartsAtZeroAndCleanKeepsLastUsed) {
    ASSERT_NE(insert(1), nullptr);
    ASSERT_NE(insert(2), nullptr);
    ASSERT_EQ(remove(1), uTrue);
    ASSERT_EQ(remove(2), uTrue);
    EXPECT_EQ(v->mHead->mLastUsedKey, 0xFFFFFFFFu);
    xui32 idx = 9;
    ASSERT_NE(insert(3, &idx), nullptr);
    EXPECT_EQ(idx, 0u);
    ASSERT_NE(insert(4, &idx), nullptr);
    EXPECT_EQ(idx, 1u);

    notes.seen.clear();
    ASSERT_EQ(tbl->mClean(kVc), uTrue);
    // A clean sends a single notice for the whole region, with all ones in place of an entry
    // index, however many entries it emptied.
    ASSERT_EQ(notes.seen.size(), 1u);
    EXPECT_EQ(notes.seen[0].mOp, genShmOp_Clean);
    EXPECT_EQ(notes.seen[0].mIndex, 0xFFFFFFFFu);
    EXPECT_EQ(tbl->mGetHoldEleNum(kVc), 0u);
    EXPECT_EQ(v->mHead->mLastUsedKey, 1u);
    EXPECT_EQ(find(3), uFalse);
    ASSERT_NE(insert(5, &idx), nullptr);
    EXPECT_EQ(idx, 2u);
}

TEST_F(GenShmHash2Trsp, ChainHoldsNewestFirst) {
    std::vector<xui16> p = sameBucket(3);
    for (xui16 port : p)
        ASSERT_NE(insert(port), nullptr);
    // A rewind with a key starts at the head of that key's bucket, not at the key itself, so the
    // walk is the same from each of the three. New entries are linked in at the head, which puts
    // the one inserted last in front.
    for (xui16 start : p) {
        TrspKey k = mkKey(start);
        ASSERT_EQ(tbl->mRewind(kVc, &k, sizeof(k)), uTrue);
        std::vector<xui16> walked;
        xc8* key;
        xui32 ks;
        SldTrspSvr* r;
        while (tbl->mNext(kVc, &key, &ks, &r, nullptr, nullptr))
            walked.push_back(r->mAddr.mPort);
        EXPECT_EQ(walked, (std::vector<xui16>{p[2], p[1], p[0]}));
    }
    // Deleting the middle of a chain keeps the rest reachable.
    ASSERT_EQ(remove(p[1]), uTrue);
    EXPECT_EQ(find(p[0]), uTrue);
    EXPECT_EQ(find(p[2]), uTrue);
    EXPECT_EQ(find(p[1]), uFalse);
}

// The region promises that the entry just handed out may be deleted during a walk. A delete sets
// the entry's link to -1, so the walk must know its next entry before the caller gets this one.
// With 60 keys in 29 buckets some chain is certain to hold several entries, which is where a lost
// link would show.
TEST_F(GenShmHash2Trsp, WalkThatDeletesEachEntryEmptiesTheRegion) {
    for (xui16 port = 1; port <= 60; ++port)
        ASSERT_NE(insert(port), nullptr);
    tbl->mRewind(kVc, nullptr, 0);
    // Indexed by port, so slot 0 stays unused. Each port has to be met exactly once: 0 would be a
    // skipped entry, 2 a repeated one.
    std::vector<int> seen(61, 0);
    xui32 lastBucket = 0;
    xc8* key;
    xui32 ks;
    SldTrspSvr* r;
    while (tbl->mNext(kVc, &key, &ks, &r, nullptr, nullptr)) {
        EXPECT_EQ(ks, 52u);
        const xui16 port = r->mAddr.mPort;
        const xui32 b = bucketOf(port);
        EXPECT_GE(b, lastBucket); // buckets in increasing order
        lastBucket = b;
        ++seen[port];
        ASSERT_EQ(tbl->mDelete(kVc, key, ks, nullptr), uTrue) << err();
    }
    for (xui16 port = 1; port <= 60; ++port)
        EXPECT_EQ(seen[port], 1) << port;
    EXPECT_EQ(tbl->mGetHoldEleNum(kVc), 0u);
    EXPECT_EQ(r, nullptr);

    // On an empty region the walk ends at once with a null record.
    SldTrspSvr sentinel;
    // Starts from a pointer that is not null, so the null seen afterwards must have been written
    // by mNext.
    r = &sentinel;
    tbl->mRewind(kVc, nullptr, 0);
    EXPECT_EQ(tbl->mNext(kVc, &key, &ks, &r, nullptr, nullptr), uFalse);
    EXPECT_EQ(r, nullptr);
}

// Capacity belongs to the region as a whole: 29 * 4 = 116 entries are shared, and a chain may grow
// longer than 4. A refused insert leaves the count alone and sends no notice.
TEST_F(GenShmHash2Trsp, FullRegionAndTheLastIdleEntry) {
    for (xui16 port = 1; port <= 116; ++port)
        ASSERT_NE(insert(port), nullptr) << port;
    notes.seen.clear();
    errClear();
    EXPECT_EQ(insert(500), nullptr);
    EXPECT_EQ(err(), "No emptry room (116)/(116)");
    EXPECT_TRUE(notes.seen.empty());
    EXPECT_EQ(tbl->mGetHoldEleNum(kVc), 116u);

    // The only idle entry is the one taken last: it must still be found.
    EXPECT_EQ(v->mHead->mLastUsedKey, 115u);
    // Port 116 sits in entry 115, and 115 is also the last one taken. The search begins at 0 and
    // has to come round to its own starting point; stopping one step earlier would report a full
    // region although one entry is idle.
    ASSERT_EQ(remove(116), uTrue);
    xui32 idx = 0;
    ASSERT_NE(insert(500, &idx), nullptr) << err();
    EXPECT_EQ(idx, 115u);
    // And one in the middle after a full circle.
    ASSERT_EQ(remove(40), uTrue);
    // The region is full again and 115 was taken last, so the search runs from 0 up to entry 39,
    // where port 40 had been.
    ASSERT_NE(insert(501, &idx), nullptr) << err();
    EXPECT_EQ(idx, 39u);
}

// An insert of keys known to be absent takes the same entries in the same
// order as the ordinary insert, with the same notices and chains, and a
// full region refuses it alike.
TEST_F(GenShmHash2Trsp, InsertOfAbsentKeysLinksAsTheInsertDoes) {
    // The three ports that share a bucket go in first and get entries 0 to 2. The rest fill the
    // region to its last entry, leaving out ports already on the list, because mInsertAbsent
    // relies on its caller for the key being new.
    std::vector<xui16> same = sameBucket(3);
    std::vector<xui16> ports = same;
    for (xui16 p = 1; ports.size() < 116; ++p)
        if (std::find(ports.begin(), ports.end(), p) == ports.end())
            ports.push_back(p);
    for (size_t i = 0; i < ports.size(); ++i) {
        TrspKey k = mkKey(ports[i]);
        SldTrspSvr r = mkRec(ports[i]);
        xui32 idx = 999;
        ASSERT_NE(tbl->mInsertAbsent(kVc, &k, sizeof(k), &r, nullptr, &idx), nullptr) << err();
        EXPECT_EQ(idx, (xui32)i);
    }
    ASSERT_EQ(notes.seen.size(), ports.size());
    for (size_t i = 0; i < ports.size(); ++i) {
        EXPECT_EQ(notes.seen[i].mOp, genShmOp_Set);
        EXPECT_EQ(notes.seen[i].mIndex, (xui32)i);
        xui32 idx = 999;
        SldTrspSvr* r = nullptr;
        ASSERT_EQ(find(ports[i], &r, &idx), uTrue) << ports[i];
        EXPECT_EQ(idx, (xui32)i);
        EXPECT_EQ(r->mAddr.mPort, ports[i]);
    }
    EXPECT_EQ(tbl->mGetHoldEleNum(kVc), 116u);
    // Each chain, newest first.
    TrspKey k0 = mkKey(same[0]);
    ASSERT_EQ(tbl->mRewind(kVc, &k0, sizeof(k0)), uTrue);
    std::vector<xui16> walked;
    xc8* key;
    xui32 ks;
    SldTrspSvr* r;
    while (tbl->mNext(kVc, &key, &ks, &r, nullptr, nullptr))
        walked.push_back(r->mAddr.mPort);
    // Other ports among the 116 may fall into the same bucket, so the expected chain is worked out
    // from all of them, in reverse order of insertion.
    std::vector<xui16> chain;
    for (auto it = ports.rbegin(); it != ports.rend(); ++it)
        if (bucketOf(*it) == bucketOf(same[0]))
            chain.push_back(*it);
    EXPECT_EQ(walked, chain);

    TrspKey k = mkKey(500);
    SldTrspSvr rec = mkRec(500);
    errClear();
    EXPECT_EQ(tbl->mInsertAbsent(kVc, &k, sizeof(k), &rec, nullptr, nullptr), nullptr);
    EXPECT_EQ(err(), "No emptry room (116)/(116)");
    // Trusting the caller about the key does not switch off the other checks: a cluster the table
    // does not hold and a key of 53 bytes are still refused.
    EXPECT_EQ(tbl->mInsertAbsent(9, &k, sizeof(k), &rec, nullptr, nullptr), nullptr);
    EXPECT_EQ(tbl->mInsertAbsent(kVc, &k, 53, &rec, nullptr, nullptr), nullptr);
}

// Keys placed at entries their caller chose, out of order, some sharing a
// chain: each is found at its entry by look-up, by index and in its chain,
// and each placement sends its own notice.
TEST_F(GenShmHash2Trsp, PlacedKeysAreFoundAtTheirEntries) {
    const std::vector<xui16> same = sameBucket(3);
    struct Placed {
        xui32 idx;
        xui16 port;
    };
    // The order mixes high and low entries and includes both ends, 0 and 115. The three ports of
    // one bucket go to 87, 115 and 41, so their chain cannot come out right merely by following
    // entry order.
    const std::vector<Placed> placed = {{87, same[0]}, {3, 500},      {115, same[1]}, {0, 501},
                                        {42, 502},     {41, same[2]}, {64, 503}};
    for (const Placed& p : placed) {
        xui32 idx = 999;
        ASSERT_EQ(place(p.idx, p.port, &idx), genShmPlace_Done) << p.idx << " " << err();
        EXPECT_EQ(idx, p.idx);
        // A placement also moves the point from which the next insert searches, even when it moves
        // backwards, as from 87 to 3.
        EXPECT_EQ(v->mHead->mLastUsedKey, p.idx);
    }
    EXPECT_EQ(tbl->mGetHoldEleNum(kVc), (xui32)placed.size());
    ASSERT_EQ(notes.seen.size(), placed.size());
    for (size_t i = 0; i < placed.size(); ++i) {
        SCOPED_TRACE(placed[i].port);
        EXPECT_EQ(notes.seen[i].mOp, genShmOp_Set);
        EXPECT_EQ(notes.seen[i].mIndex, placed[i].idx);
        EXPECT_EQ(notes.seen[i].mTblId, (xui32)kTblId);
        EXPECT_EQ(notes.seen[i].mClustId, kVc);

        SldTrspSvr* r = nullptr;
        xui32 idx = 999;
        ASSERT_EQ(find(placed[i].port, &r, &idx), uTrue);
        EXPECT_EQ(idx, placed[i].idx);
        EXPECT_EQ(r, &v->mGetEntry(placed[i].idx)->mObj);
        EXPECT_EQ(r->mAddr.mPort, placed[i].port);
        EXPECT_EQ(tbl->mGetGenBasePtrByIdx(kVc, placed[i].idx), r);
        void* key = nullptr;
        xui32 ks = 0;
        ASSERT_EQ(tbl->mGetKeyByIdx(kVc, placed[i].idx, &key, &ks), uTrue);
        TrspKey k = mkKey(placed[i].port);
        ASSERT_EQ(ks, 52u);
        EXPECT_EQ(memcmp(key, &k, 52), 0);
    }
    // No other entry was taken.
    for (xui32 i = 0; i < 116; ++i) {
        // Looks at each of the 116 entries, so that a placement that took a second entry by
        // mistake would be caught.
        const bool chosen =
            std::any_of(placed.begin(), placed.end(), [i](const Placed& p) { return p.idx == i; });
        EXPECT_EQ(v->mGetEntry(i)->mIsUsed == uTrue, chosen) << i;
    }
    // The shared chain, newest first, and a delete in its middle.
    TrspKey k0 = mkKey(same[0]);
    ASSERT_EQ(tbl->mRewind(kVc, &k0, sizeof(k0)), uTrue);
    std::vector<xui32> walked;
    xc8* key;
    xui32 ks, idx;
    SldTrspSvr* r;
    while (tbl->mNext(kVc, &key, &ks, &r, nullptr, &idx))
        walked.push_back(idx);
    // Another of the placed ports might share the bucket, so the expected chain is computed and
    // only a length of at least 3 is asked for. Among its indexes, 41 comes before 115 and 115
    // before 87.
    std::vector<xui32> chain;
    for (auto it = placed.rbegin(); it != placed.rend(); ++it)
        if (bucketOf(it->port) == bucketOf(same[0]))
            chain.push_back(it->idx);
    ASSERT_GE(chain.size(), 3u);
    EXPECT_EQ(walked, chain);
    ASSERT_EQ(remove(same[1]), uTrue);
    EXPECT_EQ(find(same[0]), uTrue);
    EXPECT_EQ(find(same[2]), uTrue);
    EXPECT_EQ(find(same[1]), uFalse);
    // Its entry can be placed at again.
    ASSERT_EQ(place(115, 504), genShmPlace_Done) << err();
    EXPECT_EQ(find(504, nullptr, &idx), uTrue);
    EXPECT_EQ(idx, 115u);
}

// Placements that change nothing: the entry in use, the key present, and the
// refusals, each with its text; neither the region nor the notices move.
TEST_F(GenShmHash2Trsp, PlacementsThatChangeNothing) {
    // Sets the scene for the whole table of cases: key 10 in entry 20, key 11 in entry 21, nothing
    // else in use. Each case checks afterwards that this still holds.
    ASSERT_EQ(place(20, 10), genShmPlace_Done);
    ASSERT_NE(insert(11), nullptr); // takes 21, after the last entry taken
    ASSERT_EQ(find(11, nullptr, nullptr), uTrue);
    TrspKey k10 = mkKey(10);
    const std::string present = std::string("Already data exist key len(52)(") +
                                genUtilGetHexDump(reinterpret_cast<xuc8*>(&k10), 52, uTrue) + ")";
    // Stands for an index the call did not write. It lies outside the region, so it cannot be
    // mistaken for a real entry.
    const xui32 kUnset = 999;
    struct Case {
        const char* name;
        xui32 idx;
        xui16 port;
        xui32 keySize;
        bool nullKey, nullBase, absent;
        GenShmPlace out;
        xui32 rIdx;
        std::string text;
    };
    // The order of the checks shows in these rows. An entry in use by another key gives Taken,
    // even where the key itself is present elsewhere: index 21 with key 10. Present is told only
    // when the named entry is idle or holds that very key, and it alone hands out an index, the
    // one where the key lives. A caller that says the key is absent is still corrected when the
    // named entry itself holds it.
    const Case cases[] = {
        {"entry used by another key", 20, 12, 52, false, false, false, genShmPlace_Taken, kUnset,
         "entry(20) is in use by another key"},
        {"entry used, key absent", 21, 12, 52, false, false, true, genShmPlace_Taken, kUnset,
         "entry(21) is in use by another key"},
        {"entry used, key elsewhere", 21, 10, 52, false, false, false, genShmPlace_Taken, kUnset,
         "entry(21) is in use by another key"},
        {"key at another entry", 50, 10, 52, false, false, false, genShmPlace_Present, 20, present},
        {"key at this entry", 20, 10, 52, false, false, false, genShmPlace_Present, 20, present},
        {"key at this entry, said absent", 20, 10, 52, false, false, true, genShmPlace_Present, 20,
         present},
        {"index past the region", 116, 12, 52, false, false, false, genShmPlace_Refused, kUnset,
         "invalid resource index(116) > max(116)"},
        {"index all ones", 0xFFFFFFFFu, 12, 52, false, false, false, genShmPlace_Refused, kUnset,
         "invalid resource index(4294967295) > max(116)"},
        {"key too long", 50, 12, 53, false, false, false, genShmPlace_Refused, kUnset,
         "too long key len(53)/(52)"},
        {"null key", 50, 12, 52, true, false, false, genShmPlace_Refused, kUnset,
         "Invalid NULL key"},
        {"null record", 50, 12, 52, false, true, false, genShmPlace_Refused, kUnset,
         "Invalid NULL base ptr"},
    };
    notes.seen.clear();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TrspKey k = mkKey(c.port);
        SldTrspSvr rec = mkRec(c.port);
        xui32 idx = kUnset;
        errClear();
        EXPECT_EQ(tbl->mPlaceAt(kVc, c.idx, c.nullKey ? nullptr : &k, c.keySize,
                                c.nullBase ? nullptr : &rec, c.absent, &idx),
                  c.out);
        EXPECT_EQ(idx, c.rIdx);
        EXPECT_EQ(err(), c.text);
        EXPECT_EQ(tbl->mGetHoldEleNum(kVc), 2u);
        EXPECT_EQ(v->mHead->mLastUsedKey, 21u);
        EXPECT_EQ(v->mGetEntry(50)->mIsUsed, uFalse);
        SldTrspSvr* r = nullptr;
        ASSERT_EQ(find(10, &r), uTrue);
        EXPECT_EQ(r, &v->mGetEntry(20)->mObj);
        ASSERT_EQ(find(11, &r), uTrue);
        EXPECT_EQ(r, &v->mGetEntry(21)->mObj);
        EXPECT_EQ(find(12), uFalse);
    }
    EXPECT_TRUE(notes.seen.empty());

    // No lock set up: refused with the lock's text, nothing changed.
    v->mHead->mMutex.mIsValid = uFalse;
    errClear();
    EXPECT_EQ(place(50, 12), genShmPlace_Refused);
    v->mHead->mMutex.mIsValid = uTrue;
    EXPECT_EQ(err(), "mHead->mSem.mLock(" + std::to_string(v->mHead->mSem.mId) +
                         ") Fail. err(Invalid argument)");
    EXPECT_EQ(v->mGetEntry(50)->mIsUsed, uFalse);
    EXPECT_EQ(tbl->mGetHoldEleNum(kVc), 2u);
    EXPECT_TRUE(notes.seen.empty());

    // A chain with a link out of the region: the search refuses; a key said
    // absent is placed without searching its chain.
    const std::vector<xui16> same = sameBucket(3);
    // Entry 31 becomes the head of the chain with 30 behind it; then its link is bent to 5000, far
    // past the 116 entries.
    ASSERT_EQ(place(30, same[0]), genShmPlace_Done);
    ASSERT_EQ(place(31, same[1]), genShmPlace_Done);
    v->mGetEntry(31)->mNextID = 5000;
    errClear();
    EXPECT_EQ(place(32, same[2]), genShmPlace_Refused);
    EXPECT_EQ(err(), "invalid resource index(5000) > max(116)");
    EXPECT_EQ(v->mGetEntry(32)->mIsUsed, uFalse);
    xui32 idx = kUnset;
    EXPECT_EQ(place(32, same[2], &idx, true), genShmPlace_Done) << err();
    EXPECT_EQ(idx, 32u);
    // The new entry became the head of the chain and points to the old head, 31. The broken link
    // behind it was neither followed nor repaired.
    EXPECT_EQ(v->mGetBucket(bucketOf(same[2]))->mNextID, 32u);
    EXPECT_EQ(v->mGetEntry(32)->mNextID, 31);
}

// A region filled wholly by placements, in an order of its own: full to the
// inserts and to further placements; a freed entry is the one taken next.
TEST_F(GenShmHash2Trsp, RegionFilledByPlacementsIsFull) {
    std::vector<xui32> order(116);
    for (xui32 i = 0; i < 116; ++i)
        order[i] = i;
    // A fixed seed gives the same order on each run with the same library. Every port is 1000 plus
    // its entry index, so port 1057 is known to sit in entry 57.
    std::mt19937 rng(116);
    std::shuffle(order.begin(), order.end(), rng);
    for (xui32 i = 0; i < 116; ++i)
        ASSERT_EQ(place(order[i], (xui16)(1000 + order[i])), genShmPlace_Done) << err();
    EXPECT_EQ(tbl->mGetHoldEleNum(kVc), 116u);
    ASSERT_EQ(notes.seen.size(), 116u);
    for (xui32 i = 0; i < 116; ++i)
        EXPECT_EQ(notes.seen[i].mIndex, order[i]);
    notes.seen.clear();

    const std::string full = "No emptry room (116)/(116)";
    errClear();
    EXPECT_EQ(insert(500), nullptr);
    EXPECT_EQ(err(), full);
    TrspKey k = mkKey(500);
    SldTrspSvr rec = mkRec(500);
    errClear();
    EXPECT_EQ(tbl->mInsertAbsent(kVc, &k, sizeof(k), &rec, nullptr, nullptr), nullptr);
    EXPECT_EQ(err(), full);
    // A full region has no idle entry: the one a placement names is taken.
    errClear();
    // Taken, not the text about a full region: a placement looks at the entry it was given and
    // does not search for room.
    EXPECT_EQ(place(7, 500), genShmPlace_Taken);
    EXPECT_EQ(err(), "entry(7) is in use by another key");
    EXPECT_TRUE(notes.seen.empty());
    EXPECT_EQ(tbl->mGetHoldEleNum(kVc), 116u);

    ASSERT_EQ(remove(1057), uTrue);
    xui32 idx = 0;
    // There is one idle entry left in the circle, so the insert has to end at 57 wherever the last
    // placement had left the starting point.
    ASSERT_NE(insert(500, &idx), nullptr) << err();
    EXPECT_EQ(idx, 57u);
}

// Inserts after placements, without the index of idle entries: each takes
// the first idle entry after the last one taken, around the circle, and
// steps over the placed ones.
TEST_F(GenShmHash2Trsp, InsertAfterPlacementsTakesTheNextIdleEntry) {
    // The last placement counts, not the highest: after 7, 5 and 6 the search starts at 7, finds
    // it in use and takes 8.
    ASSERT_EQ(place(7, 1), genShmPlace_Done);
    ASSERT_EQ(place(5, 2), genShmPlace_Done);
    ASSERT_EQ(place(6, 3), genShmPlace_Done);
    xui32 idx = 0;
    ASSERT_NE(insert(10, &idx), nullptr);
    EXPECT_EQ(idx, 8u); // after 6, stepping over 7
    // Now 113 is the last entry taken. 114 is in use, so the next insert takes 115; the one after
    // wraps to 0, finds it in use and takes 1.
    ASSERT_EQ(place(114, 4), genShmPlace_Done);
    ASSERT_EQ(place(0, 5), genShmPlace_Done);
    ASSERT_EQ(place(113, 6), genShmPlace_Done);
    ASSERT_NE(insert(11, &idx), nullptr);
    EXPECT_EQ(idx, 115u);
    ASSERT_NE(insert(12, &idx), nullptr);
    EXPECT_EQ(idx, 1u); // around the circle, stepping over 0
    ASSERT_NE(insert(13, &idx), nullptr);
    EXPECT_EQ(idx, 2u);
}

TEST_F(GenShmHash2Trsp, PresentKeyIsRefusedAndKeptUnchanged) {
    ASSERT_NE(insert(7), nullptr);
    notes.seen.clear();
    TrspKey k = mkKey(7);
    // The refused insert brings a record with another port, so an overwrite of the stored record
    // would show as 9 instead of 7.
    SldTrspSvr other = mkRec(9);
    errClear();
    EXPECT_EQ(tbl->mInsert(kVc, &k, sizeof(k), &other, nullptr, nullptr), nullptr);
    EXPECT_EQ(err(), std::string("Already data exist key len(52)(") +
                         genUtilGetHexDump(reinterpret_cast<xuc8*>(&k), 52, uTrue) + ")");
    SldTrspSvr* r;
    ASSERT_EQ(find(7, &r), uTrue);
    EXPECT_EQ(r->mAddr.mPort, 7);
    EXPECT_TRUE(notes.seen.empty());
    // Reserving an entry follows the same rule as a full insert: a key that is present is refused.
    EXPECT_EQ(tbl->mPreInsert(kVc, &k, sizeof(k), &r, nullptr, nullptr), nullptr);
}

// Over-long keys are refused before any lock: hold the lock and call each.
TEST(GenShmHash2Op, KeyLengthsAtAndPastTheLimit) {
    const xsize_t size = SldUidHash::mGetRequiredSize(1, 128, 10, 4);
    std::vector<xui64> mem(size / 8 + 1, 0);
    SldUidHash tbl(reinterpret_cast<xc8*>(mem.data()), 0);
    xui32 vc = 1;
    ASSERT_EQ(tbl.mInit(size, 128, genKeyMethodChoiceUnDetermined, 10, 4, nullptr, nullptr, nullptr,
                        5, 1, &vc, nullptr, uTrue),
              uTrue);
    // Two bytes longer than the limit, so the calls with length 129 name bytes that really exist.
    // All bytes are the same, which leaves the length as the only difference between the keys
    // tried here.
    xc8 key[130];
    memset(key, 'k', sizeof(key));
    SldPrcAddr loc = {1, 1}, *out;
    ASSERT_NE(tbl.mInsert(1, key, 128, &loc, nullptr, nullptr), nullptr) << err();
    ASSERT_EQ(tbl.mLookup(1, key, 128, &out, nullptr, nullptr, uTrue), uTrue);

    // Holding the lock is the test's tool: a call that tried to lock before checking the length
    // could not go through as expected here. Nothing between this line and the unlock may need the
    // lock.
    ASSERT_EQ(tbl.mMutexLock(1), uTrue);
    const std::string tooLong = "too long key len(129)/(128)";
    errClear();
    EXPECT_EQ(tbl.mInsert(1, key, 129, &loc, nullptr, nullptr), nullptr);
    EXPECT_EQ(err(), tooLong);
    errClear();
    EXPECT_EQ(tbl.mPreInsert(1, key, 129, &out, nullptr, nullptr), nullptr);
    EXPECT_EQ(err(), tooLong);
    errClear();
    EXPECT_EQ(tbl.mUpdate(1, key, 129, &loc, nullptr, nullptr), uFalse);
    EXPECT_EQ(err(), tooLong);
    errClear();
    EXPECT_EQ(tbl.mDelete(1, key, 129, nullptr), uFalse);
    EXPECT_EQ(err(), tooLong);
    errClear();
    // The last argument switches off the text for a key that is not found. A key that is too long
    // is reported all the same.
    EXPECT_EQ(tbl.mLookup(1, key, 129, &out, nullptr, nullptr, uFalse), uFalse);
    EXPECT_EQ(err(), tooLong);
    errClear();
    EXPECT_EQ(tbl.mSync(1, key, 129), uFalse);
    EXPECT_EQ(err(), tooLong);
    errClear();
    EXPECT_EQ(tbl.mPlaceAt(1, 5, key, 129, &loc, false, nullptr), genShmPlace_Refused);
    EXPECT_EQ(err(), tooLong);
    ASSERT_EQ(tbl.mMutexUnlock(1), uTrue);

    // Equal bytes of another length are another key.
    EXPECT_EQ(tbl.mLookup(1, key, 127, &out, nullptr, nullptr, uFalse), uFalse);
    SldPrcAddr loc2 = {1, 2};
    ASSERT_NE(tbl.mInsert(1, key, 127, &loc2, nullptr, nullptr), nullptr);
    ASSERT_EQ(tbl.mLookup(1, key, 127, &out, nullptr, nullptr, uTrue), uTrue);
    EXPECT_EQ(out->mInst, 2);
    ASSERT_EQ(tbl.mLookup(1, key, 128, &out, nullptr, nullptr, uTrue), uTrue);
    EXPECT_EQ(out->mInst, 1);
    // The empty key is a key too.
    ASSERT_NE(tbl.mInsert(1, key, 0, &loc2, nullptr, nullptr), nullptr);
    EXPECT_EQ(tbl.mLookup(1, key, 0, &out, nullptr, nullptr, uTrue), uTrue);
    EXPECT_EQ(tbl.mDelete(1, key, 0, nullptr), uTrue);
    EXPECT_EQ(tbl.mLookup(1, key, 0, &out, nullptr, nullptr, uFalse), uFalse);
}

TEST_F(GenShmHash2Trsp, UpdateDeleteLookupAndSync) {
    ASSERT_NE(insert(5), nullptr);
    notes.seen.clear();
    TrspKey k = mkKey(5), missing = mkKey(6);
    SldTrspSvr nr = mkRec(5);
    nr.mAllow = uFalse;
    xui32 idx = 9, uidx = 9;
    // The update overwrites the record in place and hands out the entry's user index and its row
    // index. Both start at 9 here, so the zeros seen afterwards were written by the call.
    ASSERT_EQ(tbl->mUpdate(kVc, &k, sizeof(k), &nr, &uidx, &idx), uTrue);
    EXPECT_EQ(idx, 0u);
    EXPECT_EQ(uidx, 0u);
    SldTrspSvr* r;
    ASSERT_EQ(find(5, &r), uTrue);
    EXPECT_EQ(r->mAllow, uFalse);

    // Update, sync and look-up share one text for an absent key. Delete has its own, and the two
    // ask for the key dump with a different last argument, so the expected strings cannot be
    // shared.
    const std::string noData = std::string("No Data for key(") +
                               genUtilGetHexDump(reinterpret_cast<xuc8*>(&missing), 52, uFalse) +
                               ")";
    errClear();
    EXPECT_EQ(tbl->mUpdate(kVc, &missing, sizeof(missing), &nr, nullptr, nullptr), uFalse);
    EXPECT_EQ(err(), noData);
    errClear();
    EXPECT_EQ(tbl->mSync(kVc, &missing, sizeof(missing)), uFalse);
    EXPECT_EQ(err(), noData);
    errClear();
    EXPECT_EQ(tbl->mLookup(kVc, &missing, sizeof(missing), &r, nullptr, nullptr, uTrue), uFalse);
    EXPECT_EQ(err(), noData);
    // A look-up told not to report leaves an earlier text in place, so callers that merely probe
    // for a key do not destroy the reason for a previous failure.
    strcpy(errorData.string, "earlier");
    EXPECT_EQ(tbl->mLookup(kVc, &missing, sizeof(missing), &r, nullptr, nullptr, uFalse), uFalse);
    EXPECT_EQ(err(), "earlier");
    errClear();
    EXPECT_EQ(tbl->mDelete(kVc, &missing, sizeof(missing), nullptr), uFalse);
    EXPECT_EQ(err(), std::string("<GenShmHash::mDelete>key(") +
                         genUtilGetHexDump(reinterpret_cast<xuc8*>(&missing), 52, uTrue) +
                         ") keysz(52) is NOT found.");

    ASSERT_EQ(tbl->mSync(kVc, &k, sizeof(k)), uTrue);
    ASSERT_EQ(tbl->mDelete(kVc, &k, sizeof(k), &idx), uTrue);
    EXPECT_EQ(idx, 0u);
    // A sync changes nothing but announces the entry as updated, so update and sync look alike to
    // the receiver. The failed calls above added no notice.
    ASSERT_EQ(notes.seen.size(), 3u);
    EXPECT_EQ(notes.seen[0].mOp, genShmOp_Update);
    EXPECT_EQ(notes.seen[1].mOp, genShmOp_Update);
    EXPECT_EQ(notes.seen[2].mOp, genShmOp_Reset);
    for (const GenShmChgInfo& n : notes.seen)
        EXPECT_EQ(n.mIndex, 0u);
    // The idle entry keeps its key bytes and record, but no key length.
    EXPECT_EQ(v->mGetEntry(0)->mIsUsed, uFalse);
    EXPECT_EQ(v->mGetEntry(0)->mKeySize, 0u);
    EXPECT_EQ(v->mGetEntry(0)->mNextID, -1);
    EXPECT_EQ(v->mGetEntry(0)->mObj.mAddr.mPort, 5);
}

TEST_F(GenShmHash2Trsp, SyncByIndexBounds) {
    notes.seen.clear();
    // Entry 115 is idle in this region, and the sync still succeeds: only the index range is
    // checked, not whether the entry is in use. A receiver must be ready for a notice about an
    // idle entry.
    EXPECT_EQ(tbl->mSyncByRIdx(kVc, 115), uTrue);
    ASSERT_EQ(notes.seen.size(), 1u);
    EXPECT_EQ(notes.seen[0].mOp, genShmOp_Update);
    EXPECT_EQ(notes.seen[0].mIndex, 115u);
    errClear();
    EXPECT_EQ(tbl->mSyncByRIdx(kVc, 116), uFalse);
    EXPECT_EQ(err(), "Invalid Resource Index(116) > max(116)");
    EXPECT_EQ(notes.seen.size(), 1u);
}

TEST_F(GenShmHash2Trsp, PreInsertNotifiesBeforeTheCallerFills) {
    ASSERT_NE(insert(1), nullptr);
    ASSERT_EQ(remove(1), uTrue); // empty again: entry 0 is next, with its old bytes
    std::vector<xui16> portAtNotice;
    // Runs within mPreInsert and reads the announced entry. The entry already counts as in use, so
    // its record can be reached, but the caller has not yet had a chance to fill it.
    notes.onCall = [&](const GenShmChgInfo& n) {
        SldTrspSvr* r = v->mGetGenBasePtrByIdx(n.mIndex);
        portAtNotice.push_back(r != nullptr ? r->mAddr.mPort : 0xFFFF);
    };
    TrspKey k = mkKey(2);
    SldTrspSvr* base = nullptr;
    xui32 idx = 9;
    // Reserves an entry and returns its record for the caller to fill. The notice has gone out by
    // the time the call returns, so a receiver that reads at once sees old bytes; a caller that
    // needs others to see the new record has to announce it again, for example with mSync.
    SldTrspSvr* r = tbl->mPreInsert(kVc, &k, sizeof(k), &base, nullptr, &idx);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(base, r);
    EXPECT_EQ(idx, 0u);
    ASSERT_EQ(portAtNotice.size(), 1u);
    EXPECT_EQ(portAtNotice[0], 1); // the record it last held, not yet filled
    *r = mkRec(2);
    SldTrspSvr* got;
    ASSERT_EQ(find(2, &got), uTrue);
    EXPECT_EQ(got->mAddr.mPort, 2);
}

TEST_F(GenShmHash2Trsp, AccessByIndexAndIndexWalk) {
    ASSERT_NE(insert(8), nullptr);
    void* key = nullptr;
    xui32 ks = 0;
    // Index access looks at whether the entry is in use: 0 holds a key, 1 is within the range but
    // idle, and 116 is just past the end. The last two both give null, so null alone does not tell
    // them apart.
    EXPECT_NE(tbl->mGetGenBasePtrByIdx(kVc, 0), nullptr);
    EXPECT_EQ(tbl->mGetGenBasePtrByIdx(kVc, 1), nullptr);
    EXPECT_EQ(tbl->mGetGenBasePtrByIdx(kVc, 116), nullptr);
    ASSERT_EQ(tbl->mGetKeyByIdx(kVc, 0, &key, &ks), uTrue);
    TrspKey k = mkKey(8);
    EXPECT_EQ(ks, 52u);
    EXPECT_EQ(memcmp(key, &k, 52), 0);
    EXPECT_EQ(tbl->mGetKeyByIdx(kVc, 1, &key, &ks), uFalse);
    errClear();
    EXPECT_EQ(v->mGetEntry(116), nullptr);
    EXPECT_EQ(err(), "invalid resource index(116) > max(116)");
    EXPECT_NE(v->mGetBucket(28), nullptr);
    EXPECT_EQ(v->mGetBucket(29), nullptr);
    EXPECT_EQ(err(), "invalid bucket index(29) > max(29)");

    // This walk goes by entry index and ignores chains and use: it hands out all 116 entries
    // although a single key is stored. The table's own mNext returns only keys. At the end the
    // pointer is set to null.
    v->mRewind(nullptr, 0);
    SldTrspHash_2_Entry* e;
    xui32 n = 0;
    while (v->mNext(&e)) {
        EXPECT_EQ(e->mID, (xi32)n);
        ++n;
    }
    EXPECT_EQ(n, 116u);
    EXPECT_EQ(e, nullptr);
}

TEST_F(GenShmHash2Trsp, EntryInitFillsAnEntry) {
    SldTrspHash_2_Entry* e = v->mGetEntry(4);
    TrspKey k = mkKey(44);
    SldTrspSvr rec = mkRec(44);
    // Called on the entry itself, not through the table, so only the entry's own fields are at
    // issue here. The four-argument form copies key and record and sets the link to the next
    // entry.
    e->mInit(&k, sizeof(k), &rec, 7);
    EXPECT_EQ(e->mIsUsed, uTrue);
    EXPECT_EQ(e->mKeySize, 52u);
    EXPECT_EQ(e->mNextID, 7);
    EXPECT_EQ(memcmp(e->mGetKeyPtr(), &k, 52), 0);
    EXPECT_EQ(e->mObj.mAddr.mPort, 44);
    // Ten bytes of a longer key are given; the recorded length says how many of the key bytes
    // count from now on.
    TrspKey k2 = mkKey(45);
    e->mInit(&k2, 10, -1);
    EXPECT_EQ(e->mKeySize, 10u);
    EXPECT_EQ(e->mNextID, -1);
    EXPECT_EQ(memcmp(e->mGetKeyPtr(), &k2, 10), 0);
    EXPECT_EQ(e->mObj.mAddr.mPort, 44); // the key-only form leaves the record
}

TEST_F(GenShmHash2Trsp, RebuildOnlyWhenFlagged) {
    std::vector<xui16> p = sameBucket(3);
    for (xui16 port : p)
        ASSERT_NE(insert(port), nullptr);
    // A key in another bucket is needed too, so that the rebuild has more than one chain to
    // restore. The loop steps on from 900 until the bucket differs.
    xui16 other = 900;
    while (bucketOf(other) == bucketOf(p[0]))
        ++other;
    ASSERT_NE(insert(other), nullptr);
    notes.seen.clear();
    // Not flagged: done without the lock (which this thread holds).
    ASSERT_EQ(v->mMutexLock(), uTrue);
    EXPECT_EQ(tbl->mRebuild(kVc), uTrue);
    ASSERT_EQ(v->mMutexUnlock(), uTrue);

    // Flagged, with the chains and the count lost: rebuilt from the entries.
    for (xui32 b = 0; b < 29; ++b)
        v->mGetBucket(b)->mNextID = 0xFFFFFFFF;
    // The count is spoiled on purpose with a value that cannot come from adding or subtracting a
    // few keys. The rebuild has to count the entries in use afresh and get 4.
    v->mHead->mHoldNum = 77;
    v->mHead->mNeedRebuild = uTrue;
    ASSERT_EQ(tbl->mRebuild(kVc), uTrue);
    EXPECT_EQ(v->mHead->mNeedRebuild, uFalse);
    EXPECT_EQ(tbl->mGetHoldEleNum(kVc), 4u);
    // A rebuild restores links and leaves keys, records and entry indexes alone, and no notice is
    // sent for it.
    EXPECT_TRUE(notes.seen.empty());
    for (xui16 port : {p[0], p[1], p[2], other})
        EXPECT_EQ(find(port), uTrue) << port;
    TrspKey k = mkKey(p[0]);
    tbl->mRewind(kVc, &k, sizeof(k));
    std::vector<xui32> order;
    xc8* key;
    xui32 ks, idx;
    SldTrspSvr* r;
    while (tbl->mNext(kVc, &key, &ks, &r, nullptr, &idx))
        order.push_back(idx);
    // The three keys went into entries 0, 1 and 2, so this order happens to equal newest first.
    // After inserts that went round the circle it would not: a rebuild goes by entry index, since
    // the order of insertion is not kept anywhere once the chains are lost.
    EXPECT_EQ(order, (std::vector<xui32>{2, 1, 0})); // decreasing entry index
}

TEST_F(GenShmHash2Trsp, ClusterNotHeldNamesTheMethod) {
    TrspKey k = mkKey(1);
    SldTrspSvr r = mkRec(1), *pr;
    xc8* pk;
    xui32 ks;
    void* vk;
    // Each call is written so that true means refused, whatever the method's own way of saying so:
    // null, uFalse, 0 or genShmPlace_Refused. The other arguments are in order, which leaves
    // cluster 9 as the reason. For mGetHoldEleNum the result 0 is also that of an empty region, so
    // only the text shows the refusal.
    struct Case {
        const char* name;
        std::function<bool()> call;
    } cases[] = {
        {"mInsert", [&] { return tbl->mInsert(9, &k, 52, &r, nullptr, nullptr) == nullptr; }},
        {"mPreInsert",
         [&] { return tbl->mPreInsert(9, &k, 52, &pr, nullptr, nullptr) == nullptr; }},
        {"mPlaceAt",
         [&] { return tbl->mPlaceAt(9, 0, &k, 52, &r, false, nullptr) == genShmPlace_Refused; }},
        {"mUpdate", [&] { return !tbl->mUpdate(9, &k, 52, &r, nullptr, nullptr); }},
        {"mDelete", [&] { return !tbl->mDelete(9, &k, 52, nullptr); }},
        {"mLookup", [&] { return !tbl->mLookup(9, &k, 52, &pr, nullptr, nullptr, uTrue); }},
        {"mNext", [&] { return !tbl->mNext(9, &pk, &ks, &pr, nullptr, nullptr); }},
        {"mRewind", [&] { return !tbl->mRewind(9, nullptr, 0); }},
        {"mGetGenBasePtrByIdx", [&] { return tbl->mGetGenBasePtrByIdx(9, 0) == nullptr; }},
        {"mGetKeyByIdx", [&] { return !tbl->mGetKeyByIdx(9, 0, &vk, &ks); }},
        {"mGetHoldEleNum", [&] { return tbl->mGetHoldEleNum(9) == 0; }},
        {"mClean", [&] { return !tbl->mClean(9); }},
        {"mRebuild", [&] { return !tbl->mRebuild(9); }},
        {"mSync", [&] { return !tbl->mSync(9, &k, 52); }},
        {"mSyncByRIdx", [&] { return !tbl->mSyncByRIdx(9, 0); }},
        {"mChgNtfyUser", [&] { return !tbl->mChgNtfyUser(9u, nullptr, nullptr, nullptr); }},
        {"mMutexLock", [&] { return !tbl->mMutexLock(9); }},
        {"mMutexUnlock", [&] { return !tbl->mMutexUnlock(9); }},
    };
    for (const Case& c : cases) {
        errClear();
        EXPECT_TRUE(c.call()) << c.name;
        EXPECT_EQ(err(), std::string(c.name) + "> mGetVClusterIdx(9) fail.");
    }
}

// Links read from the segment are checked before use; a broken chain ends
// the search with the index guard's text instead of leaving the region.
TEST_F(GenShmHash2Trsp, BrokenLinksAreRefused) {
    std::vector<xui16> p = sameBucket(2);
    xui32 i0, i1;
    ASSERT_NE(insert(p[0], &i0), nullptr);
    ASSERT_NE(insert(p[1], &i1), nullptr);
    // A third key of the same bucket that is not stored. Looking for it has to pass every entry of
    // the chain, which leads the search to the broken link.
    const xui16 absent = sameBucket(3)[2];
    v->mGetEntry(i1)->mNextID = 5000; // the head of the chain points out of the region
    TrspKey k = mkKey(absent);
    SldTrspSvr* r;
    errClear();
    EXPECT_EQ(tbl->mLookup(kVc, &k, 52, &r, nullptr, nullptr, uTrue), uFalse);
    EXPECT_EQ(err(), "invalid resource index(5000) > max(116)");
    SldTrspSvr rec = mkRec(absent);
    // An insert needs to know that the key is not there yet. Since the chain cannot be read to its
    // end, that is unknown, so the insert is refused instead of risking a double.
    EXPECT_EQ(tbl->mInsert(kVc, &k, 52, &rec, nullptr, nullptr), nullptr);
    EXPECT_EQ(err(), "invalid resource index(5000) > max(116)");
    EXPECT_EQ(tbl->mDelete(kVc, &k, 52, nullptr), uFalse);
    EXPECT_EQ(err(), "invalid resource index(5000) > max(116)");

    // A looped chain: searches and walks end.
    v->mGetEntry(i1)->mNextID = (xi32)i0;
    v->mGetEntry(i0)->mNextID = (xi32)i1;
    errClear();
    EXPECT_EQ(tbl->mLookup(kVc, &k, 52, &r, nullptr, nullptr, uTrue), uFalse);
    EXPECT_NE(err().find("runs past max(116)"), std::string::npos) << err();
    tbl->mRewind(kVc, nullptr, 0);
    xc8* key;
    xui32 ks, n = 0;
    while (tbl->mNext(kVc, &key, &ks, &r, nullptr, nullptr))
        ++n;
    // The walk may hand out the same entries repeatedly before it stops, so the rule is an upper
    // bound and not an exact number.
    EXPECT_LE(n, 116u);
    // A walk that meets an idle entry stops there.
    v->mGetEntry(i0)->mNextID = -1;
    v->mGetEntry(i1)->mNextID = 50;
    tbl->mRewind(kVc, &k, sizeof(k));
    EXPECT_EQ(tbl->mNext(kVc, &key, &ks, &r, nullptr, nullptr), uTrue);
    errClear();
    EXPECT_EQ(tbl->mNext(kVc, &key, &ks, &r, nullptr, nullptr), uFalse);
    EXPECT_EQ(err(), "mNext : entID(50) is not used");
    // Once stopped, the walk stays stopped: another call does not start over or go on to a further
    // bucket.
    EXPECT_EQ(tbl->mNext(kVc, &key, &ks, &r, nullptr, nullptr), uFalse);
    // A key length past the key area is never handed out.
    v->mGetEntry(i1)->mKeySize = 500;
    tbl->mRewind(kVc, &k, sizeof(k));
    EXPECT_EQ(tbl->mNext(kVc, &key, &ks, &r, nullptr, nullptr), uFalse);
    EXPECT_EQ(err(), "mNext : entID(" + std::to_string(i1) + ") key size(500) > max(52)");
    void* vk;
    EXPECT_EQ(tbl->mGetKeyByIdx(kVc, i1, &vk, &ks), uFalse);
}

// A change whose only failure is releasing the lock: the operation fails
// and sends no notice, but the change stays and its row index is handed out.
TEST_F(GenShmHash2Trsp, RowIndexHandedOutWhenOnlyTheReleaseFails) {
    if (v->mHead->mMutex.mIsValid != uTrue)
        GTEST_SKIP() << "the region's lock is not a mutex";
    ASSERT_NE(insert(1), nullptr);
    notes.seen.clear();
    // The order matters: update and delete work on port 7, which is in the region only because the
    // insert before them took effect although it reported failure. Each function returns true for
    // success, and the loop expects false each time.
    const std::vector<std::pair<const char*, std::function<bool(xui32*)>>> ops = {
        {"mInsert", [&](xui32* idx) { return insert(7, idx) != nullptr; }},
        {"mPreInsert",
         [&](xui32* idx) {
             TrspKey k = mkKey(8);
             SldTrspSvr* base = nullptr;
             return tbl->mPreInsert(kVc, &k, sizeof(k), &base, nullptr, idx) != nullptr;
         }},
        {"mPlaceAt", [&](xui32* idx) { return place(60, 10, idx) != genShmPlace_Refused; }},
        {"mUpdate",
         [&](xui32* idx) {
             TrspKey k = mkKey(7);
             SldTrspSvr r = mkRec(70);
             return tbl->mUpdate(kVc, &k, sizeof(k), &r, nullptr, idx) == uTrue;
         }},
        {"mDelete",
         [&](xui32* idx) {
             TrspKey k = mkKey(7);
             return tbl->mDelete(kVc, &k, sizeof(k), idx) == uTrue;
         }},
    };
    for (const auto& op : ops) {
        SCOPED_TRACE(op.first);
        xui32 expect = 0;
        if (std::string(op.first) == "mUpdate" || std::string(op.first) == "mDelete") {
            // For these two the index is looked up before the call, because after the delete the
            // key can no longer be found. It also has to happen before the mark is set, so that a
            // release during the look-up cannot use it up.
            ASSERT_EQ(find(7, nullptr, &expect), uTrue);
        }
        errClear();
        // Not an index of this region, so a call that left the variable alone would be told from
        // one that wrote it.
        xui32 idx = 0xFFFFu;
        g_failUnlockOf = &v->mHead->mMutex.mMutex;
        EXPECT_FALSE(op.second(&idx));
        EXPECT_EQ(g_failUnlockOf, nullptr) << "the release was never reached";
        // Cleared once more in case the release was not reached; otherwise a release in a later
        // step would fail instead.
        g_failUnlockOf = nullptr;
        EXPECT_NE(err().find("mHead->mMutex.mUnlock() Fail"), std::string::npos) << err();
        if (std::string(op.first) == "mInsert") {
            ASSERT_EQ(find(7, nullptr, &expect), uTrue); // the change stays
        }
        if (std::string(op.first) == "mPreInsert") {
            ASSERT_EQ(find(8, nullptr, &expect), uTrue);
        }
        if (std::string(op.first) == "mPlaceAt") {
            ASSERT_EQ(find(10, nullptr, &expect), uTrue);
            EXPECT_EQ(expect, 60u);
        }
        EXPECT_EQ(idx, expect);
        // No notice although the region changed: notices follow the release, and a failed release
        // ends the operation before that point.
        EXPECT_TRUE(notes.seen.empty());
    }
    EXPECT_EQ(find(7), uFalse);    // the delete stays too
    EXPECT_NE(insert(9), nullptr); // and the lock is free
}

TEST_F(GenShmHash2Trsp, PrintsAtThreeLevels) {
    ASSERT_NE(insert(1), nullptr);
    std::vector<xc8> buf(8192);
    const xui32 vlen = v->mPrint(buf.data(), buf.size(), 0);
    ASSERT_GT(vlen, 0u);
    std::string vt(buf.data(), vlen);
    // rfind with position 0 compares at the start only, so the text has to begin with the head
    // line.
    EXPECT_EQ(vt.rfind("<name2(SldTrspHash,_2_)> Size[80]\n", 0), 0u) << vt;
    EXPECT_NE(vt.find("\n     mHead->mMaxEleNum = 0x74(116)\n"), std::string::npos);
    EXPECT_NE(vt.find("     mHead->mHoldNum = 0x1(1)\n"), std::string::npos);
    EXPECT_NE(vt.find("     mHead->mEntryOffset = 0x288(648)\n"), std::string::npos);
    EXPECT_NE(vt.find("     mHead->mBucketOffset = 0xB8(184)\n"), std::string::npos);
    EXPECT_NE(vt.find("     mIsOnKey = uFalse\n"), std::string::npos);
    EXPECT_NE(vt.find("mShmChgNtfyFn = GenShmChgdNotifyFn["), std::string::npos);
    EXPECT_EQ(vt.substr(vt.size() - 22), "     mIsValid = uTrue\n");
    // The returned length counts the characters without the closing zero, so several prints can be
    // put one behind the other in a buffer.
    EXPECT_EQ(strlen(buf.data()), vlen);

    // The table prints each region; with indent 1 every line moves right.
    const xui32 tlen = tbl->mPrint(buf.data(), buf.size(), 1);
    // The region's text has 20 lines and an indent step is 5 spaces, which makes 100 characters
    // more. The table adds no line of its own.
    EXPECT_EQ(tlen, vlen + 5 * 20);
    EXPECT_EQ(std::string(buf.data(), 5), "     ");

    const xui32 elen = v->mGetEntry(0)->mPrint(buf.data(), buf.size(), 0);
    std::string et(buf.data(), elen);
    EXPECT_EQ(et.rfind("<name2(SldTrspHash,_2_)Entry> Size[112]\n", 0), 0u) << et;
    EXPECT_NE(et.find("     mIsUsed = uTrue\n"), std::string::npos);
    EXPECT_NE(et.find("     mKeyOffset = 0x70(112)\n"), std::string::npos);
    EXPECT_NE(et.find("     mKeySize = 0x34(52)\n"), std::string::npos);
    EXPECT_NE(et.find("     (SldTrspSvr)mObj Hex Dump Size =   80\n02000000"), std::string::npos);
    EXPECT_NE(et.find("     mID = 0x0(0)\n"), std::string::npos);

    // Too small: 0, and the first field that did not fit (only while the
    // text is empty).
    errClear();
    // The head line of 34 bytes and the mMaxEleNum line of 35 fill 69 of the 90 bytes. The 21 left
    // are too few for mHoldNum, so the call returns 0, although the lines before it are already in
    // the buffer.
    EXPECT_EQ(v->mPrint(buf.data(), 90, 0), 0u);
    EXPECT_EQ(err(), "<mPrint> Exceed buffLen(90) at mHead->mHoldNum");
    EXPECT_EQ(v->mPrint(buf.data(), 20, 0), 0u);
    EXPECT_EQ(err(), "<mPrint> Exceed buffLen(90) at mHead->mHoldNum");
    // Room is measured for a line at its longest: the 34-byte head and
    // "     mHead->mMaxEleNum = 0x%X(%d)\n" at 49 characters with its zero need
    // 84 bytes, although the line written is only 35 characters long.
    errClear();
    EXPECT_EQ(v->mPrint(buf.data(), 83, 0), 0u);
    EXPECT_EQ(err(), "<mPrint> Exceed buffLen(83) at mHead->mMaxEleNum");
    errClear();
    EXPECT_EQ(v->mPrint(buf.data(), 84, 0), 0u);
    EXPECT_EQ(err(), "<mPrint> Exceed buffLen(84) at mHead->mHoldNum");
    // At 84 bytes the second line is written whole, and the print fails one field later. What is
    // in the buffer after a failure is complete lines.
    EXPECT_EQ(std::string(buf.data(), 34 + 35),
              "<name2(SldTrspHash,_2_)> Size[80]\n     mHead->mMaxEleNum = 0x74(116)\n");
    errClear();
    EXPECT_EQ(v->mGetEntry(0)->mPrint(buf.data(), 150, 0), 0u);
    EXPECT_EQ(err(), "<mPrint> Exceed buffLen(150) at mObj");
    // A table print never writes past its buffer.
    buf.assign(buf.size(), 'z');
    // 300 bytes are too few for the whole text. The filler at index 300 is the first byte the
    // print was not given.
    const xui32 cut = tbl->mPrint(buf.data(), 300, 0);
    EXPECT_EQ(cut, 0u);
    EXPECT_EQ(buf[300], 'z');

    // A head line longer than any fixed line buffer: written whole when it
    // fits, else nothing at all; wrapping indents write nothing either.
    for (xui32 indent : {40u, 1700u, 0x33333334u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(indent);
        // One half of the buffer for each print, and each is told of 8000 bytes of its 8192.
        std::vector<xc8> big(16384, 'z');
        const xui32 hlen = v->mGetEntry(0)->mPrint(big.data(), 8000, indent);
        const xui32 vhlen = v->mPrint(big.data() + 8192, 8000, indent);
        if (indent == 40u) {
            ASSERT_GT(hlen, 200u);
            EXPECT_EQ(std::string(big.data() + 200, 40),
                      "<name2(SldTrspHash,_2_)Entry> Size[112]\n");
            ASSERT_GT(vhlen, 200u);
            EXPECT_EQ(std::string(big.data() + 8192 + 200, 34),
                      "<name2(SldTrspHash,_2_)> Size[80]\n");
        } else {
            EXPECT_EQ(hlen, 0u);
            EXPECT_EQ(vhlen, 0u);
            EXPECT_EQ(big[0], 'z');
            EXPECT_EQ(big[8192], 'z');
        }
    }

    errClear();
    // No clearing between these three, yet each text appears: a null buffer is reported even when
    // an earlier text is there, unlike a buffer that is too small.
    EXPECT_EQ(v->mPrint(nullptr, 10, 0), 0u);
    EXPECT_EQ(err(), "<name2(SldTrspHash,_2_)::mPrint> buff is NULL");
    EXPECT_EQ(v->mGetEntry(0)->mPrint(nullptr, 10, 0), 0u);
    EXPECT_EQ(err(), "<name2(SldTrspHash,_2_)Entry::mPrint> buff is NULL");
    EXPECT_EQ(tbl->mPrint(nullptr, 10, 0), 0u);
    EXPECT_EQ(err(), "<mPrint> buff is NULL");
}

TEST(GenShmHash2Op, EachInstancePrintsItsOwnNames) {
    xc8 buf[4096];
    {
        // Two buckets of one entry make the smallest useful region. mInitBase is enough for
        // printing, and it accepts null where the used size is not wanted.
        const xsize_t size = SldBcmCallHash_2_::mGetRequiredSize(194, 2, 1);
        std::vector<xui64> mem(size / 8 + 1, 0);
        SldBcmCallHash_2_ v(reinterpret_cast<xc8*>(mem.data()), 0);
        ASSERT_EQ(v.mInitBase(size, nullptr, 194, genKeyMethodChoiceUnDetermined, 2, 1), uTrue);
        ASSERT_GT(v.mGetEntry(0)->mPrint(buf, sizeof(buf), 0), 0u);
        // Name, entry size and record type in the text belong to the instance: 232 and a 200-byte
        // SldBcmCall here, against 112 and an 80-byte SldTrspSvr for the transport table.
        EXPECT_EQ(std::string(buf).rfind("<name2(SldBcmCallHash,_2_)Entry> Size[232]\n", 0), 0u);
        EXPECT_NE(std::string(buf).find("(SldBcmCall)mObj Hex Dump Size =  200\n"),
                  std::string::npos);
        ASSERT_GT(v.mPrint(buf, sizeof(buf), 0), 0u);
        EXPECT_EQ(std::string(buf).rfind("<name2(SldBcmCallHash,_2_)> Size[80]\n", 0), 0u);
    }
    {
        const xsize_t size = SldWhiteHash_2_::mGetRequiredSize(46, 2, 1);
        std::vector<xui64> mem(size / 8 + 1, 0);
        SldWhiteHash_2_ v(reinterpret_cast<xc8*>(mem.data()), 0);
        ASSERT_EQ(v.mInitBase(size, nullptr, 46, genKeyMethodChoiceUnDetermined, 2, 1), uTrue);
        ASSERT_GT(v.mGetEntry(0)->mPrint(buf, sizeof(buf), 0), 0u);
        // The white list's record is a single byte, the smallest case for the dump line with its
        // padded size.
        EXPECT_NE(std::string(buf).find("(xc8)mObj Hex Dump Size =    1\n"), std::string::npos);
    }
}

// Every process must find a key in the bucket the key function gives: the
// region's own bucket computation agrees with genKeyFnDefOver16Byte for bucket
// counts small and large, and keys whose hashes cover the 32-bit range.
// The chain search compares key bytes in words: a key that differs from a
// stored one in any single byte, at every length up to the table's, is
// another key, and no byte past the caller's key is read (each probe is its
// own allocation of exactly its length). Two buckets, so that most probes
// meet the stored key of their length in their chain.
TEST(GenShmHash2Op, KeysDifferingInOneByteAreOtherKeysAtEveryLength) {
    // One bucket asked for gives 2, and 2 * 80 = 160 entries hold the 129 keys with lengths 0 to
    // 128.
    const xsize_t size = SldUidHash::mGetRequiredSize(1, 128, 1, 80);
    std::vector<xui64> mem(size / 8 + 1, 0);
    SldUidHash tbl(reinterpret_cast<xc8*>(mem.data()), 0);
    xui32 vc = 1;
    ASSERT_EQ(tbl.mInit(size, 128, genKeyMethodChoiceUnDetermined, 1, 80, nullptr, nullptr, nullptr,
                        5, 1, &vc, nullptr, uTrue),
              uTrue);
    // Builds the stored key of length n from lower-case letters. Start and step make neighbouring
    // bytes differ, and the length shifts the pattern, so keys of different lengths are not simply
    // prefixes of each other.
    auto stored = [](xui32 n) {
        std::vector<xc8> k(n);
        for (xui32 i = 0; i < n; ++i)
            k[i] = (xc8)('a' + (i * 7 + n) % 26);
        return k;
    };
    for (xui32 n = 0; n <= 128; ++n) {
        std::vector<xc8> k = stored(n);
        // The key's length goes into mInst, and 128 still fits in its 8 bits. The look-up further
        // down can thus tell that it found the key of this length and not another.
        SldPrcAddr a{1, (xui8)n};
        ASSERT_NE(tbl.mInsert(1, k.data(), n, &a, nullptr, nullptr), nullptr) << n << err();
    }
    for (xui32 n = 0; n <= 128; ++n) {
        SCOPED_TRACE(n);
        std::vector<xc8> k = stored(n);
        SldPrcAddr* r = nullptr;
        ASSERT_EQ(tbl.mLookup(1, k.data(), n, &r, nullptr, nullptr, uFalse), uTrue);
        EXPECT_EQ(r->mInst, (xui8)n);
        for (xui32 at = 0; at < n; ++at) {
            SldPrcAddr upd{2, 2};
            std::vector<xc8> other = k;
            // Flipping this bit turns a lower-case letter into its capital. Stored keys have no
            // capitals, so the changed key cannot by chance equal one of them.
            other[at] ^= 0x20;
            EXPECT_EQ(tbl.mLookup(1, other.data(), n, &r, nullptr, nullptr, uFalse), uFalse)
                << "differs at " << at;
            // The update goes through the same comparison, and a false match would do lasting harm
            // there by overwriting another key's record.
            EXPECT_EQ(tbl.mUpdate(1, other.data(), n, &upd, nullptr, nullptr), uFalse);
        }
    }
}

TEST(GenShmHash2Op, BucketsAreTheKeyFunctionsAtEveryBucketCount) {
    // The numbers asked for run from the smallest table to nearly 100000 buckets: 1 and 2 both
    // give 2, 26 gives 29, and 65521 and 99991 are primes already. A shortcut for the remainder
    // that is right only for small divisors would fail at the large ones.
    for (xui32 asked : {1u, 2u, 26u, 1000u, 65521u, 99991u}) {
        SCOPED_TRACE(asked);
        const xsize_t size = SldUidHash::mGetRequiredSize(1, 128, asked, 1);
        std::vector<xui64> mem(size / 8 + 1, 0);
        SldUidHash tbl(reinterpret_cast<xc8*>(mem.data()), 0);
        xui32 vc = kVc;
        ASSERT_EQ(tbl.mInit(size, 128, genKeyMethodChoiceUnDetermined, asked, 1, nullptr, nullptr,
                            nullptr, kTblId, 1, &vc, nullptr, uTrue),
                  uTrue)
            << err();
        SldUidHash_2_* view = tbl.mShmVC[0];
        const xui32 P = view->mHead->mMaxBucketNum;
        // With one entry per bucket the region holds P keys, so small tables cannot take all 4000.
        const xui32 n = std::min<xui32>(P, 4000);
        for (xui32 i = 0; i < n; ++i) {
            // The factor spreads the numbers in the keys; 3999 * 7919 stays well below 32 bits, so
            // no two keys are alike.
            const std::string k = "sip:user" + std::to_string(i * 7919u) + "@example.net";
            SldPrcAddr a{1, (xui8)i};
            xui32 idx = 0;
            ASSERT_NE(tbl.mInsert(kVc, (void*)k.data(), (xui32)k.size(), &a, nullptr, &idx),
                      nullptr)
                << err();
            const xui32 b = genKeyFnDefOver16Byte((void*)k.data(), (xui32)k.size(), P);
            bool inChain = false;
            // Follows the chain of the bucket computed outside the table. The bucket's all ones
            // for an empty chain turns into -1 by the cast, so one end test serves the bucket and
            // the entries. Finding the row index from the insert proves the region chose the same
            // bucket.
            for (xi32 e = (xi32)view->mGetBucket(b)->mNextID; e != -1 && !inChain;
                 e = view->mGetEntry((xui32)e)->mNextID)
                inChain = (xui32)e == idx;
            ASSERT_TRUE(inChain) << k << " not in bucket " << b << " of " << P;
            SldPrcAddr* r = nullptr;
            ASSERT_EQ(
                tbl.mLookup(kVc, (void*)k.data(), (xui32)k.size(), &r, nullptr, nullptr, uFalse),
                uTrue);
            // mInst holds only the low 8 bits of i and repeats after 256 keys, so this is a check
            // beside the row index above, not instead of it.
            EXPECT_EQ(r->mInst, (xui8)i);
        }
    }
}
