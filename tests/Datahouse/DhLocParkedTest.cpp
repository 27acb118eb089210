// What a process knows of the rows parked past the entries: a key is known
// to have none only after a read of every row, never across a bound or a
// read that missed a key; the keys deleted while the tables were not whole
// stay in mind up to their bound.
#include "DhLocParked.h"

#include "ULogCapture.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Restores the bounds a test lowers.
struct Bounds {
    size_t keys = DhLocParked::sKeysMax, deleted = DhLocParked::sDeletedMax;
    ~Bounds() {
        DhLocParked::sKeysMax = keys;
        DhLocParked::sDeletedMax = deleted;
    }
};

size_t count(const std::string& log, const std::string& what) {
    size_t n = 0;
    for (size_t at = log.find(what); at != log.npos; at = log.find(what, at + 1))
        ++n;
    return n;
}

TEST(DhLocParked, AKeyIsKnownToHaveNoParkedRowOnlyAfterAWholeRead) {
    DhLocParked p;
    // Nothing read: every key may have one, in either table.
    EXPECT_TRUE(p.mMayHave(false, "a"));
    EXPECT_TRUE(p.mMayHave(true, "a*"));

    p.mReadBegin(false);
    p.mReadRow(false, "kept");
    EXPECT_TRUE(p.mMayHave(false, "a")) << "a read under way knows nothing yet";
    p.mReadEnd(false, true);
    EXPECT_TRUE(p.mKnown(false));
    EXPECT_TRUE(p.mMayHave(false, "kept"));
    EXPECT_FALSE(p.mMayHave(false, "a"));
    EXPECT_TRUE(p.mMayHave(true, "a")) << "the other table is not read";

    // A park of this process counts at once; a read after it starts afresh
    // from the rows (the parked row is among them).
    p.mParked(false, "later");
    EXPECT_TRUE(p.mMayHave(false, "later"));
    p.mReadBegin(false);
    p.mReadRow(false, "later");
    p.mReadEnd(false, true);
    EXPECT_TRUE(p.mMayHave(false, "later"));
    EXPECT_FALSE(p.mMayHave(false, "kept")) << "moved or deleted since: not read again";

    // A park while a read runs, after the read passed its row.
    p.mReadBegin(false);
    p.mParked(false, "during");
    p.mReadEnd(false, true);
    EXPECT_TRUE(p.mMayHave(false, "during"));

    // A read that missed keys (a wildcard row it could not read), or that
    // never ended, leaves the table not known; so does table control moving
    // here.
    p.mReadBegin(true);
    p.mReadEnd(true, false);
    EXPECT_TRUE(p.mMayHave(true, "x*"));
    p.mReadBegin(false);
    p.mReadDrop();
    p.mReadEnd(false, true);
    EXPECT_FALSE(p.mMayHave(false, "x")) << "a dropped read leaves what was known";
    p.mForget();
    EXPECT_TRUE(p.mMayHave(false, "x"));
}

TEST(DhLocParked, PastItsBoundATableIsAskedWithOneLineUntilAReadFindsFewer) {
    Bounds b;
    DhLocParked::sKeysMax = 3;
    DhLocParked p;
    ULogCapture logs(0x3F1F00);
    const std::string over = "MAJ location rows parked past the entries: more than 3 keys of "
                             "SLD_SIPMSG_LDINFO_TBL have one";
    // A read of more: not known.
    p.mReadBegin(false);
    for (int i = 0; i < 5; ++i)
        p.mReadRow(false, ("k" + std::to_string(i)).c_str());
    p.mReadEnd(false, true);
    EXPECT_FALSE(p.mKnown(false));
    EXPECT_TRUE(p.mMayHave(false, "none"));
    // The next read over the bound says nothing new; one within it is
    // known again, said once.
    p.mReadBegin(false);
    for (int i = 0; i < 4; ++i)
        p.mReadRow(false, ("k" + std::to_string(i)).c_str());
    p.mReadEnd(false, true);
    p.mReadBegin(false);
    p.mReadRow(false, "k0");
    p.mReadEnd(false, true);
    EXPECT_TRUE(p.mKnown(false));
    EXPECT_FALSE(p.mMayHave(false, "none"));
    // Parks that pass the bound: not known again.
    p.mParked(false, "p1");
    p.mParked(false, "p2");
    EXPECT_TRUE(p.mKnown(false));
    p.mParked(false, "p3");
    EXPECT_FALSE(p.mKnown(false));
    EXPECT_TRUE(p.mMayHave(false, "none"));
    const std::string log = logs.take();
    EXPECT_EQ(count(log, over), 2u) << log;
    EXPECT_EQ(count(log, "within the 3 this process keeps"), 1u) << log;
}

TEST(DhLocParked, KeysDeletedWhileNotWholeAreKeptInMindUpToTheirBound) {
    Bounds b;
    DhLocParked::sDeletedMax = 2;
    DhLocParked p;
    ULogCapture logs(0x3F1F00);
    p.mDeleted(false, "a");
    p.mDeleted(true, "a");
    EXPECT_TRUE(p.mWasDeleted(false, "a"));
    EXPECT_TRUE(p.mWasDeleted(true, "a"));
    EXPECT_FALSE(p.mWasDeleted(false, "b"));
    // Past the bound (both tables count): said once, the key not kept.
    p.mDeleted(false, "b");
    p.mDeleted(false, "c");
    EXPECT_FALSE(p.mWasDeleted(false, "b"));
    // Inserted again: forgotten.
    p.mInserted(true, "a");
    EXPECT_FALSE(p.mWasDeleted(true, "a"));
    EXPECT_TRUE(p.mWasDeleted(false, "a"));
    // Dealt with: all forgotten, and the bound starts over.
    p.mDeletedDone();
    EXPECT_FALSE(p.mWasDeleted(false, "a"));
    p.mDeleted(false, "d");
    EXPECT_TRUE(p.mWasDeleted(false, "d"));
    // Table control moving here forgets them too.
    p.mForget();
    EXPECT_FALSE(p.mWasDeleted(false, "d"));
    const std::string log = logs.take();
    EXPECT_EQ(count(log, "MAJ location keys deleted while the tables are not whole: more than 2 "
                         "kept in mind; a row of a key deleted beyond them that a pass keeps "
                         "stays kept"),
              1u)
        << log;
}

} // namespace
