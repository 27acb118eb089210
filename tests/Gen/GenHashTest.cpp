/*
 * Exercises the macro-generated chained tables, with integer or text keys and elements held by
 * value or by pointer, and the byte-key table GenUIntHash. The tests read counters and iterator
 * state directly as well as results. A walk starts on a fresh table or after a rewind and runs
 * until next returns uFalse; several tests delete, insert or free in the middle of one. Refused
 * calls are checked through the text left in the global errorData. Tracked counts its live
 * instances in g_live, which shows whether a pointer table destroyed an element or left it to the
 * caller.
 */
#include "GenHash.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

// Returns a std::string so that EXPECT_EQ compares characters and not addresses.
std::string err() {
    return errorData.string;
}

// Shared by the tests that use Tracked, so each of them sets it to 0 before creating elements.
int g_live = 0;
struct Tracked {
    explicit Tracked(xui32 v = 0) : mVal(v) { g_live++; }
    ~Tracked() { g_live--; }
    xui32 mVal;
};
GEN_UPHASH_DECLARE(TrackedUPHash, Tracked);
GEN_SPHASH_DECLARE(TrackedSPHash, Tracked);
GEN_UOHASH_DECLARE(StringUOHash, GenString);

// Everything one walk of `next` yields, as key -> times seen.
std::map<xui32, int> walk(GenUIntUOHash& h) {
    std::map<xui32, int> seen;
    unsigned int k;
    GenUInt* v;
    // Goes on from wherever the table's iterator stands, so a caller who wants the whole table
    // rewinds first.
    while (h.next(&k, &v) == uTrue)
        seen[k]++;
    return seen;
}

} // namespace

TEST(GenHash, ChainedDefaultsAndGrowth) {
    // Zeros and a null function select the defaults: 128 buckets, 4 entries per bucket, a grow
    // step of 127 and the light key function.
    GenUIntUOHash h(0, 0, 0, nullptr);
    EXPECT_EQ(h.numBuckets, 128u);
    EXPECT_EQ(h.maxEntriesPerBucket, 4u);
    EXPECT_EQ(h.mGrowNum, 127u);
    EXPECT_EQ(h.mMethodFn, &genKeyFnLight);
    // 128 buckets are 2 to the 7th, and the mask is that power less one.
    EXPECT_EQ(h.nBits, 7u);
    EXPECT_EQ(h.mask, 127u);
    EXPECT_EQ(h.last, h.first + 128);
    // 128 buckets times 4 entries make room for 512, so these inserts fill the table without
    // growing it.
    for (xui32 i = 0; i < 512; i++) {
        GenUInt v(i);
        ASSERT_EQ(h.insert(i, &v, uTrue), uTrue);
    }
    EXPECT_EQ(h.numBuckets, 128u);
    GenUInt v(512);
    ASSERT_EQ(h.insert(512, &v, uTrue), uTrue); // the 513th grows
    // 128 plus the grow step of 127 gives 255, which needs 8 bits and so the mask 255.
    EXPECT_EQ(h.numBuckets, 255u);
    EXPECT_EQ(h.nBits, 8u);
    EXPECT_EQ(h.mask, 255u);
    // Growth changes the bucket count that places a key, so old keys and the new one must all
    // still be found.
    for (xui32 i = 0; i <= 512; i++) {
        GenUInt* p = nullptr;
        ASSERT_EQ(h.lookup(i, &p), uTrue) << i;
        EXPECT_EQ(p->mVal, i);
    }

    struct {
        xui32 n;
        GenKeyMethodFn want;
    } fns[] = {{255, genKeyFnLight},
               {256, genKeyFnDefBelow16Byte},
               {300, genKeyFnDefBelow16Byte},
               {1, genKeyFnLight}};
    // The default function changes between 255 and 256 buckets.
    for (auto& c : fns) {
        GenUIntSOHash s(c.n, 0, 0, nullptr);
        EXPECT_EQ(s.mMethodFn, c.want) << c.n;
    }
    // A function given by the caller is kept, although 300 buckets would select another by
    // default.
    GenUIntSOHash own(300, 0, 0, genKeyFnDefOver16Byte);
    EXPECT_EQ(own.mMethodFn, &genKeyFnDefOver16Byte);
    GenUIntSOHash two(2, 0, 0, nullptr);
    EXPECT_EQ(two.nBits, 1u);
    EXPECT_EQ(two.mask, 1u);
}

TEST(GenHash, DuplicateKeysAndKeyIteration) {
    GenUIntSOHash h(16, 0, 0, nullptr);
    GenUInt a(1), b(2), c(3);
    char key[] = "dup";
    EXPECT_EQ(h.insert(key, &a, uFalse), uTrue);
    EXPECT_EQ(h.insert(key, &b, uFalse), uTrue);
    // The last argument uTrue refuses a key that is already held, while uFalse above let the
    // second "dup" in. The count therefore stays at 2.
    EXPECT_EQ(h.insert(key, &c, uTrue), uFalse); // refused, no text needed
    EXPECT_EQ(h.numEntries, 2u);
    GenUInt* p = nullptr;
    ASSERT_EQ(h.lookup(key, &p), uTrue);
    EXPECT_EQ(p->mVal, 2u); // the newer shadows the older
    char other[] = "zzz";
    h.insert(other, &c, uFalse);
    // Binds the walk to one key: "zzz" is not yielded, and the two "dup" entries come newest
    // first.
    h.rewindKey(key);
    std::vector<xui32> got;
    char* k = nullptr;
    while (h.next(&k, &p) == uTrue) {
        EXPECT_STREQ(k, "dup");
        got.push_back(p->mVal);
    }
    EXPECT_EQ(got, (std::vector<xui32>{2, 1}));
}

// Deleting entries during a walk: each remaining entry is yielded exactly
// once, whatever is deleted, and the walk never touches a freed entry.
TEST(GenHash, DeleteDuringIteration) {
    // Chooses the entry deleted at each step: the one just yielded, the next one in its chain, or
    // key k + 1 whenever k is a multiple of 3.
    enum What { Yielded, Successor, Every3rdOther };
    for (What what : {Yielded, Successor, Every3rdOther}) {
        // 200 entries in 7 buckets give chains of about 28, far below the limit of 1000, so growth
        // cannot restart the walk.
        GenUIntUOHash h(7, 1000, 0, nullptr); // long chains, no growth
        // Holds every inserted key and is not reduced by deletions; those are recorded in deleted.
        std::set<xui32> live;
        for (xui32 i = 0; i < 200; i++) {
            GenUInt v(i);
            h.insert(i, &v, uFalse);
            live.insert(i);
        }
        std::set<xui32> deleted;
        std::map<xui32, int> seen;
        unsigned int k;
        GenUInt* v;
        while (h.next(&k, &v) == uTrue) {
            ASSERT_EQ(deleted.count(k), 0u) << "yielded a deleted entry";
            seen[k]++;
            if (what == Yielded) {
                ASSERT_EQ(h.deleteObj(k, nullptr, uFalse, nullptr), uTrue);
                deleted.insert(k);
            } else if (what == Successor) {
                // The entry the walk stands on after this one.
                auto* next = h.iterState.entry->chain;
                // Null means that the yielded entry ends its chain, so this step deletes nothing.
                if (next != nullptr) {
                    // The key is copied out first because it is still needed for the record once
                    // its entry is gone.
                    xui32 nk = next->key;
                    ASSERT_EQ(h.deleteObj(nk, nullptr, uFalse, nullptr), uTrue);
                    deleted.insert(nk);
                }
            } else if (k % 3 == 0 && live.count(k + 1) && !deleted.count(k + 1)) {
                h.deleteObj(k + 1, nullptr, uFalse, nullptr);
                deleted.insert(k + 1);
            }
        }
        for (xui32 i : live) {
            // In the Yielded case an entry is seen before it is deleted, so there even the deleted
            // keys must count exactly 1.
            if (!deleted.count(i) || what == Yielded) {
                EXPECT_EQ(seen[i], 1) << what << " " << i;
            } else if (what == Successor) {
                EXPECT_EQ(seen.count(i), 0u) << i; // deleted before its turn
            } else {
                // Key k + 1 may lie before or after k in the walk, so it was seen once or not at
                // all.
                EXPECT_LE(seen[i], 1) << i;
            }
        }
        EXPECT_EQ(h.numEntries, 200u - deleted.size());
    }
}

TEST(GenHash, DeletingLastEntryEndsWalkAndEmptyingStopsIt) {
    GenUIntUOHash h(0, 0, 0, nullptr);
    GenUInt v(5);
    h.insert(5, &v, uFalse);
    unsigned int k;
    GenUInt* p;
    ASSERT_EQ(h.next(&k, &p), uTrue);
    // The table's only entry goes while the walk stands on it, so the next call has to end the
    // walk without following that entry.
    h.deleteObj(5, nullptr, uFalse, nullptr);
    EXPECT_EQ(h.next(&k, &p), uFalse);
    EXPECT_EQ(h.iterState.state, IterAfter);

    for (xui32 i = 0; i < 10; i++) {
        GenUInt x(i);
        h.insert(i, &x, uFalse);
    }
    // The earlier walk has ended, and inserting does not start a new one.
    h.rewind();
    ASSERT_EQ(h.next(&k, &p), uTrue);
    // Empties the table in mid-walk but leaves it usable. The walk stays ended even though the
    // insert below gives it something to find.
    h.freeMember();
    EXPECT_EQ(h.numEntries, 0u);
    h.insert(1, &v, uFalse);
    EXPECT_EQ(h.next(&k, &p), uFalse); // until the walk is set again
    h.rewind();
    EXPECT_EQ(walk(h).size(), 1u);
}

TEST(GenHash, GrowthDuringKeyIterationRestartsWholeWalk) {
    GenUIntUOHash h(2, 1, 3, nullptr); // full at 2 entries
    GenUInt v(0);
    h.insert(10, &v, uFalse);
    h.insert(11, &v, uFalse);
    h.rewindKey(10);
    unsigned int k;
    GenUInt* p;
    ASSERT_EQ(h.next(&k, &p), uTrue);
    EXPECT_EQ(k, 10u);
    h.insert(12, &v, uFalse); // grows to 5 buckets
    // The third entry exceeds 2 buckets of 1 entry, and the grow step of 3 gives 2 + 3 = 5.
    EXPECT_EQ(h.numBuckets, 5u);
    // The walk is no longer bound to key 10 and starts over, so 10 may come a second time; the set
    // below absorbs that.
    EXPECT_EQ(h.iterState.onKey, uFalse);
    std::set<xui32> keys;
    while (h.next(&k, &p) == uTrue)
        keys.insert(k);
    EXPECT_EQ(keys, (std::set<xui32>{10, 11, 12}));
}

TEST(GenHash, DeleteMatchingAndTexts) {
    GenStrUOHash o(0, 0, 0, nullptr);
    GenStr s("x");
    // Cleared so that the message checked next can only come from the call under test.
    errorData.string[0] = 0;
    EXPECT_EQ(o.deleteObj(4, &s, uFalse, nullptr), uFalse);
    EXPECT_EQ(err(), "No Data exist for the key");
    o.insert(4, &s, uFalse);
    GenStr other("y");
    EXPECT_EQ(o.deleteObj(4, &other, uTrue, nullptr), uFalse); // bytes differ
    // With uTrue and no comparison function the stored bytes must match as well as the key. The
    // refused call above left the entry in place for this one.
    EXPECT_EQ(o.deleteObj(4, &s, uTrue, nullptr), uTrue);

    g_live = 0;
    {
        TrackedUPHash p(0, 0, 0, nullptr);
        Tracked* a = new Tracked(1);
        Tracked* b = new Tracked(2);
        p.insert(7, &a, uFalse);
        p.insert(8, &b, uFalse);
        // Without a comparison function a pointer table compares the pointers themselves, and key
        // 7 holds a, not b.
        EXPECT_EQ(p.deletePtr(7, &b, uTrue, nullptr), uFalse); // other pointer
        EXPECT_EQ(g_live, 2);
        // The comparison receives addresses of pointers, hence the double dereference.
        auto cmp = [](Tracked** x, Tracked** y) {
            return (*x)->mVal == (*y)->mVal ? uTrue : uFalse;
        };
        // A separate object with the same value as a, so only cmp can match the two. It also
        // counts in g_live: a, b and probe make 3.
        Tracked probe(1);
        Tracked* pp = &probe;
        EXPECT_EQ(p.deletePtrOnly(7, &pp, uTrue, cmp), uTrue); // element stays
        EXPECT_EQ(g_live, 3);
        // deletePtrOnly dropped the entry but not the element, which is now the caller's to
        // delete.
        delete a;
        Tracked* c = new Tracked(3);
        p.insert(9, &c, uFalse);
        // deletePtr destroys the element too: b, probe and c were 3, and b and probe remain.
        EXPECT_EQ(p.deletePtr(9, &c, uTrue, nullptr), uTrue);
        EXPECT_EQ(g_live, 2);
    }
    EXPECT_EQ(g_live, 0); // the destructor destroyed b
}

TEST(GenHash, TextKeysAreCopied) {
    g_live = 0;
    TrackedSPHash h(0, 0, 0, nullptr);
    char buf[16];
    strcpy(buf, "alpha");
    Tracked* a = new Tracked(1);
    h.insert(buf, &a, uTrue);
    // Overwriting the caller's buffer shows that the table kept the characters and not the
    // address.
    strcpy(buf, "beta");
    char alpha[] = "alpha";
    Tracked* p = nullptr;
    ASSERT_EQ(h.lookup(alpha, &p), uTrue);
    EXPECT_EQ(p, a);
    EXPECT_EQ(h.lookup(buf, &p), uFalse);
    h.rewindKey(alpha);
    strcpy(alpha, "gamma"); // the iterator holds its own copy too
    char* k = nullptr;
    ASSERT_EQ(h.next(&k, &p), uTrue);
    EXPECT_STREQ(k, "alpha");
    EXPECT_NE(k, buf);
    // Destroys the held element while the table itself is still alive.
    h.freePtr();
    EXPECT_EQ(g_live, 0);
}

TEST(GenHash, CheckBuckets) {
    GenUIntUOHash h(0, 0, 0, nullptr);
    // Leaves its report in errorData: buckets, entries, empty buckets, mean and longest chain,
    // then buckets sorted by chain length. Empty buckets appear only under zero, not under <5.
    h.checkBuckets();
    EXPECT_EQ(err(), "bkt128 Hold:0 zero:128 mean:0 max:0 <5:0 <9:0 <13:0 <17:0 >=17:0");
    // Sends every key to bucket 0. Six entries then leave 3 of 4 buckets empty, and the mean is 6
    // because only buckets in use are averaged; the single chain falls under <9.
    auto zero = [](void*, xui32, xui32) -> xui32 { return 0; };
    GenUIntUOHash z(4, 100, 0, zero);
    GenUInt v;
    for (xui32 i = 0; i < 6; i++)
        z.insert(i, &v, uFalse);
    z.checkBuckets();
    EXPECT_EQ(err(), "bkt4 Hold:6 zero:3 mean:6 max:6 <5:0 <9:1 <13:0 <17:0 >=17:0");
}

TEST(GenHash, ByteTableKeyFunctionChoice) {
    // Key length and bucket count decide together: 4-byte keys change function at 256 buckets,
    // 8-byte keys avoid the light one even at 10, and 17 bytes pass the 16-byte limit.
    struct {
        xui32 keyLen, buckets;
        GenKeyMethodFn want;
    } cases[] = {{4, 256, genKeyFnDefBelow16Byte},
                 {4, 255, genKeyFnLight},
                 {8, 10, genKeyFnDefBelow16Byte},
                 {16, 10, genKeyFnDefBelow16Byte},
                 {17, 10, genKeyFnDefOver16Byte}};
    for (auto& c : cases) {
        GenUIntHash h(c.keyLen, nullptr, c.buckets, 4, 0);
        EXPECT_EQ(h.mMethodFn, c.want) << c.keyLen << "/" << c.buckets;
    }
}

TEST(GenHash, ByteTableInsertLookupDelete) {
    GenUIntHash h(4, nullptr, 13, 2, 0); // grow step 0: rehash in place
    GenUInt v(1);
    errorData.string[0] = 0;
    EXPECT_EQ(h.mInsert((void*)"abcde", 5, &v, uFalse), uFalse);
    EXPECT_EQ(err(), "too long key len(5)/(4)");
    // A key shorter than the table's 4 bytes is accepted and keeps its length, so "ab" differs
    // from the four bytes a, b, 0, 0.
    EXPECT_EQ(h.mInsert((void*)"ab", 2, &v, uTrue), uTrue);
    GenUInt* p = nullptr;
    EXPECT_EQ(h.mLookup((void*)"ab\0\0", &p), uFalse); // only with its length
    ASSERT_EQ(h.mLookup((void*)"ab", 2, &p), uTrue);
    EXPECT_EQ(p->mVal, 1u);
    EXPECT_EQ(h.mLookup((void*)"abcde", 5, &p), uFalse);
    EXPECT_EQ(err(), "too long keyLen (5)/(4)");
    EXPECT_EQ(h.mInsert((void*)"ab", 2, &v, uTrue), uFalse);
    EXPECT_EQ(err(), "same key has already registered");
    // With "ab" this makes 41 entries where 13 buckets of 2 have room for 26; with a grow step of
    // 0 the bucket count must not change.
    for (xui32 i = 0; i < 40; i++) {
        GenUInt x(i);
        ASSERT_EQ(h.mInsert(&i, &x, uFalse), uTrue);
    }
    EXPECT_EQ(h.mNumBuckets, 13u);
    EXPECT_EQ(h.mNumHoldData, 41u);
    for (xui32 i = 0; i < 40; i++)
        ASSERT_EQ(h.mLookup(&i, &p), uTrue);
    xui32 missing = 99;
    EXPECT_EQ(h.mDelete(&missing), uFalse);
    EXPECT_EQ(err(), "not in the hash entry");
    EXPECT_EQ(h.mDelete((void*)"ab", 2), uTrue);
    EXPECT_EQ(h.mNumHoldData, 40u);
}

// Deleting the entry the byte table's walk would yield next moves the walk
// on; mFree ends it, and destroying a freed table releases nothing twice.
TEST(GenHash, ByteTableIterationSurvivesDeleteAndFree) {
    auto* h = new GenUIntHash(4, nullptr, 5, 100, 0);
    h->mRewind(nullptr);
    GenUIntHashEntry* e = nullptr;
    EXPECT_EQ(h->mNext(&e), uFalse);
    for (xui32 i = 0; i < 30; i++) {
        GenUInt x(i);
        h->mInsert(&i, &x, uFalse);
    }
    h->mRewind(nullptr);
    std::map<xui32, int> seen;
    std::set<xui32> deleted;
    while (h->mNext(&e) == uTrue) {
        xui32 k;
        memcpy(&k, e->mKey, 4);
        ASSERT_EQ(deleted.count(k), 0u);
        seen[k]++;
        // mIterEntry is the entry mNext will yield after e, and null when e is the last.
        if (h->mIterEntry != nullptr) {
            xui32 nk;
            memcpy(&nk, h->mIterEntry->mKey, 4);
            ASSERT_EQ(h->mDelete(&nk), uTrue);
            deleted.insert(nk);
        }
    }
    // Each entry was either yielded or deleted, so a sum of 30 shows that none was skipped.
    EXPECT_EQ(seen.size() + deleted.size(), 30u);
    for (auto& s : seen)
        EXPECT_EQ(s.second, 1);
    // Puts the walk back at the start, so that mFree has a pending walk to end.
    h->mRewind(nullptr);
    h->mFree();
    EXPECT_EQ(h->mNext(&e), uFalse);
    GenUInt* p;
    xui32 one = 1;
    EXPECT_EQ(h->mLookup(&one, &p), uFalse);
    delete h;
}

// By-value tables of a text-owning element keep texts of their own.
TEST(GenHash, ByValueStringEntriesOwnTheirText) {
    GenString s("text");
    {
        StringUOHash a(0, 0, 0, nullptr), b(0, 0, 0, nullptr);
        a.insert(1, &s, uFalse);
        b.insert(1, &s, uFalse);
        GenString* p = nullptr;
        ASSERT_EQ(a.lookup(1, &p), uTrue);
        EXPECT_NE(p->val, s.val);
        // Compares characters, because the stored copy and s keep their text at different
        // addresses.
        auto same = [](GenString* x, GenString* y) {
            return strcmp(x->val, y->val) == 0 ? uTrue : uFalse;
        };
        EXPECT_EQ(a.deleteObj(1, &s, uTrue, same), uTrue);
    }
    // Both tables are gone by now, b with its entry still inside, and the caller's text is
    // untouched.
    EXPECT_STREQ(s.val, "text");
}
