/*
 * Gathers helpers for tables in shared memory. GenShmMat hands out consecutive pieces of a region,
 * and GenSem wraps a set of three System V semaphores for opening, closing and locking. Notices go
 * to a registered function or to stderr; one that arises under a lock is held per thread until
 * genShmNoticeUnlocked is called for that lock. The remaining functions turn enum values and
 * records into text, with the mPrint methods writing through GenPrint so that they stay within the
 * caller's buffer.
 */
#include "GenShm.h"

#include <sys/ipc.h>
#include <sys/sem.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

// ---- GenShmMat ----

static const size_t kMatSize = sizeof(GenShmMat); // 56

// Sets up the allocator for a region whose first 56 bytes are set aside for the allocator itself.
// A buffSize of 1005 leaves 949 bytes, of which 944 are used.
Boolean GenShmMat::mInit(char* pBuff, size_t buffSize) {
    if (pBuff == nullptr) {
        genErrSet("Invalid NULL buff for mInit()\n");
        return uFalse;
    }
    if (buffSize <= kMatSize) {
        genErrSet("Invalid size(%lu/%lu/%lu) for mInit()\n", (unsigned long)(buffSize - kMatSize),
                  (unsigned long)buffSize, (unsigned long)kMatSize);
        return uFalse;
    }
    mBuffAddr = (xui64)(uintptr_t)pBuff;
    mBuffSize = buffSize;
    mOffset = (xptrdiff_t)kMatSize;
    // Callers pass multiples of 8; any odd tail is left unused so that no
    // piece can reach past the region.
    mTotSize = (buffSize - kMatSize) & ~(size_t)7;
    mFreeSize = mTotSize;
    mCurOffset = (xptrdiff_t)kMatSize;
    mIsFirstNextPtr = uTrue;
    return uTrue;
}

// Works from the caller's pBuff and not from mBuffAddr, so the offsets also serve a process that
// has the region mapped at another address.
void* GenShmMat::mNextPtr(char* pBuff, size_t dataSize) {
    if (pBuff == nullptr) {
        genErrSet("Invalid NULL buff for mNextPtr()\n");
        return nullptr;
    }
    size_t piece;
    bool tooBig;
    // The first request is taken to include the allocator's own bytes: asking for 120 uses up 64
    // more, before any rounding. The pointer returned is still pBuff + 56.
    if (mIsFirstNextPtr) {
        // The allocator's own 56 bytes already count as handed out.
        piece = dataSize <= kMatSize ? 0 : mChkAlign(dataSize - kMatSize);
        tooBig = dataSize > kMatSize && piece < dataSize - kMatSize; // rounding wrapped
    } else {
        piece = mChkAlign(dataSize);
        tooBig = piece < dataSize;
    }
    if (tooBig || piece > mFreeSize) {
        genErrSet("Invalid size(%lu/%lu/%lu) for gSNextPtr()\n", (unsigned long)dataSize,
                  (unsigned long)piece, (unsigned long)mFreeSize);
        return nullptr;
    }
    // Cleared only on success, so a refused first request can be repeated with a smaller size.
    mIsFirstNextPtr = uFalse;
    void* p = pBuff + mCurOffset;
    mFreeSize -= piece;
    mCurOffset += (xptrdiff_t)piece;
    return p;
}

void GenShmMat::mClean(char* pBuff) {
    if (pBuff == nullptr) {
        genErrSet("Invalid NULL for mClean()\n");
        return;
    }
    // Only the counters go back; the region's bytes stay, and earlier pieces will be handed out
    // again.
    mFreeSize = mTotSize;
    mCurOffset = mOffset;
}

// ---- notices ----

static GenShmNoticeFn s_noticeFn = nullptr;

// nullptr sends notices to stderr again.
void genShmSetNoticeFn(GenShmNoticeFn fn) {
    s_noticeFn = fn;
}

void genShmNotice(const void* where, const xc8* fmt, ...) {
    // Longer notices are cut at 511 characters.
    xc8 text[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof(text), fmt, ap);
    va_end(ap);
    if (s_noticeFn != nullptr)
        s_noticeFn(where, text);
    else
        fprintf(stderr, "%s\n", text);
}

// The notice of a recovered lock waits until the lock is given back: nothing
// but the table's change runs under it.
static thread_local const void* s_pendingLock = nullptr;
static thread_local xc8 s_pendingText[512];

// Formats at once, as the arguments may no longer hold after the unlock. Each thread keeps one
// pending notice, so a second call before delivery replaces the first.
void genShmNoticeAfterUnlock(const void* lock, const xc8* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(s_pendingText, sizeof(s_pendingText), fmt, ap);
    va_end(ap);
    s_pendingLock = lock;
}

// To be called once the lock has been given back. Does nothing unless this thread holds a notice
// for that same lock.
void genShmNoticeUnlocked(const void* lock) {
    if (s_pendingLock == nullptr || s_pendingLock != lock)
        return;
    // Cleared before delivery, so a notice function that takes and releases the same lock does not
    // set off the notice again.
    s_pendingLock = nullptr;
    genShmNotice(lock, "%s", s_pendingText);
}

// ---- GenSem ----

#define IPC_SEM_MAXPROC_NUM 1000

// Semaphore 0 is the lock, 1 counts the free open slots and 2 guards a close in progress. SEM_UNDO
// makes the kernel take a step back when the process ends, so a process that dies does not keep
// the lock or a slot.
static struct sembuf op_open[1] = {{1, -1, SEM_UNDO}};
static struct sembuf op_close[3] = {{2, 0, 0}, {2, 1, SEM_UNDO}, {1, 1, SEM_UNDO}};
static struct sembuf op_unlock[1] = {{2, -1, SEM_UNDO}};
// The 99 is a placeholder; genSemOp sets sem_op before each use.
static struct sembuf op_op[1] = {{0, 99, SEM_UNDO}};

xi32 GenSem::mOpen(key_t key) {
    // 0 is IPC_PRIVATE, which would not name a shared set, and -1 is what ftok returns on failure.
    if (key == 0 || key == -1)
        return -1;
    // Without IPC_CREAT this only finds an existing set.
    int id = semget(key, 3, 0);
    if (id < 0) {
        genErrSet("<GenSem::mOpen()> semget() error(%s)", strerror(errno));
        return -1;
    }
    // Takes one open slot, and waits if none is free.
    if (semop(id, op_open, 1) < 0) {
        genErrSet("<GenSem::mOpen()> Can't Open semop() error(%s)", strerror(errno));
        return -1;
    }
    return id;
}

xi32 GenSem::mClose(xi32 id) {
    // The three steps happen together or not at all: wait until no other close is running, raise
    // the guard, give the slot back. Each later path has to lower the guard, or the next mClose
    // would wait.
    if (semop(id, op_close, 3) < 0) {
        genErrSet("<GenSem::mClose()> semop() error(%s)", strerror(errno));
        return -1;
    }
    int val = semctl(id, 1, GETVAL);
    if (val < 0) {
        genErrSet("<GenSem::mClose()> Can't GETVAL semctl() error(%s)", strerror(errno));
        (void)semop(id, op_unlock, 1); // do not leave the close guard raised
        return -1;
    }
    if (val > IPC_SEM_MAXPROC_NUM) {
        genErrSet("<GenSem::mClose()> Invalid Stats(semval > IPC_SEM_MAXPROC_NUM");
        (void)semop(id, op_unlock, 1);
        return -1;
    }
    if (semop(id, op_unlock, 1) < 0) {
        genErrSet("<GenSem::mClose()> Can't Unlock semop() error(%s)", strerror(errno));
        return -1;
    }
    return 0;
}

// -1 waits until semaphore 0 is above zero and takes it, 1 gives it back. A signal can interrupt
// the wait; that also returns -1, and the lock is then not held.
static xi32 genSemOp(xi32 id, short val) {
    op_op[0].sem_op = val;
    if (semop(id, op_op, 1) < 0) {
        genErrSet("<sem_op()> semop() error(%s)", strerror(errno));
        return -1;
    }
    return 0;
}

xi32 GenSem::mLock(xi32 id) {
    return genSemOp(id, -1);
}
xi32 GenSem::mUnlock(xi32 id) {
    return genSemOp(id, 1);
}

// ---- texts ----

xc8* genShmOp2Str(GenShmOp op) {
    static xc8 buf[32];
    switch (op) {
    case genShmOp_Set:
        return (xc8*)"genShmOp_Set";
    case genShmOp_Reset:
        return (xc8*)"genShmOp_Reset";
    case genShmOp_Update:
        return (xc8*)"genShmOp_Update";
    case genShmOp_Clean:
        return (xc8*)"genShmOp_Clean";
    }
    snprintf(buf, sizeof(buf), "uknown(%u)", (unsigned)op);
    return buf;
}

xc8* genShmType2Str(GenShmType type) {
    static xc8 buf[32];
    switch (type) {
    case genShmType_UId:
        return (xc8*)"genShmType_UId";
    case genShmType_Hash:
        return (xc8*)"genShmType_Hash";
    case genShmType_Array:
        return (xc8*)"genShmType_Array";
    case genShmType_Tree:
        return (xc8*)"genShmType_Tree";
    }
    snprintf(buf, sizeof(buf), "uknown(%u)", (unsigned)type);
    return buf;
}

// The text stays valid until the next call. The operation name comes from a different static
// buffer, so source and target of the snprintf do not overlap.
xc8* genShmChgInfo2Str(GenShmChgInfo* pInfo) {
    static xc8 buf[256];
    if (pInfo == nullptr)
        return (xc8*)"NULL";
    snprintf(buf, sizeof(buf), "tblId(%u) clustId(%u) %s index(%u)", pInfo->mTblId, pInfo->mClustId,
             genShmOp2Str(pInfo->mOp), pInfo->mIndex);
    return buf;
}

xc8* genShmVClusterInfo2Str(VClusterInfo* pInfo) {
    static xc8 buf[256];
    snprintf(buf, sizeof(buf), "vclustId(%u) size(%lu) offset(%lu)", pInfo->mVClusterId,
             (unsigned long)pInfo->mSize, (unsigned long)pInfo->mOffset);
    return buf;
}

// ---- prints ----

namespace {

// One print in progress: characters written so far into buff of buffLen.
struct GenPrint {
    xc8* buff;
    xui32 buffLen;
    xui32 indent;
    xui32 len;

    // The caller must have made sure that n blanks and the terminating zero still fit.
    void blanks(xui32 n) {
        memset(buff + len, ' ', n);
        len += n;
        buff[len] = 0;
    }

    void put(const xc8* fmt, va_list ap) {
        int n = vsnprintf(buff + len, buffLen - len, fmt, ap);
        // vsnprintf returns the length the full text would have had. With 20 bytes left and a text
        // of 30, only 19 were written, so len moves by 19 and stays on the terminating zero.
        if (n > 0)
            len += ((xui32)n < buffLen - len) ? (xui32)n : buffLen - len - 1;
    }

    // The head line. It is checked against buffLen as well, so that a tiny
    // buffer is refused instead of overrun; the refusal carries the first
    // field's stop text.
    bool head(const xc8* line, const xc8* firstField) {
        // The >= keeps one byte for the terminating zero: the 21-character head line of GenBaseObj
        // at indent 1 needs 5 + 21 = 26, so buffLen must be at least 27.
        xui64 need = (xui64)indent * 5 + strlen(line);
        if (need >= buffLen) {
            genErrSetFirst("<mPrint> Exceed buffLen(%d) at %s", (int)buffLen, firstField);
            return false;
        }
        blanks(indent * 5);
        memcpy(buff + len, line, strlen(line) + 1);
        len += (xui32)strlen(line);
        return true;
    }

    // Checks room for the indent and reserve characters before writing. After that 21-character
    // head line at indent 0, basePtr needs 21 + 5 + 21 = 47, so buffLen must be at least 48. A
    // value longer than its reserve is cut by put and does not overrun the buffer. The format
    // attribute counts the hidden this as argument 1, hence 4 and 5.
    bool field(xui32 reserve, const xc8* name, const xc8* fmt, ...)
        __attribute__((format(printf, 4, 5))) {
        if ((xui64)len + (xui64)(indent + 1) * 5 + reserve >= buffLen) {
            genErrSetFirst("<mPrint> Exceed buffLen(%d) at %s", (int)buffLen, name);
            return false;
        }
        blanks((indent + 1) * 5);
        va_list ap;
        va_start(ap, fmt);
        put(fmt, ap);
        va_end(ap);
        return true;
    }
};

} // namespace

// Returns the number of characters written without the terminating zero, or 0 when something did
// not fit. The chain stops at the first refusal, and buff may then hold the fields printed before
// it.
xui32 GenBaseObj::mPrint(xc8* buff, xui32 buffLen, xui32 indent) {
    if (buff == nullptr) {
        genErrSet("<GenBaseObj::mPrint> buff is NULL");
        return 0;
    }
    GenPrint p{buff, buffLen, indent, 0};
    if (!p.head("<GenBaseObj::mPrint>\n", "basePtr") ||
        !p.field(21, "basePtr", "basePtr = %p\n", basePtr) ||
        !p.field(35, "baseInt", "baseInt = 0x%X(%d)\n", (unsigned)baseInt, baseInt) ||
        !p.field(36, "priority", "priority = 0x%X(%d)\n", priority, (int)priority))
        return 0;
    return p.len;
}

xui32 GenShmChgdValRbld::mPrint(xc8* buff, xui32 buffLen, xui32 indent) {
    if (buff == nullptr) {
        genErrSet("<GenShmChgdValRbld::mPrint> buff is NULL");
        return 0;
    }
    GenPrint p{buff, buffLen, indent, 0};
    if (!p.head("<GenShmChgdValRbld::mPrint>\n", "mIdx") ||
        !p.field(32, "mIdx", "mIdx = 0x%X(%d)\n", (unsigned)mIdx, mIdx) ||
        !p.field(32, "mTag", "mTag = 0x%X(%d)\n", (unsigned)mTag, (int)mTag))
        return 0;
    return p.len;
}

xui32 GenShmChgInfoRbldVC::mPrint(xc8* buff, xui32 buffLen, xui32 indent) {
    if (buff == nullptr) {
        genErrSet("<GenShmChgInfoRbldVC::mPrint> buff is NULL");
        return 0;
    }
    GenPrint p{buff, buffLen, indent, 0};
    if (!p.head("<GenShmChgInfoRbldVC::mPrint>\n", "mTblId") ||
        !p.field(34, "mTblId", "mTblId = 0x%X(%d)\n", (unsigned)mTblId, mTblId) ||
        !p.field(39, "mVClusterId", "mVClusterId = 0x%X(%d)\n", mVClusterId, (int)mVClusterId) ||
        !p.field(36, "mChgdNum", "mChgdNum = 0x%X(%d)\n", (unsigned)mChgdNum, mChgdNum))
        return 0;
    // The count is read from the record: never past the array.
    xi32 num = mChgdNum < GEN_SHM_CHG_RBLD_MAX ? mChgdNum : GEN_SHM_CHG_RBLD_MAX;
    // A negative count prints no entries.
    for (xi32 printLoopIdx = 0; printLoopIdx < num; ++printLoopIdx) {
        if (!p.field(25, "mChgdInfo", "mChgdInfo Index = %4d\n", printLoopIdx))
            return 0;
        // The entry prints into the rest of the buffer with the rest of its length, one level
        // deeper. Its 0 can only mean failure, since even the head line has characters, so the
        // whole print is given up.
        xui32 n = mChgdInfo[printLoopIdx].mPrint(buff + p.len, buffLen - p.len, indent + 1);
        if (n == 0) {
            genErrSetFirst("<mChgdInfo[printLoopIdx]::mPrint> Error");
            return 0;
        }
        p.len += n;
    }
    return p.len;
}
