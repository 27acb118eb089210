// The record of location changes not mirrored while DBRM's link was away
// (DhLocUnmirrored.h).
#include "DhLocUnmirrored.h"

#include "DhLog.h"

xui32 DhLocUnmirrored::kMaxKeys = 100000;

void DhLocUnmirrored::mAdd(bool wc, const std::string& key) {
    if (mOver)
        return;
    std::string id = (wc ? "1" : "0") + key;
    auto it = mAt.find(id);
    if (it != mAt.end()) {
        // The latest change's place.
        mOrder.splice(mOrder.end(), mOrder, it->second);
        return;
    }
    if (mOrder.size() >= kMaxKeys) {
        mOverflow(kMaxKeys, "keys");
        return;
    }
    mOrder.push_back(Key{wc, key});
    mAt.emplace(std::move(id), std::prev(mOrder.end()));
}

void DhLocUnmirrored::mOverflow(xui32 bound, const xc8* what) {
    DHLOG(LOG_MAJ,
          "DBRM link away: more than %u %s of location changes not mirrored: their record is "
          "dropped, the reconciliation pass after DBRM's return writes them",
          bound, what);
    mOver = true;
    mOrder.clear();
    mAt.clear();
    mSentList.clear();
}

void DhLocUnmirrored::mLinkLost() {
    for (const Sent& s : mSentList)
        mAdd(s.mWc, s.mKey);
    mSentList.clear();
}

void DhLocUnmirrored::mNote(bool wc, const xc8* key) {
    if (mOver)
        return;
    if (!mLogged) {
        mLogged = true;
        DHLOG(LOG_MAJ,
              "DBRM link away: location changes not mirrored are recorded by key (at most %u), "
              "written to the database by key once DBRM is back",
              kMaxKeys);
    }
    // What the link took before it failed went with it.
    mLinkLost();
    mAdd(wc, key);
}

void DhLocUnmirrored::mSent(bool wc, const xc8* key, xui32 bytes, xi64 queued) {
    ++mSentCount;
    if (mOver)
        return;
    if (queued >= 0) {
        // From the newest back, the requests whose bytes make up what is
        // still queued (each message is larger than its request by its head,
        // so this keeps at least every one not acknowledged), and the floor.
        xui64 sum = 0;
        size_t keep = 0;
        for (auto it = mSentList.rbegin(); it != mSentList.rend() && sum < (xui64)queued; ++it) {
            sum += it->mBytes;
            ++keep;
        }
        if (keep < kSentFloor)
            keep = kSentFloor;
        while (mSentList.size() > keep)
            mSentList.pop_front();
    }
    if (mSentList.size() >= kSentMax) {
        mOverflow(kSentMax, "sent requests not acknowledged");
        return;
    }
    mSentList.push_back(Sent{wc, key, bytes});
}

bool DhLocUnmirrored::mTake(std::deque<Key>* out) {
    mLinkLost();
    const bool whole = !mOver;
    out->assign(mOrder.begin(), mOrder.end());
    mOrder.clear();
    mAt.clear();
    mOver = false;
    mLogged = false;
    return whole;
}

void DhLocUnmirrored::mDrop(const xc8* why) {
    if (!mOrder.empty())
        DHLOG(LOG_MAJ,
              "location changes not mirrored while DBRM's link was away: the record of %zu keys "
              "is dropped (%s): the reconciliation pass writes them",
              mOrder.size(), why);
    mOrder.clear();
    mAt.clear();
    mSentList.clear();
    mOver = false;
    mLogged = false;
}
