// System V shared memory by key. Segments are locked in memory (SHM_LOCK);
// a process without the right to lock logs that and goes on. Every failure
// returns -1000 after a MAJ line; a failed attach is a failure too, and
// leaves *ptr null.
#ifndef VORM_USHM_H
#define VORM_USHM_H

#include "ComType.h"

#include <sys/types.h>

#define USHM_FAIL (-1000)

// The id, or -1000 when there is no segment; logs nothing.
xi32 uShmIsExist(key_t key);
// Creates a new segment (exclusive, mode 0777); does not attach.
xi32 uShmCreate(key_t key, xsize_t size);
// Opens the segment, creating it when absent, and attaches it.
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
