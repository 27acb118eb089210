// Shared-memory primitives: to-string functions of the shared-table records
// and the rebuild records with their print convention. The records
// themselves are in GenShmType.h; the print forms of the table heads are in
// GenUtil.h (included here for the callers of both).
//
// How a shared table uses GenShmMat, GenMutex and GenSem:
//  1. region size = mChkAlign(head) + mChkAlign of every piece; clear it;
//  2. mShmMat.mInit(region, size);
//  3. mShmMat.mNextPtr(region, sizeof head): reserves the rest of the head;
//  4. one mNextPtr per piece in a fixed order, each stored as its offset
//     from the region start;
//  5. lock: mMutex.mInit() with mMutex.mIsValid = uTrue, or with a semaphore
//     key mSem.mId = mSem.mOpen(key) with mSem.mIsValid = uTrue;
//  6. writers lock and unlock the valid one through GenShmLock, which also
//     tells them when a holder died inside; readers take no lock;
//  7. teardown: mSem.mClose(mSem.mId) or mMutex.mDestroy().
// Nothing here logs: failures write errorData.string and return a failure.
#ifndef VORM_GENSHM_H
#define VORM_GENSHM_H

#include "GenShmType.h"
#include "GenUtil.h"

// Notices of the shared tables that must reach the log although this layer
// does not log (a lock recovered from a dead holder, a refused head): one
// line, and the address inside the segment it is about so that the writer
// can name the segment. Without a writer the line goes to standard error.
typedef void (*GenShmNoticeFn)(const void* where, const xc8* text);
void genShmSetNoticeFn(GenShmNoticeFn fn);
void genShmNotice(const void* where, const xc8* fmt, ...) __attribute__((format(printf, 2, 3)));
// A notice made while the lock at `lock` is held waits until that lock is
// released in this thread (genShmNoticeUnlocked); one waits at a time.
void genShmNoticeAfterUnlock(const void* lock, const xc8* fmt, ...)
    __attribute__((format(printf, 2, 3)));
void genShmNoticeUnlocked(const void* lock);

// Texts in static storage that the next call of the same function overwrites.
xc8* genShmOp2Str(GenShmOp op);
xc8* genShmType2Str(GenShmType type);
xc8* genShmChgInfo2Str(GenShmChgInfo* pInfo);
xc8* genShmVClusterInfo2Str(VClusterInfo* pInfo);

enum GenShmChgRbld : xi32 {
    GenShmChgRbldCopy = 0,
    GenShmChgRbldDel = 1,
    GenShmChgRbldDelAllObj = 2
};

#define GEN_SHM_CHG_RBLD_MAX 256

// Prints: indent x 5 blanks and a head line, then one line per field one
// level deeper. Result: characters written, or 0 when buff is null (text
// replaces errorData) or a line would not fit buffLen (the first stop text
// is kept in errorData).
struct GenShmChgdValRbld {
    xi32 mIdx;
    GenShmChgRbld mTag;
    xui32 mPrint(xc8* buff, xui32 buffLen, xui32 indent);
};

struct GenShmChgInfoRbldVC {
    xi32 mTblId;
    xui32 mVClusterId;
    xi32 mChgdNum; // valid entries of mChgdInfo
    GenShmChgdValRbld mChgdInfo[GEN_SHM_CHG_RBLD_MAX];
    xui32 mPrint(xc8* buff, xui32 buffLen, xui32 indent);
};

// Sample record of the print convention.
struct GenBaseObj {
    xc8 baseChar[1024];
    void* basePtr;
    xi32 baseInt;
    xui32 priority;
    xui32 mPrint(xc8* buff, xui32 buffLen, xui32 indent);
};

#endif
