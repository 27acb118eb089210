// Records of the data house that live in its shared-memory segment, as
// entries of its two-level hash tables: transports and TCM records (keyed
// by TrspKey), wildcard locations, BCM calls. Other processes of the
// platform attach the segment and read and write these records in place, so
// every layout here is frozen and asserted. Pointer fields hold addresses
// that are meaningful only in the process that stored them.
#ifndef VORM_DHTYPE_H
#define VORM_DHTYPE_H

#include "BkType.h"
#include "ComType.h"
#include "ZurOra.h"

#include <cstddef>
#include <type_traits>

class BkCTCPConn;

// A TLS connection of a spoke; the data house touches only its user pointer.
struct SslConn {
    void* mUserPtr;
};

// A wildcard identity's location and the VDN handed back with a match.
struct SldWcData {
    SldPrcAddr mAddr;
    xc8 mVdn[128]; // with its terminator; bytes after it carry no meaning
};

enum TrspClass : xui32 { Trsp_Class_UE = 1, Trsp_Class_Trunk = 2 };

struct TrspServiceInfo {
    TrspClass mClass;
    Boolean mSigComp; // signalling compression on this transport
};

// Key of the transport and TCM tables, hashed and compared over all 52
// bytes: callers zero-fill it so that nothing behind the address text counts.
struct TrspKey {
    SldTpProt mProt;
    SldTpAddr mAddr;
};

// The connection object of a transport record, an address in its holder.
union SldTrspConn {
    BkCTCPConn* mTcpConn;
    SslConn* mTlsConn;
};

// An external transport that the hub has opened (a UDP service or a TCP
// listener), keyed by protocol, local port and local address.
struct SldTrspSvr {
    SldTpProt mProt;
    BkIPvMode mIPver;
    SldTpAddr mAddr;
    SldTrspConn u; // TCP: the listener; not set for other protocols
    TrspServiceInfo mInfo;
    Boolean mAllow; // every peer is accepted without the white-list check
    xui32 mReserved;
};

// A transport connection that a spoke holds, keyed by its destination.
struct SldTcm {
    SldTpProt mProt;
    BkIPvMode mIPver;
    SldTpAddr mSrc;
    SldTpAddr mDest;
    SldTrspConn u;
    xui32 mInst; // instance of the spoke that holds the connection
    TrspServiceInfo mInfo;
    Boolean mManual;
    Boolean mRecentlyUsed;
    xui32 mUserUid;
};

// Key of the BCM-call table, compared over all 194 bytes (zero-filled texts).
struct SldBcmCallKey {
    xc8 mCallId[129];
    xc8 mFromTag[65];
};

struct SldBcmCall {
    SldBcmCallKey mKey; // the stored record's address serves as its key
    xui8 mVcId;         // process address stored with the call (xVClustID)
    xui8 mInstId;       // (xInstID)
    xui32 mTimeStamp;   // wall-clock seconds since 1970, low 32 bits
};

#define DH_RECORD_ASSERT(T, size)                                                                  \
    static_assert(std::is_standard_layout<T>::value && std::is_trivially_copyable<T>::value &&     \
                      sizeof(T) == (size),                                                         \
                  #T " is a segment format")

static_assert(sizeof(BkIPvMode) == 4 && sizeof(TrspClass) == 4 && sizeof(void*) == 8,
              "4-byte enumerations and 8-byte addresses");
DH_RECORD_ASSERT(SldWcData, 130);
static_assert(offsetof(SldWcData, mVdn) == 2, "SldWcData layout");
DH_RECORD_ASSERT(TrspServiceInfo, 8);
static_assert(offsetof(TrspServiceInfo, mSigComp) == 4, "TrspServiceInfo layout");
DH_RECORD_ASSERT(TrspKey, 52);
static_assert(offsetof(TrspKey, mAddr) == 4 && offsetof(TrspKey, mAddr.mIPAddr) == 6,
              "TrspKey layout");
DH_RECORD_ASSERT(SldTrspSvr, 80);
static_assert(offsetof(SldTrspSvr, mIPver) == 4 && offsetof(SldTrspSvr, mAddr) == 8 &&
                  offsetof(SldTrspSvr, u) == 56 && offsetof(SldTrspSvr, mInfo) == 64 &&
                  offsetof(SldTrspSvr, mAllow) == 72,
              "SldTrspSvr layout");
DH_RECORD_ASSERT(SldTcm, 136);
static_assert(offsetof(SldTcm, mIPver) == 4 && offsetof(SldTcm, mSrc) == 8 &&
                  offsetof(SldTcm, mDest) == 56 && offsetof(SldTcm, u) == 104 &&
                  offsetof(SldTcm, mInst) == 112 && offsetof(SldTcm, mInfo) == 116 &&
                  offsetof(SldTcm, mManual) == 124 && offsetof(SldTcm, mRecentlyUsed) == 128 &&
                  offsetof(SldTcm, mUserUid) == 132,
              "SldTcm layout");
DH_RECORD_ASSERT(SldBcmCallKey, 194);
static_assert(offsetof(SldBcmCallKey, mFromTag) == 129, "SldBcmCallKey layout");
DH_RECORD_ASSERT(SldBcmCall, 200);
static_assert(offsetof(SldBcmCall, mVcId) == 194 && offsetof(SldBcmCall, mInstId) == 195 &&
                  offsetof(SldBcmCall, mTimeStamp) == 196,
              "SldBcmCall layout");

#endif
