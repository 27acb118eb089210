/*
 * Forms the plain-function entry points to GssEntity: each checks its arguments, forwards to one
 * entity method and turns a failure into a log line and uFalse. gssAppInit must come first; it
 * builds the single entity, requests the link and publishes the pointer in g_GssEntity. Tables are
 * then registered, changes queued with gssAppSync and sent with gssAppCommit or by the entity's
 * own timer. gssAppTerm deletes the entity and clears the global pointer, after which gssAppInit
 * can build a new one.
 */
#include "GssApi.h"

#include "GenShm.h"
#include "GssLog.h"

#include <new>

// The source name operators know this file by.
static const xc8 kGssLogSrc[] = "GssApi.c";

// Set only once an entity is valid and its connection request was accepted, so a non-null value
// never means a half-built entity.
GssEntity* g_GssEntity = nullptr;

namespace {

bool isNull(const char* fn, const void* p, const char* name) {
    if (p != nullptr)
        return false;
    GSSLOG(LOG_MIN, "<%s> : %s is null", fn, name);
    return true;
}

bool isZero(const char* fn, unsigned long v, const char* name) {
    if (v != 0)
        return false;
    GSSLOG(LOG_MIN, "<%s> : %s is zero", fn, name);
    return true;
}

// Shared by the typed and the void* entry points, so both log under the name gssAppAddTbl.
Boolean addTbl(GssEntity* pEntity, int shmKey, unsigned long shmSize, long tblOffset) {
    static const char* fn = "gssAppAddTbl";
    GSS_TRACE_BEGIN(fn);
    // Only a zero key or size is refused; a negative key becomes a large unsigned value and
    // passes. A zero offset is accepted too.
    if (isNull(fn, pEntity, "pEntity") ||
        isZero(fn, static_cast<unsigned long>(shmKey), "shmKey") || isZero(fn, shmSize, "shmSize"))
        return uFalse;
    if (pEntity->mAddTblInfo(shmKey, shmSize, tblOffset) != uTrue) {
        GSSLOG(LOG_MIN, "<%s> : AddTblInfo fail. key(0x%08x) shmSize(%u) offset(%u)", fn,
               static_cast<unsigned>(shmKey), static_cast<unsigned>(shmSize),
               static_cast<unsigned>(tblOffset));
        return uFalse;
    }
    // Without a link the registration just waits. The send's answer is ignored because a failure
    // leaves the entity's mInfoOwed set, and mCommit then sends the tables first.
    if (pEntity->mCanSend() == uTrue)
        pEntity->mSendShmInfo();
    GSS_TRACE_END(fn);
    return uTrue;
}

} // namespace

Boolean gssAppInit(BkWorld* pWorld, GssEntity** ppEntity) {
    static const char* fn = "gssAppInit";
    GSS_TRACE_BEGIN(fn);
    if (isNull(fn, pWorld, "pWorld") || isNull(fn, ppEntity, "ppEntity"))
        return uFalse;
    // A second call succeeds with the existing entity and does not use the pWorld it was given.
    if (g_GssEntity != nullptr) {
        GSSLOG(LOG_MIN, "<%s> : Already GssEntity is created", fn);
        *ppEntity = g_GssEntity;
        return uTrue;
    }
    GssEntity* e = new (std::nothrow) GssEntity(pWorld);
    // The constructor cannot return an error, so mIsValid carries it. Deleting a null e is
    // harmless.
    if (e == nullptr || e->mIsValid != uTrue) {
        GSSLOG(LOG_MIN, "<%s> : new GssEntity() fail", fn);
        delete e;
        return uFalse;
    }
    // Success means the request was accepted, not that the link is up; the connected state arrives
    // later through the entity's handleEvent.
    if (e->mConnWithZOZU() != uTrue) {
        GSSLOG(LOG_MIN, "<%s> : connectin with ZOZU fail", fn);
        delete e;
        return uFalse;
    }
    *ppEntity = e;
    g_GssEntity = e;
    GSS_TRACE_END(fn);
    return uTrue;
}

Boolean gssAppAddTbl(GssEntity* pEntity, int shmKey, unsigned long shmSize, long tblOffset) {
    return addTbl(pEntity, shmKey, shmSize, tblOffset);
}

Boolean gssAppAddTblVoid(void* pEntity, int shmKey, unsigned long shmSize, long tblOffset) {
    GSS_TRACE_BEGIN("gssAppAddTblVoid");
    return addTbl(static_cast<GssEntity*>(pEntity), shmKey, shmSize, tblOffset);
}

// Finding no table for the key still counts as success. Nothing is sent here: the shortened list
// goes out with the next mCommit that can send.
Boolean gssAppDropTbls(GssEntity* pEntity, int shmKey) {
    static const char* fn = "gssAppDropTbls";
    GSS_TRACE_BEGIN(fn);
    if (isNull(fn, pEntity, "pEntity"))
        return uFalse;
    const xui32 n = pEntity->mDropTblInfo(shmKey);
    GSSLOG(LOG_INFO, "<%s> : %u tables of key(0x%08x) forgotten", fn, n,
           static_cast<unsigned>(shmKey));
    GSS_TRACE_END(fn);
    return uTrue;
}

Boolean gssAppSync(void* pEntity, void* pInfo) {
    static const char* fn = "gssAppSync";
    GSS_TRACE_BEGIN(fn);
    if (isNull(fn, pEntity, "pEntity") || isNull(fn, pInfo, "pInfo"))
        return uFalse;
    // pEntity is only tested for null; the notice goes to g_GssEntity, which must therefore exist.
    if (g_GssEntity == nullptr) {
        GSSLOG(LOG_MIN, "<%s> : First gssAppInit()", fn);
        return uFalse;
    }
    GenShmChgInfo* info = static_cast<GenShmChgInfo*>(pInfo);
    if (g_GssEntity->mSync(info) != uTrue) {
        GSSLOG(LOG_MIN, "<%s> : Sync ChangeInfo(%s) fail", fn, genShmChgInfo2Str(info));
        return uFalse;
    }
    GSS_TRACE_END(fn);
    return uTrue;
}

Boolean gssAppCommit(GssEntity* pEntity) {
    static const char* fn = "gssAppCommit";
    GSS_TRACE_BEGIN(fn);
    if (isNull(fn, pEntity, "pEntity"))
        return uFalse;
    // This also fails while the link is not connected; the queued notices then stay for a later
    // commit.
    if (pEntity->mCommit() != uTrue) {
        GSSLOG(LOG_MIN, "<%s> : Commit fail", fn);
        return uFalse;
    }
    GSS_TRACE_END(fn);
    return uTrue;
}

Boolean gssAppChgMaxSyncJob(GssEntity* pEntity, xui32 maxSyncJob) {
    static const char* fn = "gssAppChgMaxSyncJob";
    GSS_TRACE_BEGIN(fn);
    if (isNull(fn, pEntity, "pEntity"))
        return uFalse;
    // Zero is refused by the entity.
    if (pEntity->mSetMaxSyncJob(maxSyncJob) != uTrue) {
        GSSLOG(LOG_MIN, "<%s> : mSetMaxSyncJob fail", fn);
        return uFalse;
    }
    GSS_TRACE_END(fn);
    return uTrue;
}

Boolean gssAppChgCommitTimerIntv(GssEntity* pEntity, xi64 intv) {
    static const char* fn = "gssAppChgCommitTimerIntv";
    GSS_TRACE_BEGIN(fn);
    if (isNull(fn, pEntity, "pEntity"))
        return uFalse;
    // An interval below 1 is refused. Otherwise the commit timer is restarted, or started if none
    // was running.
    if (pEntity->mChgCommitTimerIntv(intv) != uTrue) {
        GSSLOG(LOG_MIN, "<%s> : mChgCommitTimerIntv fail", fn);
        return uFalse;
    }
    GSS_TRACE_END(fn);
    return uTrue;
}

Boolean gssAppTerm(GssEntity* pEntity) {
    static const char* fn = "gssAppTerm";
    GSS_TRACE_BEGIN(fn);
    if (isNull(fn, pEntity, "pEntity"))
        return uFalse;
    // Nothing may reach the entity once it is gone: the process-wide
    // pointer goes with it.
    if (pEntity == g_GssEntity)
        g_GssEntity = nullptr;
    // The destructor requests the disconnect and cancels the timers; pEntity must not be used
    // afterwards.
    delete pEntity;
    GSS_TRACE_END(fn);
    return uTrue;
}
