// What this process knows of the location rows parked past the entries
// (DhLocParked.h).
#include "DhLocParked.h"

#include "DhLog.h"
#include "T_SIPMSGLD.h"

#include <algorithm>
#include <cstring>
#include <functional>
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
    if (!t.mKnown)
        return Aside::unknown;
    return holds(t, sHash(key, true)) ? Aside::maybe : Aside::no;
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
}

void DhLocParked::mReadRow(bool wc, const xc8* key, bool aside) {
    Tbl& t = mTbl[wc ? 1 : 0];
    if (!t.mReading || t.mReadOver)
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
    t.mReading = false;
    // What was parked while the read ran (this pass's own parks come after
    // it) is in the rows it read.
    t.mMore.clear();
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
    if (!complete || t.mReadOver) {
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
    }
}

void DhLocParked::mParked(bool wc, const xc8* key, bool aside) {
    Tbl& t = mTbl[wc ? 1 : 0];
    const xui64 h = sHash(key, aside);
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
