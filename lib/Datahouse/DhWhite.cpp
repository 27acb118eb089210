// The white list of the entity's cluster: peer address texts, each its own
// key. A text is measured within the table's key length plus a terminator
// and refused beyond it, so nothing is read past a 47-byte bound.
#include "DhEntity.h"
#include "DhLog.h"

#include <cstring>

namespace {

const size_t kWhiteKeyLen = 46;

// The text's length, or kWhiteKeyLen + 1 when it has no terminator in time.
size_t whiteLen(const xc8* ip) {
    return ip == nullptr ? kWhiteKeyLen + 1 : strnlen(ip, kWhiteKeyLen + 1);
}

// The text for a log line, bounded as the key is.
struct WhiteText {
    explicit WhiteText(const xc8* ip) {
        memset(mText, 0, sizeof(mText));
        if (ip != nullptr)
            memcpy(mText, ip, whiteLen(ip));
    }
    xc8 mText[kWhiteKeyLen + 2];
};

} // namespace

Boolean DhEntity::mInsertWhiteList(xc8* ip) {
    DH_TRACE("mInsertWhiteList");
    const size_t n = whiteLen(ip);
    if (n > kWhiteKeyLen)
        return uFalse;
    xc8* obj = nullptr;
    // The reserving insert: the entry's one object byte carries nothing.
    if (mWhiteHash == nullptr ||
        mWhiteHash->mPreInsert(mVcId, ip, (xui32)n, &obj, nullptr, nullptr) == nullptr) {
        DHLOG(LOG_MIN, "FAIL! WhiteHash::mInsert() [ip=%s]", WhiteText(ip).mText);
        return uFalse;
    }
    DHLOG(LOG_DEB2, "Success! WhiteHash::mInsert() [ip=%s]", WhiteText(ip).mText);
    return uTrue;
}

Boolean DhEntity::mSearchWhiteList(xc8* ip) {
    DH_TRACE("mSearchWhiteList");
    const size_t n = whiteLen(ip);
    if (n <= kWhiteKeyLen && mWhiteHash != nullptr &&
        mWhiteHash->mLookup(mVcId, ip, (xui32)n, nullptr, nullptr, nullptr, uFalse) == uTrue) {
        DHLOG(LOG_DEB2, "Success! WhiteHash::mLookup [ip=%s]", WhiteText(ip).mText);
        return uTrue;
    }
    DHLOG(LOG_MIN, "FAIL! WhiteHash::mLookup [ip=%s]", WhiteText(ip).mText);
    return uFalse;
}

Boolean DhEntity::mDeleteWhiteList(xc8* ip) {
    DH_TRACE("mDeleteWhiteList");
    const size_t n = whiteLen(ip);
    if (n > kWhiteKeyLen)
        return uFalse;
    if (mWhiteHash == nullptr || mWhiteHash->mDelete(mVcId, ip, (xui32)n, nullptr) != uTrue) {
        DHLOG(LOG_MIN, "FAIL! WhiteHash::mDelete [ip=%s]", WhiteText(ip).mText);
        return uFalse;
    }
    DHLOG(LOG_DEB2, "Success! WhiteHash::mDelete [ip=%s]", WhiteText(ip).mText);
    return uTrue;
}
