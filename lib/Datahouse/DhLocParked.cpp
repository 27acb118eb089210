// What this process knows of the location rows parked past the entries
// (DhLocParked.h).
#include "DhLocParked.h"

#include "DhLog.h"
#include "T_SIPMSGLD.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <iterator>
#include <string_view>

size_t DhLocParked::sKeysMax = 262144;
size_t DhLocParked::sDeletedMax = 50000;
size_t DhLocParked::sUnsureMax = 65536;

namespace {

const xc8* tableName(bool wc) {
    return wc ? "SLD_UID_WCARD_TBL" : "SLD_SIPMSG_LDINFO_TBL";
}

} // namespace

xui64 DhLocParked::sHash(const xc8* key, bool aside) {
    const xui64 h =
        std::hash<std::string_view>{}(std::string_view(key, strnlen(key, SLD_LOC_TEXT_LEN)));
    return aside ? h | 1 : h & ~(xui64)1;
}

namespace {

template <class T> bool holds(const T& t, xui64 h) {
    return std::binary_search(t.mBase.begin(), t.mBase.end(), h) || t.mMore.count(h) != 0;
}

} // namespace

bool DhLocParked::mMayHave(bool wc, const xc8* key) const {
    const Tbl& t = mTbl[wc ? 1 : 0];
    if (!t.mKnown)
        return true;
    return holds(t, sHash(key, false)) || holds(t, sHash(key, true));
}

DhLocParked::Aside DhLocParked::mAside(bool wc, const xc8* key) const {
    const Tbl& t = mTbl[wc ? 1 : 0];
    const xui64 h = sHash(key, true);
    const auto g = t.mGone.find(h);
    // Taken by this process: gone, or still there until its delete comes.
    if (g != t.mGone.end())
        return g->second != 0 ? Aside::no : Aside::maybe;
    if (!t.mKnown)
        return t.mReading && t.mReadAside.count(h) != 0 ? Aside::maybe : Aside::unknown;
    return holds(t, h) ? Aside::maybe : Aside::no;
}

bool DhLocParked::mAsideHeld(bool wc, const xc8* key) const {
    const Tbl& t = mTbl[wc ? 1 : 0];
    const xui64 h = sHash(key, true);
    if (t.mGone.count(h) != 0)
        return false;
    if (!t.mKnown)
        return t.mReading && t.mReadAside.count(h) != 0;
    return holds(t, h);
}

void DhLocParked::mAsideGone(bool wc, const xc8* key, bool left) {
    Tbl& t = mTbl[wc ? 1 : 0];
    const xui64 h = sHash(key, true);
    const auto g = t.mGone.find(h);
    // A row gone that no read under way may have met and no knowledge
    // holds: nothing to take back.
    if (left && g == t.mGone.end() && !t.mReading && !(t.mKnown && holds(t, h)))
        return;
    if (g == t.mGone.end() && left && t.mGone.size() >= sKeysMax) {
        // Past the bound: no row is said to be set aside (no delete answered
        // from it) until a read that begins after this ends.
        t.mKnown = false;
        std::vector<xui64>().swap(t.mBase);
        t.mMore.clear();
        std::unordered_set<xui64>().swap(t.mReadAside);
        t.mGoneOver = true;
        return;
    }
    t.mGone[h] = left ? ++t.mMark : 0;
}

bool DhLocParked::mAsidePending(bool wc, const xc8* key) const {
    const Tbl& t = mTbl[wc ? 1 : 0];
    if (t.mGone.empty())
        return false;
    const auto g = t.mGone.find(sHash(key, true));
    return g != t.mGone.end() && g->second == 0;
}

void DhLocParked::mUnsure(bool wc, const xc8* key) {
    Tbl& t = mTbl[wc ? 1 : 0];
    if (t.mUnsure.size() >= sUnsureMax) {
        t.mUnsureOver = true;
        return;
    }
    t.mUnsure.insert(sHash(key, true));
}

void DhLocParked::mReadBegin(bool wc) {
    Tbl& t = mTbl[wc ? 1 : 0];
    std::vector<xui64>().swap(t.mNext);
    t.mReading = true;
    t.mReadOver = false;
    t.mUnsureRead = 0;
    t.mReadMark = ++t.mMark;
    t.mGoneOver = false;
    std::unordered_set<xui64>().swap(t.mReadAside);
}

void DhLocParked::mReadRow(bool wc, const xc8* key, bool aside) {
    Tbl& t = mTbl[wc ? 1 : 0];
    if (!t.mReading)
        return;
    // Where the rows are not known yet, a delete of a key the read met set
    // aside is answered from here on.
    if (aside && !t.mKnown && !t.mGoneOver && t.mReadAside.size() < sKeysMax)
        t.mReadAside.insert(sHash(key, true));
    if (t.mReadOver)
        return;
    if (t.mNext.size() >= sKeysMax) {
        t.mReadOver = true;
        std::vector<xui64>().swap(t.mNext);
        return;
    }
    t.mNext.push_back(sHash(key, aside));
}

void DhLocParked::mReadEnd(bool wc, bool complete) {
    Tbl& t = mTbl[wc ? 1 : 0];
    if (!t.mReading)
        return;
    // Rows set aside taken while it ran, past the bound, may be among its
    // rows unmarked: it tells nothing.
    const bool blind = t.mGoneOver;
    t.mReading = false;
    std::unordered_set<xui64>().swap(t.mReadAside);
    // What was parked while the read ran (this pass's own parks come after
    // it) is in the rows it read.
    t.mMore.clear();
    // Rows set aside gone before it began are not in the rows it read; one
    // gone since, or still to be deleted, may be.
    if (complete && !t.mReadOver && !blind)
        for (auto it = t.mGone.begin(); it != t.mGone.end();)
            it = it->second != 0 && it->second < t.mReadMark ? t.mGone.erase(it) : std::next(it);
    t.mUnsureRead = 0;
    if (complete && !t.mReadOver && !t.mUnsureOver) {
        // The keys changed unsure that this read met set aside: rows it read
        // before or after their change, as they were when it began.
        std::sort(t.mNext.begin(), t.mNext.end());
        for (const xui64 h : t.mUnsure)
            t.mUnsureRead += std::binary_search(t.mNext.begin(), t.mNext.end(), h) ? 1 : 0;
    }
    if (complete) {
        std::unordered_set<xui64>().swap(t.mUnsure);
        t.mUnsureOver = false;
    }
    if (!complete || t.mReadOver || blind) {
        if (t.mReadOver && !t.mOver)
            DHLOG(LOG_MAJ,
                  "location rows parked past the entries: more than %zu keys of %s have one; "
                  "until a pass finds fewer, every insert of a key and every delete of a key "
                  "the tables lack asks the database for the key's parked row",
                  sKeysMax, tableName(wc));
        t.mOver = t.mReadOver;
        t.mKnown = false;
        std::vector<xui64>().swap(t.mBase);
        std::vector<xui64>().swap(t.mNext);
        return;
    }
    if (t.mOver)
        DHLOG(LOG_MAJ,
              "location rows parked past the entries: %zu keys of %s have one, within the %zu "
              "this process keeps: a key without one costs no statement again",
              t.mNext.size(), tableName(wc), sKeysMax);
    t.mOver = false;
    std::sort(t.mNext.begin(), t.mNext.end());
    t.mNext.erase(std::unique(t.mNext.begin(), t.mNext.end()), t.mNext.end());
    t.mNext.shrink_to_fit();
    t.mBase.swap(t.mNext);
    std::vector<xui64>().swap(t.mNext);
    t.mKnown = true;
}

void DhLocParked::mReadDrop() {
    for (Tbl& t : mTbl) {
        t.mReading = false;
        std::vector<xui64>().swap(t.mNext);
        std::unordered_set<xui64>().swap(t.mReadAside);
    }
}

void DhLocParked::mParked(bool wc, const xc8* key, bool aside) {
    Tbl& t = mTbl[wc ? 1 : 0];
    const xui64 h = sHash(key, aside);
    // Set aside again: no longer taken.
    if (aside)
        t.mGone.erase(h);
    if (t.mReading && !t.mReadOver) {
        if (t.mNext.size() >= sKeysMax) {
            t.mReadOver = true;
            std::vector<xui64>().swap(t.mNext);
        } else {
            t.mNext.push_back(h);
        }
    }
    if (!t.mKnown)
        return;
    if (t.mBase.size() + t.mMore.size() >= sKeysMax) {
        // Past the bound: asked from now on, until a read finds fewer.
        t.mKnown = false;
        t.mOver = true;
        std::vector<xui64>().swap(t.mBase);
        t.mMore.clear();
        DHLOG(LOG_MAJ,
              "location rows parked past the entries: more than %zu keys of %s have one; until a "
              "pass finds fewer, every insert of a key and every delete of a key the tables lack "
              "asks the database for the key's parked row",
              sKeysMax, tableName(wc));
        return;
    }
    t.mMore.insert(h);
}

void DhLocParked::mForget() {
    for (Tbl& t : mTbl) {
        t.mKnown = false;
        std::vector<xui64>().swap(t.mBase);
        t.mMore.clear();
        // Changes before now come before any read this process starts.
        std::unordered_set<xui64>().swap(t.mUnsure);
        t.mUnsureOver = false;
        std::unordered_set<xui64>().swap(t.mReadAside);
        t.mGone.clear();
    }
    mDel[0].clear();
    mDel[1].clear();
    mDelOver = false;
}

void DhLocParked::mDeleted(bool wc, const xc8* key) {
    std::unordered_set<std::string>& s = mDel[wc ? 1 : 0];
    const std::string k(key, strnlen(key, SLD_LOC_TEXT_LEN));
    if (s.count(k) != 0)
        return;
    if (mDelOver || mDeletedCount() >= sDeletedMax) {
        if (!mDelOver)
            DHLOG(LOG_MAJ,
                  "location keys deleted while the tables are not whole: more than %zu kept in "
                  "mind; a row of a key deleted beyond them that a pass keeps stays kept, "
                  "counted with the kept rows",
                  sDeletedMax);
        mDelOver = true;
        return;
    }
    s.insert(k);
}

bool DhLocParked::mWasDeleted(bool wc, const xc8* key) const {
    const std::unordered_set<std::string>& s = mDel[wc ? 1 : 0];
    return !s.empty() && s.count(std::string(key, strnlen(key, SLD_LOC_TEXT_LEN))) != 0;
}

void DhLocParked::mInserted(bool wc, const xc8* key) {
    std::unordered_set<std::string>& s = mDel[wc ? 1 : 0];
    if (!s.empty())
        s.erase(std::string(key, strnlen(key, SLD_LOC_TEXT_LEN)));
}

std::vector<std::string> DhLocParked::mDeletedKeys(bool wc) const {
    const std::unordered_set<std::string>& s = mDel[wc ? 1 : 0];
    return std::vector<std::string>(s.begin(), s.end());
}

void DhLocParked::mDeletedDone() {
    std::unordered_set<std::string>().swap(mDel[0]);
    std::unordered_set<std::string>().swap(mDel[1]);
    mDelOver = false;
}
