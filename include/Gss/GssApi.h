// The public functions of the synchronisation client: create the one
// process-wide entity and connect it to ZOZU, register a shared table (or
// forget a segment's tables when it is attached anew), hand over a table's
// change notice, force a commit, tune the threshold and the commit
// interval, and terminate an entity. Every function checks its arguments
// first and answers uTrue or uFalse. One thread (the event world's).
#ifndef VORM_GSSAPI_H
#define VORM_GSSAPI_H

#include "BkWorld.h"
#include "GssEntity.h"

// The process-wide entity: set by the first successful gssAppInit, cleared
// only when gssAppTerm destroys that very entity.
extern GssEntity* g_GssEntity;

Boolean gssAppInit(BkWorld* pWorld, GssEntity** ppEntity);
Boolean gssAppAddTbl(GssEntity* pEntity, int shmKey, unsigned long shmSize, long tblOffset);
// The table-registration hook's shape.
Boolean gssAppAddTblVoid(void* pEntity, int shmKey, unsigned long shmSize, long tblOffset);
// Forgets every table registered for segment shmKey, before a segment made
// anew under that key registers its own: ZOZU is told the registrations
// as they then stand, with the next one or before the next notices.
Boolean gssAppDropTbls(GssEntity* pEntity, int shmKey);
// The change-notice function's shape: pEntity only has to be non-null, the
// notice always goes to g_GssEntity.
Boolean gssAppSync(void* pEntity, void* pInfo);
Boolean gssAppCommit(GssEntity* pEntity);
Boolean gssAppChgMaxSyncJob(GssEntity* pEntity, xui32 maxSyncJob);
Boolean gssAppChgCommitTimerIntv(GssEntity* pEntity, xi64 intv);
// Destroys the entity: its timers are cancelled, its buffer and queue freed.
Boolean gssAppTerm(GssEntity* pEntity);

#endif
