// System V shared memory by key. Segments are locked in memory (SHM_LOCK);
// a process without the right to lock logs that and goes on. Every failure
// returns -1000 after a MAJ line; a failed attach is a failure too, and
// leaves *ptr null. The notices of the shared tables (GenShm.h) are logged
// as CRIT lines naming the segment once a process uses these calls.
#ifndef VORM_USHM_H
#define VORM_USHM_H

#include "ComType.h"

#include <sys/types.h>

#define USHM_FAIL (-1000)

// The id, or -1000 when there is no segment; logs nothing.
xi32 uShmIsExist(key_t key);
// Permission bits of every segment this process creates: 0660 unless set
// (processes of other accounts share a segment through a group, never
// through world access). Only the nine permission bits are kept.
void uShmSetMode(xui32 mode);
xui32 uShmGetMode();
// Creates a new segment (exclusive, the mode above); does not attach.
xi32 uShmCreate(key_t key, xsize_t size);
// Opens the segment, creating it (the mode above) when absent, and attaches it.
xi32 uShmOpen(key_t key, xsize_t size, void** ptr);
// Attaches an existing segment of at least size bytes.
xi32 uShmAttach(key_t key, xsize_t size, void** ptr);
// An existing segment must have exactly size bytes (*isShmReuse uTrue); an
// absent one is created (*isShmReuse uFalse).
xi32 uShmOpenBySize(key_t key, xsize_t size, void** ptr, Boolean* isShmReuse);
// With baseAddr: attaches the existing segment there (SHM_REMAP, no lock);
// without: as uShmOpen.
xi32 uShmOpenByAddr(key_t key, xsize_t size, void** ptr, xc8* baseAddr);
xi32 uShmClose(void* ptr);
xi32 uShmDelete(xi32 id);

#endif
