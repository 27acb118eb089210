// Records of the messaging object that stay inside the hub: registered users,
// their keys and the spoke slots.
#ifndef VORM_SLDTYPE_H
#define VORM_SLDTYPE_H

#include "ZurOra.h"

class BkCTCPConn;
class BkDPassConn;

// Spoke slots: a spoke's slot is its instance number.
#define SLD_MAX_SPOKE 16

// Key of a DOZOR or application user, compared over all eight bytes: the
// two trailing bytes are always zero.
struct SldUserKey {
    SldPrcType mPrcType;
    xui8 mInst; // the instance the user gave as its PrcInfo source
    xui8 mHost; // the host id of its PrcInfo body
    xui8 mPad[2];
};
static_assert(sizeof(SldUserKey) == 8 && offsetof(SldUserKey, mInst) == 4 &&
                  offsetof(SldUserKey, mHost) == 5,
              "the key table compares eight bytes");

// One registered user, the element of the user id table.
struct SldUserInfo {
    xui32 mIdx; // its id in the id table
    SldUserKey mUserKey;
    BkCTCPConn* mConn;  // empty once the connection is gone
    xui32 mMsgCnt;      // messages since the last watchdog tick
    xui32 mWatchdogCnt; // consecutive ticks without a message
};

// One spoke slot; valid while both its connections are up.
struct SldSpokeInfo {
    Boolean mIsValid;
    xui16 mInstId;
    BkCTCPConn* mConn;   // its ZurOra connection on the spoke port
    BkDPassConn* mDpass; // its descriptor-passing connection
};

#endif
