// The record of location changes not mirrored, or not yet seen applied
// (DhLocUnmirrored.h).
#include "DhLocUnmirrored.h"

#include "BkClock.h"
#include "DhLog.h"

#include <iterator>
#include <unordered_set>

xui32 DhLocUnmirrored::kMaxKeys = 100000;
xui32 DhLocUnmirrored::kSentMax = 65536;

namespace {
// Counts remembered at most: dropping the oldest only keeps requests
// longer (a later count covers them too).
const size_t kCountsMax = 64;
} // namespace

void DhLocUnmirrored::mAdd(bool wc, const std::string& key) {
    if (mOver)
        return;
    std::string id = (wc ? "1" : "0") + key;
    // Its latest change is this one, whatever came before.
    mSpilled.erase(id);
    auto it = mAt.find(id);
    if (it != mAt.end()) {
        // The latest change's place.
        mOrder.splice(mOrder.end(), mOrder, it->second);
        return;
    }
    // Past the bound only where no host takes the writes: table control
    // waits for them otherwise.
    if (mAtBoundDrop && mOrder.size() >= kMaxKeys) {
        mOverflow(kMaxKeys, nullptr);
        return;
    }
    mOrder.push_back(Key{wc, key});
    mAt.emplace(std::move(id), std::prev(mOrder.end()));
}

void DhLocUnmirrored::mOverflow(xui32 bound, const xc8* what) {
    if (what != nullptr)
        DHLOG(LOG_MAJ,
              "more than %u %s of location changes not mirrored: their record is dropped, the "
              "reconciliation pass after DBRM's return writes them",
              bound, what);
    mOver = true;
    mOrder.clear();
    mAt.clear();
    mSpilled.clear();
    mClearSent();
    mCounts.clear();
}

void DhLocUnmirrored::mPopSent() {
    const Sent& s = mSentList.front();
    auto it = mSentLast.find((s.mWc ? "1" : "0") + s.mKey);
    if (it != mSentLast.end() && it->second == s.mSeq)
        mSentLast.erase(it);
    mSentList.pop_front();
}

void DhLocUnmirrored::mClearSent() {
    mSentList.clear();
    mSentLast.clear();
    mAfter.clear();
}

void DhLocUnmirrored::mLinkLost() {
    // Taken out first: an add past the bound clears them.
    std::deque<Sent> sent;
    sent.swap(mSentList);
    std::unordered_map<std::string, Sent> after;
    after.swap(mAfter);
    mClearSent();
    for (const Sent& s : sent)
        mAdd(s.mWc, s.mKey);
    for (const auto& a : after)
        mAdd(a.second.mWc, a.second.mKey);
    // Counts sent on that link say nothing of the next one's.
    mCounts.clear();
}

void DhLocUnmirrored::mNote(bool wc, const xc8* key, bool linkGone) {
    if (mOver)
        return;
    if (!mLogged) {
        mLogged = true;
        DHLOG(LOG_MAJ,
              "DBRM link away: location changes not mirrored are recorded by key and written "
              "to the database by key as they come, between requests (table control waits "
              "while %u of them are left to write)",
              kMaxKeys);
    }
    // What the link took before it failed went with it; one that stays up
    // still holds it, and its keys stay among the sent ones.
    if (linkGone)
        mLinkLost();
    mAdd(wc, key);
}

bool DhLocUnmirrored::mSent(bool wc, const xc8* key) {
    ++mSentSeq;
    if (mOver)
        return false;
    while (!mOver && !mSentList.empty() && mSentList.size() >= kSentMax)
        mSpill();
    // The record was given up at its bound meanwhile: the pass does the work.
    if (mOver)
        return false;
    const bool first = !mUnapplied();
    mSentList.push_back(Sent{wc, key, mSentSeq, bkClockWorldMs()});
    mSentLast[(wc ? "1" : "0") + mSentList.back().mKey] = mSentSeq;
    return first;
}

void DhLocUnmirrored::mSpill() {
    // Taken out first: an add past the bound clears them.
    const Sent s = mSentList.front();
    auto last = mSentLast.find((s.mWc ? "1" : "0") + s.mKey);
    // The key's last request sent: no later one of it stays to protect a
    // write by key (below).
    const bool latest = last != mSentLast.end() && last->second == s.mSeq;
    // Not seen applied: DBRM may still apply it after a write by key of its
    // key, which its guard has wait behind it (mWrittenByKey) until a count
    // shows it applied.
    if (s.mSeq > mAppliedSeq)
        mSentList.pop_front();
    else
        mPopSent();
    // One seen applied, or taken for its write by key already, needs nothing
    // more.
    if (s.mSeq > mAppliedSeq && s.mSeq > mStalledSeq) {
        std::string id = (s.mWc ? "1" : "0") + s.mKey;
        const bool held = mAt.count(id) != 0;
        mAdd(s.mWc, s.mKey);
        // A key the record held for a change that failed keeps waiting as
        // such; mAdd made a new one as safe to write as the sent request
        // where that request was the key's last (a later one still sent
        // has the write wait behind it: mWrittenByKey).
        if (latest && !held && mAt.count(id) != 0)
            mSpilled.insert(std::move(id));
    }
}

void DhLocUnmirrored::mWrittenByKey(bool wc, const std::string& key) {
    if (mOver)
        return;
    std::string id = (wc ? "1" : "0") + key;
    auto it = mSentLast.find(id);
    if (it == mSentLast.end() || it->second <= mAppliedSeq)
        return;
    mAfter[std::move(id)] = Sent{wc, key, it->second, 0};
}

void DhLocUnmirrored::mCountSent(xui64 count) {
    if (mOver || mSentList.empty())
        return;
    if (!mCounts.empty() && mCounts.back().second == mSentSeq) {
        // Nothing sent since the last count: the later one covers the same.
        mCounts.back().first = count;
        return;
    }
    mCounts.emplace_back(count, mSentSeq);
    if (mCounts.size() > kCountsMax)
        mCounts.pop_front();
}

bool DhLocUnmirrored::mCountApplied(xui64 count, bool* due) {
    xui64 upTo = 0;
    while (!mCounts.empty() && mCounts.front().first <= count) {
        upTo = mCounts.front().second;
        mCounts.pop_front();
    }
    const bool fresh = upTo > mAppliedSeq;
    if (fresh) {
        mAppliedSeq = upTo;
        // Guards of requests seen applied go, spilled ones' too.
        for (auto it = mSentLast.begin(); it != mSentLast.end();)
            it = it->second <= mAppliedSeq ? mSentLast.erase(it) : std::next(it);
    }
    while (mSentList.size() > kSentFloor && mSentList.front().mSeq <= upTo)
        mPopSent();
    // What DBRM applied can no longer undo them: written by key once more
    // (taken out first: an add past the bound clears them).
    std::deque<Key> ready;
    for (auto it = mAfter.begin(); it != mAfter.end();) {
        if (it->second.mSeq > mAppliedSeq) {
            ++it;
            continue;
        }
        ready.push_back(Key{it->second.mWc, std::move(it->second.mKey)});
        it = mAfter.erase(it);
    }
    for (const Key& k : ready)
        mAdd(k.mWc, k.mKey);
    if (due != nullptr)
        *due = !ready.empty();
    return fresh;
}

bool DhLocUnmirrored::mUnappliedSince(xi64 beforeMs) const {
    // Oldest first: past the floor's applied ones, the first not seen
    // applied is the oldest.
    for (const Sent& s : mSentList)
        if (s.mSeq > mAppliedSeq)
            return s.mAtMs <= beforeMs;
    return false;
}

size_t DhLocUnmirrored::mTakeStalled(xi64 beforeMs, std::deque<Key>* out) {
    std::unordered_set<std::string> seen;
    size_t n = 0;
    // Those that left the sent ones: older than any still there.
    for (const std::string& id : mSpilled) {
        auto it = mAt.find(id);
        if (it == mAt.end())
            continue;
        seen.insert(id);
        out->push_back(std::move(*it->second));
        mOrder.erase(it->second);
        mAt.erase(it);
        ++n;
    }
    mSpilled.clear();
    for (const Sent& s : mSentList) {
        if (s.mAtMs > beforeMs)
            break;
        if (s.mSeq <= mAppliedSeq || s.mSeq <= mStalledSeq)
            continue;
        mStalledSeq = s.mSeq;
        std::string id = (s.mWc ? "1" : "0") + s.mKey;
        if (mAt.count(id) != 0 || !seen.insert(std::move(id)).second)
            continue;
        out->push_back(Key{s.mWc, s.mKey});
        ++n;
    }
    return n;
}

bool DhLocUnmirrored::mTake(std::deque<Key>* out, bool linkGone) {
    if (linkGone)
        mLinkLost();
    const bool whole = !mOver;
    out->assign(mOrder.begin(), mOrder.end());
    mOrder.clear();
    mAt.clear();
    mSpilled.clear();
    mOver = false;
    return whole;
}

bool DhLocUnmirrored::mEndOutage() {
    const bool was = mLogged;
    mLogged = false;
    return was;
}

void DhLocUnmirrored::mDrop(const xc8* why) {
    if (!mOrder.empty())
        DHLOG(LOG_MAJ,
              "location changes not mirrored while DBRM's link was away: the record of %zu keys "
              "is dropped (%s): the reconciliation pass writes them",
              mOrder.size(), why);
    mOrder.clear();
    mAt.clear();
    mSpilled.clear();
    mClearSent();
    mCounts.clear();
    mOver = false;
    mLogged = false;
}
