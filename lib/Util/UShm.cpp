/*
 * Wraps the System V shared memory calls so that failures come back as USHM_FAIL and are mostly
 * logged with the errno text. The opening functions differ in whether they may create a segment,
 * insist on a new one, compare its size or map it at a given address. Those that create or attach
 * first install a notice writer, which names the segment around an address by looking it up in the
 * process's memory map. Detaching and removing are separate steps: one takes the mapped address,
 * the other the segment id.
 */
#include "UShm.h"
#include "GenShm.h"
#include "UtilLog.h"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

static xui32 s_shmMode = 0660;

void uShmSetMode(xui32 mode) {
    // Only permission bits pass, so a mode cannot bring in shmget flags such as IPC_CREAT (01000).
    s_shmMode = mode & 0777;
}

xui32 uShmGetMode() {
    return s_shmMode;
}

// Read anew at each use, so a changed mode applies to later calls, while existing segments keep
// their permissions.
#define SHM_MODE ((int)s_shmMode)

// Names the System V segment mapped at `where` ("key 0x00005001 id 3"), from
// the process's own map; "unknown segment" when it is none.
static void uShmNameOf(const void* where, xc8* out, size_t size) {
    // Written first, so that each early exit leaves a usable text in out.
    snprintf(out, size, "unknown segment");
    FILE* f = fopen("/proc/self/maps", "r");
    if (f == nullptr)
        return;
    const uintptr_t a = reinterpret_cast<uintptr_t>(where);
    xc8 line[512];
    while (fgets(line, sizeof(line), f) != nullptr) {
        uintptr_t lo = 0, hi = 0;
        unsigned long ino = 0;
        int pathAt = 0;
        // %n is not counted by sscanf, so 3 means both bounds and the inode were read. For a
        // System V mapping the inode column holds the segment id: a line ending in "3
        // /SYSV00005001" gives key 0x00005001 id 3.
        if (sscanf(line, "%" SCNxPTR "-%" SCNxPTR " %*s %*s %*s %lu %n", &lo, &hi, &ino, &pathAt) <
                3 ||
            a < lo || a >= hi)
            continue;
        const xc8* path = line + pathAt;
        unsigned key = 0;
        if (pathAt > 0 && sscanf(path, "/SYSV%8x", &key) == 1)
            snprintf(out, size, "key 0x%08x id %lu", key, ino);
        // Mappings do not overlap, so no later line can contain the address.
        break;
    }
    fclose(f);
}

static void uShmNotice(const void* where, const xc8* text) {
    xc8 seg[64];
    uShmNameOf(where, seg, sizeof(seg));
    UAPPLOG(LOG_CRIT, "%s; segment(%s)", text, seg);
}

// Once per process: a writer installed afterwards stays.
static void uShmUseNotices() {
    static bool done = false;
    if (!done) {
        done = true;
        genShmSetNoticeFn(uShmNotice);
    }
}

static void uShmLock(xi32 id, const xc8* fmt) {
    // A failed lock is only logged, because the segment works without it; its pages may then be
    // swapped. fmt needs exactly one %s, for the error text.
    if (shmctl(id, SHM_LOCK, nullptr) < 0)
        UAPPLOG(LOG_MAJ, fmt, strerror(errno));
}

// Attaches into *ptr; on failure logs, leaves *ptr null and returns false.
static bool uShmAt(xi32 id, void** ptr, const xc8* who) {
    void* p = shmat(id, nullptr, 0);
    // shmat reports failure as (void*)-1, so a null test would miss it.
    if (p == (void*)-1) {
        UAPPLOG(LOG_MAJ, "<%s> shmat() error(%s)", who, strerror(errno));
        return false;
    }
    *ptr = p;
    return true;
}

xi32 uShmIsExist(key_t key) {
    // Size 0 and no flags look the key up without creating a segment or checking its size.
    int id = shmget(key, 0, 0);
    return id < 0 ? USHM_FAIL : id;
}

xi32 uShmCreate(key_t key, xsize_t size) {
    uShmUseNotices();
    errno = 0;
    // IPC_EXCL makes an existing key an error, so success proves that this call made the segment.
    // It is not mapped yet.
    int id = shmget(key, size, IPC_CREAT | IPC_EXCL | SHM_MODE);
    if (id < 0) {
        UAPPLOG(LOG_MAJ, "<uShmCreate()> shmget() error(%s)", strerror(errno));
        return USHM_FAIL;
    }
    uShmLock(id, "<uShmCreate() shmctl(SHM_LOCK) error(%s)");
    return id;
}

xi32 uShmOpen(key_t key, xsize_t size, void** ptr) {
    uShmUseNotices();
    errno = 0;
    *ptr = nullptr;
    // Without IPC_EXCL an existing segment is taken over. The kernel refuses one smaller than size
    // but accepts a larger one.
    int id = shmget(key, size, IPC_CREAT | SHM_MODE);
    if (id < 0) {
        UAPPLOG(LOG_MAJ, "<uShmOpen()> shmget() error(%s)", strerror(errno));
        return USHM_FAIL;
    }
    uShmLock(id, "<uShmOpen() shmctl(SHM_LOCK) error(%s)");
    if (!uShmAt(id, ptr, "uShmOpen()"))
        return USHM_FAIL;
    return id;
}

xi32 uShmAttach(key_t key, xsize_t size, void** ptr) {
    uShmUseNotices();
    errno = 0;
    *ptr = nullptr;
    // There is no IPC_CREAT here, so a missing key is a failure, which lets callers poll for a
    // segment made elsewhere.
    int id = shmget(key, size, SHM_MODE);
    if (id < 0) {
        UAPPLOG(LOG_MAJ, "<uShmAttach(key=%x)> shmget() error(%s)", (unsigned)key, strerror(errno));
        return USHM_FAIL;
    }
    uShmLock(id, "<uShmAttach() shmctl(SHM_LOCK) error(%s)");
    if (!uShmAt(id, ptr, "uShmAttach()"))
        return USHM_FAIL;
    return id;
}

xi32 uShmOpenBySize(key_t key, xsize_t size, void** ptr, Boolean* isShmReuse) {
    uShmUseNotices();
    errno = 0;
    *ptr = nullptr;
    int id = shmget(key, 0, 0);
    if (id >= 0) {
        struct shmid_ds ds;
        if (shmctl(id, IPC_STAT, &ds) < 0) {
            UAPPLOG(LOG_MAJ, "<uShmOpenBySize()> shmctl() error(%s): id(%d) key(%d)",
                    strerror(errno), id, (int)key);
            return USHM_FAIL;
        }
        // shmget would accept a larger segment, so the sizes are compared exactly: asking for 100
        // when 200 exist fails.
        if (ds.shm_segsz != size) {
            UAPPLOG(LOG_MAJ,
                    "<uShmOpenBySize()> shm size error: request size(%d) != current size(%d)",
                    (int)size, (int)ds.shm_segsz);
            return USHM_FAIL;
        }
        *isShmReuse = uTrue;
    } else {
        id = shmget(key, size, IPC_CREAT | SHM_MODE);
        if (id < 0) {
            UAPPLOG(LOG_MAJ, "<uShmOpenBySize()> shmget() error(%s)", strerror(errno));
            return USHM_FAIL;
        }
        *isShmReuse = uFalse;
    }
    uShmLock(id, "<uShmOpenBySize() shmctl(SHM_LOCK) error(%s)");
    if (!uShmAt(id, ptr, "uShmOpenBySize()"))
        return USHM_FAIL;
    return id;
}

xi32 uShmOpenByAddr(key_t key, xsize_t size, void** ptr, xc8* baseAddr) {
    uShmUseNotices();
    errno = 0;
    *ptr = nullptr;
    int id;
    void* p;
    if (baseAddr != nullptr) {
        id = shmget(key, 0, 0);
        if (id < 0) {
            UAPPLOG(LOG_MAJ, "<uShmOpen()> shmget() error(%s)", strerror(errno));
            return USHM_FAIL;
        }
        UAPPLOG(LOG_MAJ, "<uShmOpenByAddr(id=%d)> Try baseAddr(%p)", id, (void*)baseAddr);
        // SHM_REMAP replaces whatever is mapped in that range. The address must be suitably
        // aligned, since no rounding is requested, and the size argument plays no part in this
        // branch.
        p = shmat(id, baseAddr, SHM_REMAP);
        if (p == (void*)-1) {
            UAPPLOG(LOG_MAJ, "<uShmOpenByAddr()> shmat() error(%s)", strerror(errno));
            return USHM_FAIL;
        }
        UAPPLOG(LOG_MAJ, "<uShmOpenByAddr(id=%d key=%x)> attach(%p) <--(%p)", id, (unsigned)key, p,
                (void*)baseAddr);
    } else {
        id = shmget(key, size, IPC_CREAT | SHM_MODE);
        if (id < 0) {
            UAPPLOG(LOG_MAJ, "<uShmOpenByAddr()> shmget() error(%s)", strerror(errno));
            return USHM_FAIL;
        }
        uShmLock(id, "<uShmOpen() shmctl(SHM_LOCK) error(%s)");
        UAPPLOG(LOG_MAJ, "<uShmOpenByAddr(id=%d)>", id);
        p = shmat(id, nullptr, 0);
        if (p == (void*)-1) {
            UAPPLOG(LOG_MAJ, "<uShmOpenByAddr()> shmat() error(%s)", strerror(errno));
            return USHM_FAIL;
        }
        UAPPLOG(LOG_MAJ, "<uShmOpenByAddr(id=%d key=%x)> attach(%p)", id, (unsigned)key, p);
    }
    *ptr = p;
    return id;
}

xi32 uShmClose(void* ptr) {
    errno = 0;
    // ptr must be the address that shmat returned. The segment itself stays in existence.
    if (shmdt(ptr) < 0) {
        UAPPLOG(LOG_MAJ, "<uShmClose()> shmdt() error(%s)", strerror(errno));
        return USHM_FAIL;
    }
    return 0;
}

xi32 uShmDelete(xi32 id) {
    errno = 0;
    // Linux destroys the segment only after the last process has detached, so existing mappings
    // stay usable.
    if (shmctl(id, IPC_RMID, nullptr) < 0) {
        UAPPLOG(LOG_MAJ, "<uShmDelete()> shmctl() error(%s)", strerror(errno));
        return USHM_FAIL;
    }
    return 0;
}
