// ZurOra messages as a user process of cluster 1 writes them, for tests,
// scenarios and benchmarks that speak to the hub over its user socket.
#ifndef VORM_TEST_ZURORAMSG_H
#define VORM_TEST_ZURORAMSG_H

#include "ZurOra.h"

#include <cstring>
#include <string>

namespace sldtest {

// The header (version "SldC2" 1.2, the type, the body's length, the user
// index and the source: cluster 1, instance `inst`) and the body.
inline std::string zurOraMessage(ZurOraType type, xui8 inst, xui32 idx, const void* body,
                                 xui32 len) {
    std::string s(sizeof(ZurOraHeader) + len, '\0');
    ZurOraHeader* h = reinterpret_cast<ZurOraHeader*>(&s[0]);
    memcpy(h->mMsgVer.mMark, "SldC2", 5);
    h->mMsgVer.mVerNum = 1;
    h->mMsgVer.mPatch = 2;
    h->mMsgType = type;
    h->mLen = len;
    h->mUserIdx = idx;
    h->mSrc.mVC = 1;
    h->mSrc.mInst = inst;
    if (len > 0)
        memcpy(&s[sizeof(ZurOraHeader)], body, len);
    return s;
}

} // namespace sldtest

#endif
