// ZurOra, the application's messaging protocol between users, the hub and
// the spokes: its shared records. Every record travels as it lies in memory
// on x86-64 (host byte order, natural alignment, 4-byte enumerations and
// Boolean fields, padding included) and several of them are also stored in
// the data-house segment, so their layouts are frozen: each size and offset
// below is asserted. The message bodies that use these records are added
// beside them.
#ifndef VORM_ZURORA_H
#define VORM_ZURORA_H

#include "ComType.h"

#include <cstddef>
#include <type_traits>

// Address of a process: its virtual cluster and instance. {0, 0} stands for
// no location where a user location is stored.
struct SldPrcAddr {
    xui8 mVC;   // virtual cluster id (xVClustID)
    xui8 mInst; // instance (xInstID)
};

enum SldTpProt : xui32 { sldTpProtUDP = 1, sldTpProtTCP = 2, sldTpProtTLS = 3 };

// A transport address; an empty text (first byte zero) means no address.
struct SldTpAddr {
    xui16 mPort;     // host byte order
    xc8 mIPAddr[46]; // IPv4 or IPv6 text with its zero byte
};

// Key record of a table-control request.
struct SldTblKeyInfo {
    Boolean mIsWCard; // non-zero: mKey is a wildcard identity
    xc8 mKey[128];    // identity or wildcard identity, with its terminator
    xc8 mVDN[128];    // with a wildcard identity: the VDN text, terminated
};

// Body of a threshold request, also kept in the segment's traffic status.
struct SldCtrlThreshold {
    xui32 mREGLimit;
    xui32 mInitREQLimit;
    xui32 mDuration;
    xui32 mCongOnset;
    xui32 mCongAbatement;
};

// Body of a SetLdParams request (and of its answer).
struct SldSetLdParams {
    xui32 mTcpMinKeepTime;
};

#define ZURORA_RECORD_ASSERT(T, size)                                                              \
    static_assert(std::is_standard_layout<T>::value && std::is_trivially_copyable<T>::value &&     \
                      sizeof(T) == (size),                                                         \
                  #T " is a wire and segment format")

ZURORA_RECORD_ASSERT(SldPrcAddr, 2);
static_assert(offsetof(SldPrcAddr, mInst) == 1, "SldPrcAddr layout");
static_assert(sizeof(SldTpProt) == 4, "4-byte enumeration");
ZURORA_RECORD_ASSERT(SldTpAddr, 48);
static_assert(offsetof(SldTpAddr, mIPAddr) == 2, "SldTpAddr layout");
ZURORA_RECORD_ASSERT(SldTblKeyInfo, 260);
static_assert(offsetof(SldTblKeyInfo, mKey) == 4 && offsetof(SldTblKeyInfo, mVDN) == 132,
              "SldTblKeyInfo layout");
ZURORA_RECORD_ASSERT(SldCtrlThreshold, 20);
static_assert(offsetof(SldCtrlThreshold, mInitREQLimit) == 4 &&
                  offsetof(SldCtrlThreshold, mDuration) == 8 &&
                  offsetof(SldCtrlThreshold, mCongOnset) == 12 &&
                  offsetof(SldCtrlThreshold, mCongAbatement) == 16,
              "SldCtrlThreshold layout");
ZURORA_RECORD_ASSERT(SldSetLdParams, 4);

#endif
