/*
 * Manages a shared segment made of a UShmHead followed by the user's data. A master creates the
 * segment, or takes an existing one, and fills the head of a new one; other processes poll until
 * the segment exists. Both then wait for a nonzero size in the head, which signals that the head
 * is complete, and compare it with the requested size. Only a match makes the handler valid.
 * Closing detaches the segment, and a master also removes it.
 */
#include "UShmHandler.h"
#include "UShm.h"
#include "UtilLog.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#define USHM_HEAD_SIZE sizeof(UShmHead)

xc8* STR_UShmHead(UShmHead* pHead) {
    // The text lives in one static buffer, so each call overwrites the result of the previous one.
    static xc8 buf[128];
    buf[0] = 0;
    if (pHead == nullptr)
        return buf;
    struct tm tmv;
    time_t sec = pHead->mCreateTime.tv_sec;
    memset(&tmv, 0, sizeof(tmv));
    localtime_r(&sec, &tmv);
    // struct tm counts years from 1900 and months from 0, so 124 and 0 print as 2024.01.
    snprintf(buf, sizeof(buf), "CreatedTime(%04d.%02d.%02d %02d:%02d:%02d.%06ld) Size(%lu)",
             tmv.tm_year + 1900, tmv.tm_mon + 1, tmv.tm_mday, tmv.tm_hour, tmv.tm_min, tmv.tm_sec,
             (long)pHead->mCreateTime.tv_usec, (unsigned long)pHead->mSize);
    return buf;
}

// The head's size is written by another process; read it afresh each time.
static inline xui64 uShmHeadSize(UShmHead* pHead) {
    // Acquire pairs with the release store in mOpen: whoever sees the nonzero size also sees the
    // cleared data and the creation time.
    return __atomic_load_n(&pHead->mSize, __ATOMIC_ACQUIRE);
}

UShmHandler::UShmHandler()
    : mShmHead(nullptr), mShmID(USHM_FAIL), mShmPtr(nullptr), mKey(0), mSize(0), mMaxRetryCnt(60),
      mIsMaster(uFalse), mIsCreated(uFalse), mIsValid(uFalse) {}

UShmHandler::~UShmHandler() {
    mCloseSteps();
}

Boolean UShmHandler::mClose() {
    mCloseSteps();
    return uTrue;
}

void UShmHandler::mCloseSteps() {
    if (mShmHead != nullptr) {
        // Detaching needs the head address, which is what shmat returned; mShmPtr lies behind it.
        uShmClose(mShmHead);
        UAPPLOG(LOG_MAJ, "<UShmHandler::mClose> uShmClose(mUShmPtr: %p) OK", (void*)mShmHead);
        mShmHead = nullptr;
        mShmPtr = nullptr;
    }
    // The master role decides, not mIsCreated, so a master also removes a segment it found already
    // there. Resetting mShmID keeps the destructor from removing it again after mClose.
    if (mIsMaster && mShmID != USHM_FAIL) {
        UAPPLOG(LOG_MAJ, "<UShmHandler::mClose> Shared memory(0x%08x) ID(%u)Try Deleted",
                (unsigned)mKey, (unsigned)mShmID);
        uShmDelete(mShmID);
        mShmID = USHM_FAIL;
    }
    mIsValid = uFalse;
}

Boolean UShmHandler::mChgMaxRetryCnt(xui32 maxRetryCnt) {
    // Only an open handler accepts a new count, yet the waiting happens inside mOpen, so the count
    // takes effect when the handler is closed and opened again.
    if (!mIsValid) {
        UAPPLOG(LOG_MIN, "<%s> : first initialized by mOpen()", "mChgMaxRetryCnt");
        return uFalse;
    }
    UAPPLOG(LOG_DEB0, "<%s> : MaxRetryCnt (%u) => (%u)", "mChgMaxRetryCnt", mMaxRetryCnt,
            maxRetryCnt);
    mMaxRetryCnt = maxRetryCnt;
    return uTrue;
}

Boolean UShmHandler::mOpen(xi32 key, xsize_t size, Boolean isMaster) {
    if (mMaxRetryCnt == 0) {
        mMaxRetryCnt = 10;
        UAPPLOG(LOG_MAJ, "<UShmHandler::mOpen> Initialize MaxRetryCnt(%u)", mMaxRetryCnt);
    }
    if (mIsValid) {
        // Opening again with the same arguments succeeds without doing anything. Different
        // arguments are refused and leave the open segment alone, so mClose must come first.
        if (key == mKey && size == mSize && isMaster == mIsMaster) {
            UAPPLOG(LOG_MIN, "<UShmHandler::mOpen> Object is already opened");
            return uTrue;
        }
        UAPPLOG(LOG_MIN, "<UShmHandler::mOpen> Object is already opened by other condiation");
        UAPPLOG(LOG_MIN, "<UShmHandler::mOpen> Object Key(0x%08x) Size(%lu) IsMaster(%u)",
                (unsigned)mKey, (unsigned long)mSize, (unsigned)mIsMaster);
        UAPPLOG(LOG_MIN, "<UShmHandler::mOpen> Input Key(0x%08x) Size(%lu) IsMaster(%u)",
                (unsigned)key, (unsigned long)size, (unsigned)isMaster);
        return uFalse;
    }

    mKey = key;
    mSize = size;
    mIsMaster = isMaster;
    mIsCreated = uFalse; // a handler opened again starts afresh
    xsize_t realSize = size + USHM_HEAD_SIZE;
    void* ptr = nullptr;

    if (isMaster) {
        // uShmCreate also fails when the key exists. The lookup that follows separates that case,
        // where the contents are kept, from a real failure.
        if (uShmCreate(key, realSize) != USHM_FAIL) {
            mIsCreated = uTrue;
            UAPPLOG(LOG_MAJ, "<UShmHandler::mOpen> uShmCreate(0x%x,%lu) create OK", (unsigned)key,
                    (unsigned long)size);
        } else if (uShmIsExist(key) != USHM_FAIL) {
            UAPPLOG(LOG_MAJ, "<UShmHandler::mOpen> uShmCreate(0x%x,%lu) already opened",
                    (unsigned)key, (unsigned long)size);
        } else {
            UAPPLOG(LOG_MIN, "<UShmHandler::mOpen> FAIL uShmCreate(0x%x,%lu)", (unsigned)key,
                    (unsigned long)size);
            return uFalse;
        }
        // uShmCreate returns only an id, so new and existing segments are both mapped here. An
        // existing one smaller than realSize fails at this point.
        mShmID = uShmAttach(key, realSize, &ptr);
        if (mShmID == USHM_FAIL) {
            UAPPLOG(LOG_MIN, "<UShmHandler::mOpen> uShmAttach(0x%x,%lu) Fail", (unsigned)key,
                    (unsigned long)size);
            mCloseSteps();
            return uFalse;
        }
        mShmHead = static_cast<UShmHead*>(ptr);
        if (mIsCreated) {
            // The head's size stays 0 while the rest is prepared, which holds waiting processes in
            // the loop further down.
            memset(mShmHead, 0, realSize);
            gettimeofday(&mShmHead->mCreateTime, nullptr);
            // The size marks the head ready: it goes in after everything else.
            __atomic_store_n(&mShmHead->mSize, (xui64)size, __ATOMIC_RELEASE);
        }
        UAPPLOG(LOG_MAJ, "<UShmHandler::mOpen> uShmOpen(0x%x,%lu, addr : %p) OK", (unsigned)key,
                (unsigned long)size, (void*)((xc8*)mShmHead + USHM_HEAD_SIZE));
    } else {
        // 32-bit counters: any configured count is reachable.
        for (xui32 n = 0;; ++n) {
            mShmID = uShmAttach(key, realSize, &ptr);
            if (mShmID != USHM_FAIL)
                break;
            // The count is tested after an attempt, so a maximum of 3 means four attempts with
            // three one-second sleeps between them.
            if (n == mMaxRetryCnt) {
                UAPPLOG(LOG_MAJ, "<UShmUIdMgr::mOpen> shm open fail.(polling timeout)");
                return uFalse;
            }
            UAPPLOG(LOG_MAJ, "<UShmHandler::mOpen> Wait for shmKey(0x%x,%lu) count(%u) max(%u)",
                    (unsigned)key, (unsigned long)size, n, mMaxRetryCnt);
            sleep(1);
        }
        mShmHead = static_cast<UShmHead*>(ptr);
        UAPPLOG(LOG_MAJ, "<UShmHandler::mOpen> uUShmOpen(0x%x,%lu, addr : 0x%02x) OK",
                (unsigned)key, (unsigned long)size, (unsigned)(uintptr_t)mShmHead);
    }

    mShmPtr = (xc8*)mShmHead + USHM_HEAD_SIZE;
    if (UAPP_ON(LOG_MAJ))
        UAPPLOG(LOG_MAJ, "<UShmHandler::mOpen> Head(%s).....RealSize(%lu) mIsCreated(%u)",
                STR_UShmHead(mShmHead), (unsigned long)realSize, (unsigned)mIsCreated);

    // A segment can be attached before its creator has filled the head. Size 0 means not ready, so
    // callers must ask for a nonzero size.
    for (xui32 n = 0; uShmHeadSize(mShmHead) == 0; ++n) {
        if (n == mMaxRetryCnt) {
            UAPPLOG(LOG_MAJ, "<UShmUIdMgr::mOpen> shmHead initialize fail.(polling timeout)");
            return uFalse;
        }
        UAPPLOG(LOG_MAJ, "<UShmHandler::mOpen> Wait for shmKey(0x%x,%lu) count(%u) max(%u)",
                (unsigned)key, (unsigned long)size, n, mMaxRetryCnt);
        sleep(1);
    }

    xui64 headSize = uShmHeadSize(mShmHead);
    // Attaching accepts a segment larger than requested, so this comparison catches it: a head
    // size of 200 against a request for 100 closes the handler and fails.
    if (headSize == size) {
        mIsValid = uTrue;
        return uTrue;
    }
    UAPPLOG(LOG_CRIT, "<UShmHandler::mOpen> shared memory size(%lu) != requested size(%lu)",
            (unsigned long)headSize, (unsigned long)size);
    mCloseSteps();
    return uFalse;
}
