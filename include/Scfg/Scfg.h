// The configuration client: read access to the platform's configuration
// segment (filled by the supervisor) through the process's one manager,
// gShmMng, and write access to this process's own block-status record.
//
// The library is one process-wide state: scfgOpen attaches the segment and
// sets an open flag, scfgClose clears it for every user in the process (a
// flag, not a count). Every query copies whole records out of the segment
// and answers from the copy; a failed query leaves its outputs untouched.
// Results are ScfgRtn codes (scfgRtn2Str gives their texts); text results
// live in static buffers that the next call overwrites, so nothing here is
// re-entrant. One thread uses the library.
//
// Block-status publishing: scfgStartTimestamp marks start-up complete and
// starts a heartbeat on the wheel timers; each heartbeat clears mStamp,
// keeps mComp set and adopts the record's mLogLevel/mLogMask as g_logLev and
// g_procMask. Record updates hold the block-status list's lock from look-up
// to write and change only their own fields, in place.
#ifndef VORM_SCFG_H
#define VORM_SCFG_H

#include "ScfgType.h"

#include <cstddef>
#include <sys/types.h>

class BkWorld;

// ------------------------------------------------------------ results, open, close

// The result's text: the constant table row when buf is null, else a copy in
// buf (at most 10 bytes with the terminator). Null for a value outside 0..6.
const xc8* scfgRtn2Str(ScfgRtn rtn, xc8* buf);

ScfgRtn scfgOpen();
ScfgRtn scfgClose();
Boolean scfgIsOpen();

// Texts of the segment's first header; answer whenever the manager is open.
// buf (may be null) must hold 64 bytes.
const xc8* scfgGetLibCrtTime(xc8* buf);
const xc8* scfgGetLibVersion(xc8* buf);
ScfgRtn scfgGetSignature(xui64* pSignature);
ScfgRtn scfgGetLoadingStatus(Boolean* isComplete);

// ------------------------------------------------------------ formatters

// "%s sts(%s) tmID(%u) pid(%u)"; an empty text for a null record.
const xc8* scfgUtilBlkSts2Str(BlkSts* blkSts);
// Local time as "%04d/%02d/%02d %02d:%02d:%02d".
const xc8* scfgUtilTimeStamp2Str(xTimeStamp time);
// "Link(%s:%u) hostID(%u) HostIP(%s:%s) linkNum(%u)"; empty for a null record.
const xc8* scfgLinkSet2Str(LinkSet* linkSet);

// ------------------------------------------------------------ system parameters and keys

// value must hold 64 bytes.
ScfgRtn scfgGetSysParamValue(const xc8* name, xc8* value);
// scfgRtnBadVal, buffer untouched, when the value and its NUL exceed size.
ScfgRtn scfgGetSysParamValue(const xc8* name, xc8* value, size_t size);
// The sized form for this system's own optional settings (SHM_MODE,
// LOG_FILE_MODE, IPC_ANSWER_PROOF, IPC_PEER_ADDR_CHECK, SLD_SPOKE_GROUP,
// SLD_UNMIRRORED_MAX_KEYS): one that is not set gives scfgRtnNotExist
// without a line, as its absence is the usual case; the platform's
// parameters go through the form above.
ScfgRtn scfgGetOptSysParamValue(const xc8* name, xc8* value, size_t size);
ScfgRtn scfgGetShmKey(const xc8* keyName, xui32* pKey);
ScfgRtn scfgGetSemKey(const xc8* keyName, xui32* pKey);

// ------------------------------------------------------------ block-status publishing

// Default and bound of the heartbeat interval (system parameter
// RODA_TIMESTAMP_INTV, seconds): the largest count whose milliseconds fit
// 32 bits.
#define SCFG_STAMP_INTV_PARAM "RODA_TIMESTAMP_INTV"
#define SCFG_STAMP_INTV_DEF 1
#define SCFG_STAMP_INTV_MAX 4294967u

// Start-up mark, then an endless heartbeat timer (TTM_100Msec) on pWorld.
ScfgRtn scfgStartTimestamp(BkWorld* pWorld, IpcID ipcID);
// mComp := uTrue and the process's current log words into the record.
ScfgRtn scfgSetBlkStartupComp(IpcID ipcID);
// One heartbeat: mStamp := 0, mComp kept set; with logCheck the record's log
// words become g_logLev and g_procMask.
ScfgRtn scfgSetBlkTimestamp(IpcID ipcID, Boolean logCheck);
// Release and build-time texts, each at most 63 characters.
ScfgRtn scfgPutVersion(IpcID ipcID, const xc8* version, const xc8* time);
// Process id and load time of any instance's record.
ScfgRtn scfgSetBlkInfo(IpcID ipcID, pid_t pid, xTimeStamp loadTime);

// Block, instance, host, link-set and subsystem queries.
#include "ScfgQuery.h"

#endif
