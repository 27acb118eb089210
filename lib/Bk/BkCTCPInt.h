// Helpers shared by the sources of the connection service (not public).
#ifndef VORM_BKCTCPINT_H
#define VORM_BKCTCPINT_H

#include "BkCTCP.h"
#include "BkLog.h"

#include <cstring>

// "TCP", or "UnTCP" for anything else.
const xc8* bkCTCPConnType2Str(BkCTCPConnType type);
// The IP mode of an address's family (anything but IPv4/IPv6: bkIPvModeAll).
BkIPvMode bkCTCPAddrIPvMode(const BkCTCPAddr* addr);
// Short address text (TCP) or the path (UNIX-domain), cut to outLen - 1.
void bkCTCPAddr2Str(BkCTCPConnType type, BkCTCPAddr* addr, xc8* out, xui32 outLen);
// Removes the file at path only when it is a socket (the path's last part is
// not followed when it is a link); anything else stays.
bool bkCTCPUnlinkSocketFile(const xc8* path);
// Records the path that the connection's clean-up handler removes (its
// UNIX-domain local path) for a stop at once.
void bkCTCPHoldStopPath(BkCTCPConn* conn);

// Registers a repeating timer sensor of the connection's world for conn
// (first after `initial`, then every `reload` ms) into conn->mSensorTimer;
// the world's result.
BkRtn bkCTCPRegisterTimer(BkCTCPConn* conn, BkSensorHandleTimer fn, xui32 initial, xui32 reload);

// Gives a grown send queue of a released slot back down to its first size.
void bkCTCPShrinkQueue(BkCTCPEntity* ent, BkCTCPMsg* msg);

// The connected step (bkCTCPMakeConnected); with localKnown the caller has
// filled mLocAddr with what the socket would give, and it is not asked.
void bkCTCPMakeConnectedAt(BkCTCPEntity* entity, BkCTCPConn* conn, bool localKnown);

// Writes what a connection has gathered before its descriptor is closed or
// handed on, once, without waiting; what the socket refuses is dropped with
// the connection, as any pending output is.
void bkCTCPWriteGathered(BkCTCPConn* conn);
// The pass-end hook of a service with batches: writes what each of its
// connections gathered during the pass.
void bkCTCPPassEnd(BkWorld* world, void* entity);

// The connection behind a ready descriptor's sensor, for the read and the
// write handler (who, named in the lines, which carry the handler's file and
// line); null when there is nothing to work on: a sensor without a
// connection has its descriptor closed and is unregistered, a connection
// without a service is cleaned, one without an I/O record ends (ABORT).
template <class Sensor>
inline BkCTCPConn* bkCTCPReadyConn(BkWorld* world, Sensor* sensor, const xc8* who, const xc8* file,
                                   xi32 line) {
    if (sensor == nullptr)
        return nullptr;
    BkCTCPConn* conn = static_cast<BkCTCPConn*>(sensor->mUserPtr);
    xi32 fd = sensor->mFd;
    if (conn == nullptr) {
        BKAPPLOG_AT(file, line, LOG_CRIT, "<%s> ERROR: fd(%d) conn is null", who, fd);
        if (fd >= 0)
            bkCTCPMakeClose(fd);
        bkWorldUnregister(world, sensor);
        return nullptr;
    }
    BkCTCPEntity* ent = conn->mEntity;
    if (ent == nullptr) {
        BKAPPLOG_AT(file, line, LOG_CRIT, "<%s> ERROR: fd(%d) entity is null", who, fd);
        conn->mClean();
        return nullptr;
    }
    if (conn->mMsg == nullptr) {
        BKAPPLOG_AT(file, line, LOG_CRIT, "<%s> ERROR: fd(%d) msg is null", who, fd);
        bkCTCPMakeAbort(ent, conn, bkCTCPStateABORT);
        return nullptr;
    }
    return conn;
}

// Copies at most srcMax bytes of a text, cut to fit dstLen with its NUL.
inline void bkCTCPCopyCut(xc8* dst, size_t dstLen, const xc8* src, size_t srcMax) {
    size_t n = strnlen(src, srcMax);
    if (n >= dstLen)
        n = dstLen - 1;
    memcpy(dst, src, n);
    dst[n] = 0;
}

#endif
