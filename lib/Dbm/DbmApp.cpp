/*
 * Opens and closes the one process-wide g_DbmEntity, passes event registrations and requests on to
 * it, and keeps the database connection in step with reported status changes. Opening has to come
 * first, since registration and requests fail without the entity and status events are then just
 * logged. When the status turns normal or abnormal, dbmHndEvent switches the host and starts a
 * one-second timer, whose handler tries to reconnect until it succeeds. The timer's id lives on
 * the entity, so closing cancels the timer before the entity goes. The rest turns codes and events
 * into text for the log.
 */
#include "DbmApp.h"

#include "BkTTm.h"
#include "DbmEntity.h"
#include "DbmInternal.h"
#include "XdiConn.h"

#include <cstdio>
#include <cstring>

// The module tag of the log lines in this file. It is defined after the includes so that so short
// a macro name cannot alter the headers.
#define F "DbmApp"

// Shared first half of both dbmOpen forms. An error ends the open. Success with *created at uTrue
// means that the caller still has to finish the open and set mOpenDone; success with uFalse means
// that an earlier open was complete.
static DbmRtn dbmOpenCommon(BkWorld* world, IpcEntity* ipcEntity, xc8* blkName, xInstID instId,
                            IpcID ipcId, Boolean reqDbrmConn, Boolean* created) {
    *created = uFalse;
    // A repeated open refreshes these four values on the existing entity, but blkName and instId
    // are not applied: the entity keeps those it was built with.
    if (g_DbmEntity != nullptr) {
        g_DbmEntity->mMyIpcId = ipcId;
        g_DbmEntity->mReqDbrmConn = reqDbrmConn;
        g_DbmEntity->mWorld = world;
        g_DbmEntity->mIpcEntity = ipcEntity;
        // An IPC set-up that failed before is tried again: success is never
        // reported while the handler, the addresses or the DBRM link are missing.
        if (ipcEntity != nullptr && g_DbmEntity->mIpcReady != uTrue) {
            // The entity stays in place when this fails, and mIpcReady is what lets the next open
            // try again.
            if (g_DbmEntity->mInitIpc() != uTrue) {
                DBMLOG(F, LOG_MIN, "dbmOpen", "mInitIpc failed");
                return dbmRtn_ERROR;
            }
        }
        // An earlier open that stopped short (IPC or the wheel) is finished
        // by the caller before success is reported.
        if (g_DbmEntity->mOpenDone != uTrue) {
            *created = uTrue;
            // No entity was made on this path; created is set so that the caller runs its
            // remaining steps.
            return dbmRtn_SUCCESS;
        }
        DBMLOG(F, LOG_MIN, "dbmOpen", "already opened, just return");
        return dbmRtn_SUCCESS;
    }
    // The nothrow form gives a null pointer when memory runs out, so that case and a constructor
    // that leaves mIsValid unset are handled by the same test below.
    g_DbmEntity =
        new (std::nothrow) DbmEntity(world, ipcEntity, blkName, instId, ipcId, reqDbrmConn);
    if (g_DbmEntity == nullptr || g_DbmEntity->mIsValid != uTrue) {
        // Deleting a null pointer does nothing, so both failures can share this line. Resetting
        // the global matters: the callers read null as a failed construction, and the next open
        // then starts afresh.
        delete g_DbmEntity;
        g_DbmEntity = nullptr;
        return dbmRtn_ERROR;
    }
    *created = uTrue;
    // On failure here the new entity is kept, unlike above. The next open finds it, takes the
    // branch for an existing entity and repeats just the IPC set-up.
    if (g_DbmEntity->mIpcEntity != nullptr && g_DbmEntity->mInitIpc() != uTrue) {
        DBMLOG(F, LOG_MIN, "dbmOpen", "mInitIpc failed");
        return dbmRtn_ERROR;
    }
    return dbmRtn_SUCCESS;
}

// This form does not call bkTTmInit, as the BlkEntity form does. Since dbmSetTimer asks for the
// TTM_100Msec resolution, the reconnect timer then relies on the program having set that up
// itself.
DbmRtn dbmOpen(BkWorld* bkWorld, IpcEntity* ipcEntity, xc8* blkName, xInstID instId, IpcID ipcId,
               Boolean reqDbrmConn) {
    DBMLOG(F, LOG_DEB1, "dbmOpen", "###BEGIN###");
    if (bkWorld == nullptr || ipcEntity == nullptr || blkName == nullptr) {
        DBMLOG(F, LOG_MIN, "dbmOpen",
               "failed by invalid input: bkWorld(%p) ipcEntity(%p) blkname(%p)", (void*)bkWorld,
               (void*)ipcEntity, (void*)blkName);
        return dbmRtn_BADARG;
    }
    Boolean created = uFalse;
    // Noted before the common part runs, because afterwards the pointer no longer tells a new
    // entity from an old one.
    Boolean existed = g_DbmEntity != nullptr ? uTrue : uFalse;
    DbmRtn r = dbmOpenCommon(bkWorld, ipcEntity, blkName, instId, ipcId, reqDbrmConn, &created);
    if (r != dbmRtn_SUCCESS) {
        // A null global after an error means that construction failed. When the IPC set-up failed
        // the entity is still there, and dbmOpenCommon has already logged it.
        if (existed != uTrue && g_DbmEntity == nullptr)
            DBMLOG(F, LOG_MIN, "dbmOpen",
                   "new DbmEntity failed: bkWorld(%p) blkName(%s) instId(%d) ipcId(0x%08x:%s) "
                   "reqDbrmConn(%d)",
                   (void*)bkWorld, blkName, (int)instId, ipcId.ipcid_i, ipcID2Str(&ipcId),
                   (int)reqDbrmConn);
        return r;
    }
    if (created != uTrue)
        return r;
    // Cleared just for a new entity. One from an earlier open may hold the id of a running timer,
    // and losing that id would leave the timer beyond cancelling.
    if (existed != uTrue)
        g_DbmEntity->mTimerId = 0;
    // Set after the other steps, so that an open which stopped before this point is taken up again
    // by the next call.
    g_DbmEntity->mOpenDone = uTrue;
    DBMLOG(F, LOG_INFO, "dbmOpen",
           "succeed: bkWorld(%p) blkName(%s) instId(%d), ipcId(0x%08x:%s) reqDbrmConn(%d)",
           (void*)bkWorld, blkName, (int)instId, ipcId.ipcid_i, ipcID2Str(&ipcId),
           (int)reqDbrmConn);
    DBMLOG(F, LOG_DEB1, "dbmOpen", "###END###");
    return dbmRtn_SUCCESS;
}

// Takes the arguments of the other form from a block entity. That entity must be marked valid and
// have its world, IPC entity and name set; otherwise the call ends with dbmRtn_BADARG before
// g_DbmEntity is touched.
DbmRtn dbmOpen(BlkEntity* blkEntity, Boolean reqDbrmConn) {
    DBMLOG(F, LOG_DEB1, "dbmOpen", "###BEGIN###");
    if (blkEntity == nullptr) {
        DBMLOG(F, LOG_MIN, "dbmOpen", "failed by invalid input: blkEntity(%p)", (void*)blkEntity);
        return dbmRtn_BADARG;
    }
    if (blkEntity->mIsValid != uTrue) {
        DBMLOG(F, LOG_MIN, "dbmOpen", "failed by invalid blkEntity(%d)", (int)blkEntity->mIsValid);
        return dbmRtn_BADARG;
    }
    if (blkEntity->mBkWorld == nullptr || blkEntity->mIpcEntity == nullptr ||
        blkEntity->mBlkName == nullptr) {
        DBMLOG(F, LOG_MIN, "dbmOpen",
               "failed by invalid  blkEntity{mBkWorld(%p) mIpcEntity(%p) mBlkName(%p)}",
               (void*)blkEntity->mBkWorld, (void*)blkEntity->mIpcEntity,
               (void*)blkEntity->mBlkName);
        return dbmRtn_BADARG;
    }
    IpcID id = blkEntity->mMyIpcId;
    Boolean created = uFalse;
    Boolean existed = g_DbmEntity != nullptr ? uTrue : uFalse;
    DbmRtn r = dbmOpenCommon(blkEntity->mBkWorld, blkEntity->mIpcEntity, blkEntity->mBlkName,
                             blkEntity->mInstId, id, reqDbrmConn, &created);
    if (r != dbmRtn_SUCCESS) {
        if (existed != uTrue && g_DbmEntity == nullptr)
            DBMLOG(F, LOG_MIN, "dbmOpen",
                   "new DbmEntity failed: blkEntity{mBkWorld(%p) mBlkName(%s) mInstId(%d) "
                   "mMyIpcId(0x%08x:%s)} reqDbrmConn(%d)",
                   (void*)blkEntity->mBkWorld, blkEntity->mBlkName, (int)blkEntity->mInstId,
                   id.ipcid_i, ipcID2Str(&id), (int)reqDbrmConn);
        return r;
    }
    if (created != uTrue)
        return r;
    // Reached on a first open or when an unfinished one is resumed; a completed open has returned
    // above, so the wheel is not set up twice. If this fails, mOpenDone stays unset and the next
    // open comes back here.
    BkRtn b = bkTTmInit(blkEntity->mBkWorld, TTM_100Msec);
    if (b != 0) {
        DBMLOG(F, LOG_CRIT, "dbmOpen", "bkTTmInit failed(%d) for TTM_100Msec", (int)b);
        return dbmRtn_ERROR;
    }
    if (existed != uTrue)
        g_DbmEntity->mTimerId = 0;
    g_DbmEntity->mOpenDone = uTrue;
    DBMLOG(F, LOG_INFO, "dbmOpen",
           "succeed: blkEntity{mBkWorld(%p) mBlkName(%s) mInstId(%d) mMyIpcId(0x%08x:%s)} "
           "reqDbrmConn(%d)",
           (void*)blkEntity->mBkWorld, blkEntity->mBlkName, (int)blkEntity->mInstId, id.ipcid_i,
           ipcID2Str(&id), (int)reqDbrmConn);
    DBMLOG(F, LOG_DEB1, "dbmOpen", "###END###");
    return dbmRtn_SUCCESS;
}

// May be called without an open or twice in a row, as the pointer is reset at the end. A later
// dbmOpen then builds a new entity.
void dbmClose() {
    if (g_DbmEntity == nullptr)
        return;
    // The reconnect timer's handler reads the entity: it ends with it.
    dbmCancelTimer(&g_DbmEntity->mTimerId);
    delete g_DbmEntity;
    g_DbmEntity = nullptr;
}

// Without an entity or a handler the result is dbmRtn_BADARG. An entity that is not valid gives
// dbmRtn_ERROR, the same as a refused registration, and the log line does not tell those two
// apart.
DbmRtn dbmRegEvent(DbmEventType type, DbmEventHandle eventHandle, void* userPtr) {
    DBMLOG(F, LOG_DEB1, "dbmRegEvent", "###BEGIN###");
    if (g_DbmEntity == nullptr || eventHandle == nullptr) {
        DBMLOG(F, LOG_MIN, "dbmRegEvent",
               "failed by invalid input: g_DbmEntity(%p) eventHandle(%p)", (void*)g_DbmEntity,
               (void*)eventHandle);
        return dbmRtn_BADARG;
    }
    if (g_DbmEntity->mIsValid != uTrue ||
        g_DbmEntity->mRegEvent(type, eventHandle, userPtr) != uTrue) {
        DBMLOG(F, LOG_MIN, "dbmRegEvent", "mRegEvent failed: event(%s)", dbmEventType2Str(type));
        return dbmRtn_ERROR;
    }
    DBMLOG(F, LOG_DEB1, "dbmRegEvent", "###END###");
    return dbmRtn_SUCCESS;
}

// Here an entity that is not valid counts as dbmRtn_BADARG, not as dbmRtn_ERROR as in dbmRegEvent;
// dbmRtn_ERROR means that mReqEvent itself refused.
DbmRtn dbmReqEvent(DbmEventType type) {
    DBMLOG(F, LOG_DEB1, "dbmReqEvent", "###BEGIN###");
    if (g_DbmEntity == nullptr) {
        DBMLOG(F, LOG_MIN, "dbmReqEvent", "failed by null g_DbmEntity(%p)", (void*)g_DbmEntity);
        return dbmRtn_BADARG;
    }
    if (g_DbmEntity->mIsValid != uTrue) {
        DBMLOG(F, LOG_MIN, "dbmReqEvent", "failed by invalid g_DbmEntity(%d)",
               (int)g_DbmEntity->mIsValid);
        return dbmRtn_BADARG;
    }
    if (g_DbmEntity->mReqEvent(type) != uTrue) {
        DBMLOG(F, LOG_MIN, "dbmReqEvent", "mRqEvent failed: event(%s)", dbmEventType2Str(type));
        return dbmRtn_ERROR;
    }
    DBMLOG(F, LOG_DEB1, "dbmReqEvent", "###END###");
    return dbmRtn_SUCCESS;
}

// The outcome goes to the log and not to the caller, so dbmHndReconnect goes on to start its timer
// even when the switch failed.
void dbmChgDbHost(xui16 dbHostIdx) {
    if (xdiChgDbHost(dbHostIdx) == uTrue)
        DBMLOG(F, LOG_MAJ, "dbmChgDbHost", "XDI_CHG_DBHOST succeed: dbHostIdx=%d", (int)dbHostIdx);
    else
        DBMLOG(F, LOG_MAJ, "dbmChgDbHost", "XDI_CHG_DBHOST fail: dbHostIdx=%d", (int)dbHostIdx);
}

// Timer handler whose answer decides about the next tick: uTrue keeps the timer running, uFalse
// ends it. If the database stays away for two ticks and is back at the third, the answers are
// uTrue, uTrue, uFalse.
static Boolean dbmReconnect(BkTTm* bkTTm) {
    XdiRtn r = xdiAltibaseReconnect(uFalse);
    if (r != xdiRtn_SUCCESS) {
        DBMLOG(F, LOG_MAJ, "dbmReconnect",
               "XDI_RECONNECT failed(%d): retry DB connect after 1 second", (int)r);
        return uTrue;
    }
    // Stands in for the timer id when the entity is gone, so the lines below need no null test.
    // Its value 0 makes dbmCancelTimer return at once.
    xui32 none = 0;
    xui32* tid = g_DbmEntity != nullptr ? &g_DbmEntity->mTimerId : &none;
    DBMLOG(F, LOG_MAJ, "dbmReconnect",
           "XDI_RECONNECT succeed: cancel timer bkTTm{mTmID(%d)} g_DbmEntity{mTimerId(%d)}",
           bkTTm != nullptr ? (int)bkTTm->mTmID : 0, (int)*tid);
    // The running tick ends the timer by its answer; only the id is cleared.
    if (bkTTm != nullptr && *tid == bkTTm->mTmID)
        *tid = 0;
    else
        dbmCancelTimer(tid);
    return uFalse;
}

// Does not connect itself: the first attempt comes with the first tick, one second later. It uses
// g_DbmEntity unchecked, so the caller has to make sure that it is set.
static void dbmHndReconnect(xui16 dbHostIdx) {
    dbmChgDbHost(dbHostIdx);
    // The old timer has to go first. dbmSetTimer stores a new id over the old one, and a timer
    // still running under the lost id could not be cancelled.
    dbmCancelTimer(&g_DbmEntity->mTimerId);
    if (dbmSetTimer(&g_DbmEntity->mTimerId, 1, 0, dbmReconnect, nullptr) == uTrue)
        DBMLOG(F, LOG_DEB0, "dbmHndReconnect", "dbmSetTimer succeed for dbmReconnect");
    else
        DBMLOG(F, LOG_MAJ, "dbmHndReconnect", "dbmSetTimer failed for dbmReconnect");
}

// The timer is cancelled before the connection is closed, so that a waiting reconnect does not
// bring it back. Needs g_DbmEntity to be set.
static void dbmHndDisconnect() {
    dbmCancelTimer(&g_DbmEntity->mTimerId);
    DBMLOG(F, LOG_MAJ, "dbmHndDisconnect", "XDI_DISCONNECT will be executed");
    xdiAltibaseDisconnect();
}

// Acts on two changes, abnormal to normal and normal to abnormal. Others, such as DB_INIT to
// DB_NORMAL, are logged and still return dbmRtn_SUCCESS, as does a change whose timer could not be
// set. Other event types return dbmRtn_ERROR.
DbmRtn dbmHndEvent(DbmEvent* event) {
    DBMLOG(F, LOG_DEB1, "dbmHndEvent", "###BEGIN###");
    if (event == nullptr) {
        DBMLOG(F, LOG_MAJ, "dbmHndEvent", "failed by null event(%p)", (void*)event);
        return dbmRtn_BADARG;
    }
    if (event->mType != dbmEventType_DB_STATUS_CHANGED) {
        DBMLOG(F, LOG_WARN, "dbmHndEvent", "Handle event(%s) not implemented",
               dbmEventType2Str(event->mType));
        return dbmRtn_ERROR;
    }
    // The timer and the disconnect live on the entity: without one only the
    // line is written.
    const DbmStatus oldS = event->u.mStatus.mOldStatus, curS = event->u.mStatus.mCurStatus;
    // Two buffers, because both names appear in one log line; 128 is the size that dbmStatus2Str
    // writes up to.
    xc8 a[128], b[128];
    dbmStatus2Str(oldS, a);
    dbmStatus2Str(curS, b);
    if (oldS == dbmStatus_DB_ABNORMAL && curS == dbmStatus_DB_NORMAL && g_DbmEntity != nullptr) {
        DBMLOG(F, LOG_CRIT, "dbmHndEvent", "DB STATUS CHANGED: %s -> %s: do reconnect to DB", a, b);
        dbmHndReconnect(event->u.mStatus.mDbHostIdx);
    } else if (oldS == dbmStatus_DB_NORMAL && curS == dbmStatus_DB_ABNORMAL &&
               g_DbmEntity != nullptr) {
        DBMLOG(F, LOG_CRIT, "dbmHndEvent", "DB STATUS CHANGED: %s -> %s: do disconnect to DB", a,
               b);
        // This order is needed: dbmHndDisconnect cancels the timer, so called second it would stop
        // the one that dbmHndReconnect has just started.
        dbmHndDisconnect();
        dbmHndReconnect(event->u.mStatus.mDbHostIdx);
    } else {
        DBMLOG(F, LOG_CRIT, "dbmHndEvent", "DB STATUS CHANGED: %s -> %s: do nothing", a, b);
    }
    DBMLOG(F, LOG_DEB1, "dbmHndEvent", "###END###");
    return dbmRtn_SUCCESS;
}

// Stores the new id in *timerId, which must not be null since the success line reads it. It does
// not look at an id already stored there, so cancel a running timer first.
Boolean dbmSetTimer(xui32* timerId, xui32 sec, xui32 repeat, BkTTmHandle ttmHandle, void* userPtr) {
    BkTTmInfo info;
    // Widened before the multiplication: in 32 bits a value above 4294967 seconds would wrap. One
    // second gives 1000.
    info.mTimeMsec = static_cast<BkTTmMsec64>(sec) * 1000;
    info.mRepeatNum = repeat;
    info.mUserPtr = userPtr;
    info.mArg = nullptr;
    info.mArgSize = 0;
    info.mTTmHandle = ttmHandle;
    // The same resolution that dbmOpen sets up with bkTTmInit; change both together.
    info.mRes = TTM_100Msec;
    info.mChunkSize = 0;
    BkRtn r = bkTTmSet(info, timerId);
    if (r != 0) {
        DBMLOG(F, LOG_MAJ, "dbmSetTimer",
               "bkTTmSet failed(%d): sec(%u) repeat(%d) ttmHandle(%p) userPtr(%p)", (int)r, sec,
               (int)repeat, (void*)ttmHandle, userPtr);
        return uFalse;
    }
    DBMLOG(F, LOG_DEB0, "dbmSetTimer",
           "bkTTmSet succeed(%d): timerId(%p)(0x%08x) sec(%u) repeat(%d) ttmHandle(%p) userPtr(%p)",
           (int)r, (void*)timerId, *timerId, sec, (int)repeat, (void*)ttmHandle, userPtr);
    return uTrue;
}

// A null pointer or an id of 0 means that no timer is running and counts as success, so callers
// need no test of their own.
Boolean dbmCancelTimer(xui32* timerId) {
    if (timerId == nullptr || *timerId == 0)
        return uTrue;
    // Copied because the stored id is reset before the log lines print it. The reset happens even
    // when the cancel fails, so a stale id is not cancelled again; uFalse is then the caller's
    // sign of the failure.
    const xui32 id = *timerId;
    BkRtn r = bkTTmCancel(id);
    *timerId = 0;
    if (r != 0) {
        DBMLOG(F, LOG_MAJ, "dbmCancelTimer",
               "bkTTmCancel failed(%d): timerId(0x%08x), explicitly reset timerId to 0", (int)r,
               id);
        return uFalse;
    }
    DBMLOG(F, LOG_DEB0, "dbmCancelTimer",
           "bkTTmCancel succeed(%d): timerId(0x%08x), explicitly reset timerId to 0", (int)r, id);
    return uTrue;
}

// ---------------------------------------------------------------- text forms

xc8* dbmEventType2Str(DbmEventType type) {
    // Used for unknown types alone, and overwritten by the next unknown one. Known types return
    // string literals, so the result must not be written to, although its type would allow it.
    static xc8 buf[32];
    switch (type) {
    case dbmEventType_DB_STATUS_CHANGED:
        return (xc8*)"DB_STATUS_CHANGED";
    case dbmEventType_SERVICE:
        return (xc8*)"SERVICE";
    default:
        snprintf(buf, sizeof buf, "unknown[%u]", (unsigned)type);
        return buf;
    }
}

// A buffer passed in must hold at least 128 bytes, the bound used below. With null the text goes
// to one static buffer, so two such calls in one log line would show the same text twice.
xc8* dbmStatus2Str(DbmStatus status, xc8* buff) {
    static xc8 own[128];
    xc8* out = buff != nullptr ? buff : own;
    // Stays null for a value without a case, which then prints as its number. As there is no
    // default label, compilers can warn when a new enumerator is missing here.
    const char* t = nullptr;
    switch (status) {
    case dbmStatus_DB_INIT:
        t = "DB_INIT";
        break;
    case dbmStatus_DB_NORMAL:
        t = "DB_NORMAL";
        break;
    case dbmStatus_DB_ABNORMAL:
        t = "DB_ABNORMAL";
        break;
    case dbmStatus_DB_REPGAP:
        t = "DB_REPGAP";
        break;
    case dbmStatus_DB_OVERLOAD:
        t = "DB_OVERLOAD";
        break;
    }
    if (t != nullptr)
        snprintf(out, 128, "%s", t);
    else
        snprintf(out, 128, "unknown[%u]", (unsigned)status);
    return out;
}

// Follows the same buffer rule as dbmStatus2Str but has its own static buffer, so one call of each
// with null can share a log line.
xc8* dbmConnState2Str(DbmConnState state, xc8* buff) {
    static xc8 own[128];
    xc8* out = buff != nullptr ? buff : own;
    const char* t = nullptr;
    switch (state) {
    case dbmConnState_CONNECTED:
        t = "CONN_CONNECTED";
        break;
    case dbmConnState_DISCONNECTED:
        t = "CONN_DISCONNECTED";
        break;
    case dbmConnState_CLOSED:
        t = "CONN_CLOSED";
        break;
    }
    if (t != nullptr)
        snprintf(out, 128, "%s", t);
    else
        snprintf(out, 128, "unknown[%u]", (unsigned)state);
    return out;
}

// Same buffer rule again. An unlisted code is printed signed, so a negative one keeps its minus
// sign.
xc8* dbmRtn2Str(DbmRtn rtn, xc8* buff) {
    static xc8 own[128];
    xc8* out = buff != nullptr ? buff : own;
    const char* t = nullptr;
    switch (rtn) {
    case dbmRtn_SUCCESS:
        t = "SUCCESS";
        break;
    case dbmRtn_ERROR:
        t = "ERROR";
        break;
    case dbmRtn_BADARG:
        t = "BAD ARGUMENT";
        break;
    case dbmRtn_NOTCONN:
        t = "NOT CONNECTED";
        break;
    case dbmRtn_SENDFAIL:
        t = "SEND FAILURE";
        break;
    }
    if (t != nullptr)
        snprintf(out, 128, "%s", t);
    else
        snprintf(out, 128, "unknow[%d]", (int)rtn);
    return out;
}

// Builds the text in two steps, the type first and the details behind it. The result sits in a
// static buffer and holds until the next call.
xc8* dbmEvent2Str(DbmEvent* event) {
    static xc8 buf[1024];
    if (event == nullptr) {
        snprintf(buf, sizeof buf, "type(null) ");
        return buf;
    }
    int n = snprintf(buf, sizeof buf, "type(%s) ", dbmEventType2Str(event->mType));
    // n is used as the offset and taken off the size below, so it must lie within the buffer. For
    // a SERVICE event the prefix "type(SERVICE) " has 14 characters, which leaves 1010 bytes for
    // the rest.
    if (n < 0 || n >= (int)sizeof buf)
        return buf;
    if (event->mType == dbmEventType_DB_STATUS_CHANGED) {
        // Separate buffers, because both calls are evaluated before snprintf reads either text.
        xc8 a[128], b[128];
        snprintf(buf + n, sizeof buf - n, "DB STATUS CHANGED: mOldStatus(%s) -> mCurStatus(%s)",
                 dbmStatus2Str(event->u.mStatus.mOldStatus, a),
                 dbmStatus2Str(event->u.mStatus.mCurStatus, b));
    } else if (event->mType == dbmEventType_SERVICE) {
        // States other than CONNECTED share one text, so a closed connection also shows as
        // DISCONNECTED here; dbmConnState2Str tells them apart.
        snprintf(buf + n, sizeof buf - n, "%s",
                 event->u.mConn.mState == dbmConnState_CONNECTED ? "AVAILABLE [CONNECTED]"
                                                                 : "UNAVAILABLE [DISCONNECTED]");
    }
    return buf;
}
