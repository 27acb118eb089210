// In-place updates of one block-status record of the configuration segment.
//
// The supervisor writes the same records from its own process. A copy-out,
// change, store-back would put back every field as it was read (losing the
// supervisor's changes made meanwhile) and would store again a record that
// the supervisor removed meanwhile. Here the list's process-shared lock is
// held from the look-up to the last changed byte, and only the editor's own
// fields are written.
#ifndef VORM_SCFGBLKSTS_H
#define VORM_SCFGBLKSTS_H

#include "ScfgType.h"

// Changes the named fields of the record in place and may copy fields out
// into arg. Runs under the list's lock: no logging, no calls out. Its result
// is handed back (scfgRtnSucc, or a refusal that must leave rec untouched).
typedef ScfgRtn (*ScfgBlkStsEditFn)(BlkSts* rec, void* arg);

// The first used record, in slot order, whose mIpcID equals ipcID is handed
// to edit under the lock. scfgRtnNotExist when the manager is not open or no
// such record exists (nothing is written); scfgRtnFail when the lock cannot
// be taken or given back (the reason is in errorData); else edit's result.
ScfgRtn scfgBlkStsUpdateLocked(IpcID ipcID, ScfgBlkStsEditFn edit, void* arg);

#endif
