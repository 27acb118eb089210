#include "UShmHandler.h"
#include "ULog.h"
#include "UShm.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#define USHM_HEAD_SIZE sizeof(UShmHead)

xc8* STR_UShmHead(UShmHead* pHead) {
    static xc8 buf[128];
    buf[0] = 0;
    if (pHead == nullptr)
        return buf;
    struct tm tmv;
    time_t sec = pHead->mCreateTime.tv_sec;
    memset(&tmv, 0, sizeof(tmv));
    localtime_r(&sec, &tmv);
    snprintf(buf, sizeof(buf), "CreatedTime(%04d.%02d.%02d %02d:%02d:%02d.%06ld) Size(%lu)",
             tmv.tm_year + 1900, tmv.tm_mon + 1, tmv.tm_mday, tmv.tm_hour, tmv.tm_min, tmv.tm_sec,
             (long)pHead->mCreateTime.tv_usec, (unsigned long)pHead->mSize);
    return buf;
}

// The head's size is written by another process; read it afresh each time.
static inline xui64 uShmHeadSize(UShmHead* pHead) {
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
        uShmClose(mShmHead);
        ULOG(LOG_MAJ, LOG_APP, "<UShmHandler::mClose> uShmClose(mUShmPtr: %p) OK", (void*)mShmHead);
        mShmHead = nullptr;
        mShmPtr = nullptr;
    }
    if (mIsMaster && mShmID != USHM_FAIL) {
        ULOG(LOG_MAJ, LOG_APP, "<UShmHandler::mClose> Shared memory(0x%08x) ID(%u)Try Deleted",
             (unsigned)mKey, (unsigned)mShmID);
        uShmDelete(mShmID);
        mShmID = USHM_FAIL;
    }
    mIsValid = uFalse;
}

Boolean UShmHandler::mChgMaxRetryCnt(xui32 maxRetryCnt) {
    if (!mIsValid) {
        ULOG(LOG_MIN, LOG_APP, "<%s> : first initialized by mOpen()", "mChgMaxRetryCnt");
        return uFalse;
    }
    ULOG(LOG_DEB0, LOG_APP, "<%s> : MaxRetryCnt (%u) => (%u)", "mChgMaxRetryCnt", mMaxRetryCnt,
         maxRetryCnt);
    mMaxRetryCnt = maxRetryCnt;
    return uTrue;
}

Boolean UShmHandler::mOpen(xi32 key, xsize_t size, Boolean isMaster) {
    if (mMaxRetryCnt == 0) {
        mMaxRetryCnt = 10;
        ULOG(LOG_MAJ, LOG_APP, "<UShmHandler::mOpen> Initialize MaxRetryCnt(%u)", mMaxRetryCnt);
    }
    if (mIsValid) {
        if (key == mKey && size == mSize && isMaster == mIsMaster) {
            ULOG(LOG_MIN, LOG_APP, "<UShmHandler::mOpen> Object is already opened");
            return uTrue;
        }
        ULOG(LOG_MIN, LOG_APP, "<UShmHandler::mOpen> Object is already opened by other condiation");
        ULOG(LOG_MIN, LOG_APP, "<UShmHandler::mOpen> Object Key(0x%08x) Size(%lu) IsMaster(%u)",
             (unsigned)mKey, (unsigned long)mSize, (unsigned)mIsMaster);
        ULOG(LOG_MIN, LOG_APP, "<UShmHandler::mOpen> Input Key(0x%08x) Size(%lu) IsMaster(%u)",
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
        if (uShmCreate(key, realSize) != USHM_FAIL) {
            mIsCreated = uTrue;
            ULOG(LOG_MAJ, LOG_APP, "<UShmHandler::mOpen> uShmCreate(0x%x,%lu) create OK",
                 (unsigned)key, (unsigned long)size);
        } else if (uShmIsExist(key) != USHM_FAIL) {
            ULOG(LOG_MAJ, LOG_APP, "<UShmHandler::mOpen> uShmCreate(0x%x,%lu) already opened",
                 (unsigned)key, (unsigned long)size);
        } else {
            ULOG(LOG_MIN, LOG_APP, "<UShmHandler::mOpen> FAIL uShmCreate(0x%x,%lu)", (unsigned)key,
                 (unsigned long)size);
            return uFalse;
        }
        mShmID = uShmAttach(key, realSize, &ptr);
        if (mShmID == USHM_FAIL) {
            ULOG(LOG_MIN, LOG_APP, "<UShmHandler::mOpen> uShmAttach(0x%x,%lu) Fail", (unsigned)key,
                 (unsigned long)size);
            mCloseSteps();
            return uFalse;
        }
        mShmHead = static_cast<UShmHead*>(ptr);
        if (mIsCreated) {
            memset(mShmHead, 0, realSize);
            gettimeofday(&mShmHead->mCreateTime, nullptr);
            // The size marks the head ready: it goes in after everything else.
            __atomic_store_n(&mShmHead->mSize, (xui64)size, __ATOMIC_RELEASE);
        }
        ULOG(LOG_MAJ, LOG_APP, "<UShmHandler::mOpen> uShmOpen(0x%x,%lu, addr : %p) OK",
             (unsigned)key, (unsigned long)size, (void*)((xc8*)mShmHead + USHM_HEAD_SIZE));
    } else {
        // 32-bit counters: any configured count is reachable.
        for (xui32 n = 0;; ++n) {
            mShmID = uShmAttach(key, realSize, &ptr);
            if (mShmID != USHM_FAIL)
                break;
            if (n == mMaxRetryCnt) {
                ULOG(LOG_MAJ, LOG_APP, "<UShmUIdMgr::mOpen> shm open fail.(polling timeout)");
                return uFalse;
            }
            ULOG(LOG_MAJ, LOG_APP,
                 "<UShmHandler::mOpen> Wait for shmKey(0x%x,%lu) count(%u) max(%u)", (unsigned)key,
                 (unsigned long)size, n, mMaxRetryCnt);
            sleep(1);
        }
        mShmHead = static_cast<UShmHead*>(ptr);
        ULOG(LOG_MAJ, LOG_APP, "<UShmHandler::mOpen> uUShmOpen(0x%x,%lu, addr : 0x%02x) OK",
             (unsigned)key, (unsigned long)size, (unsigned)(uintptr_t)mShmHead);
    }

    mShmPtr = (xc8*)mShmHead + USHM_HEAD_SIZE;
    if ((g_logLev & LOG_MAJ) && (g_procMask & LOG_APP))
        ULOG(LOG_MAJ, LOG_APP, "<UShmHandler::mOpen> Head(%s).....RealSize(%lu) mIsCreated(%u)",
             STR_UShmHead(mShmHead), (unsigned long)realSize, (unsigned)mIsCreated);

    for (xui32 n = 0; uShmHeadSize(mShmHead) == 0; ++n) {
        if (n == mMaxRetryCnt) {
            ULOG(LOG_MAJ, LOG_APP, "<UShmUIdMgr::mOpen> shmHead initialize fail.(polling timeout)");
            return uFalse;
        }
        ULOG(LOG_MAJ, LOG_APP, "<UShmHandler::mOpen> Wait for shmKey(0x%x,%lu) count(%u) max(%u)",
             (unsigned)key, (unsigned long)size, n, mMaxRetryCnt);
        sleep(1);
    }

    xui64 headSize = uShmHeadSize(mShmHead);
    if (headSize == size) {
        mIsValid = uTrue;
        return uTrue;
    }
    ULOG(LOG_CRIT, LOG_APP, "<UShmHandler::mOpen> shared memory size(%lu) != requested size(%lu)",
         (unsigned long)headSize, (unsigned long)size);
    mCloseSteps();
    return uFalse;
}
