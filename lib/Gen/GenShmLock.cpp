#include "GenShmLock.h"

#include "GenShm.h"
#include "GenUtil.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

// ---- GenMutex: the robust process-shared mutex, and its one handling of a
// holder that died inside for every taker (GenShmLock and the plain forms).

namespace {

// The pthread calls return their error instead of setting errno; callers
// report a failed lock with strerror(errno), so errno gets the code.
Boolean genMutexRc(int rc) {
    if (rc == 0)
        return uTrue;
    errno = rc;
    return uFalse;
}

// The mutex's answer rc to a take: 0 when the lock is held, else the error
// (the lock is then not held). *died tells whether the holder died inside.
int genMutexAnswer(pthread_mutex_t* m, int rc, Boolean* died) {
    *died = uFalse;
    if (rc == EOWNERDEAD) {
        // The lock is ours and the holder's change may be half done: marked
        // consistent, it stays usable and the caller repairs.
        *died = uTrue;
        rc = pthread_mutex_consistent(m);
        if (rc != 0)
            (void)pthread_mutex_unlock(m);
    }
    return rc;
}

Boolean genMutexTaken(pthread_mutex_t* m, int rc, Boolean* ownerDied) {
    Boolean died = uFalse;
    rc = genMutexAnswer(m, rc, &died);
    if (ownerDied != nullptr)
        *ownerDied = died;
    return genMutexRc(rc);
}

// The plain forms' notice of a recovered lock, given by mUnlock.
void genMutexNoteDied(const GenMutex* m) {
    genShmNoticeAfterUnlock(m,
                            "process-shared lock(%p): its holder died inside; lock made consistent",
                            static_cast<const void*>(m));
}

} // namespace

Boolean GenMutex::mInit() {
    pthread_mutexattr_t attr;
    int rc = pthread_mutexattr_init(&attr);
    if (rc != 0)
        return genMutexRc(rc);
    rc = pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    if (rc == 0)
        rc = pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    if (rc != 0) {
        pthread_mutexattr_destroy(&attr);
        return genMutexRc(rc);
    }
    rc = pthread_mutex_init(&mMutex, &attr);
    int rcAttr = pthread_mutexattr_destroy(&attr);
    return genMutexRc(rc != 0 ? rc : rcAttr);
}

Boolean GenMutex::mLock(Boolean* ownerDied) {
    return genMutexTaken(&mMutex, pthread_mutex_lock(&mMutex), ownerDied);
}
Boolean GenMutex::mLock() {
    Boolean died = uFalse;
    if (!mLock(&died))
        return uFalse;
    if (died)
        genMutexNoteDied(this);
    return uTrue;
}
Boolean GenMutex::mTryLock() {
    Boolean died = uFalse;
    if (!genMutexTaken(&mMutex, pthread_mutex_trylock(&mMutex), &died))
        return uFalse;
    if (died)
        genMutexNoteDied(this);
    return uTrue;
}
Boolean GenMutex::mUnlock() {
    const Boolean ok = genMutexRc(pthread_mutex_unlock(&mMutex));
    const int e = errno;
    genShmNoticeUnlocked(this);
    errno = e;
    return ok;
}
void GenMutex::mDestroy() {
    (void)pthread_mutex_destroy(&mMutex);
}

// ---- GenShmLock

Boolean GenShmLock::mUseMutex() {
    mSem.mIsValid = uFalse;
    if (!mMutex.mInit())
        return uFalse;
    mMutex.mSemHolder = 0;
    mMutex.mIsValid = uTrue;
    return uTrue;
}

Boolean GenShmLock::mUseSem(key_t key) {
    mSem.mIsValid = uFalse;
    mSem.mKey = key;
    mSem.mId = mSem.mOpen(key);
    if (mSem.mId < 0) {
        genErrSet("mSem->mOpen(0x%x) Fail. err(%s)", (unsigned)key, strerror(errno));
        return uFalse;
    }
    mMutex.mIsValid = uFalse;
    mMutex.mSemHolder = 0;
    mSem.mIsValid = uTrue;
    return uTrue;
}

void GenShmLock::mTearDown() {
    if (mSem.mIsValid == uTrue)
        mSem.mClose(mSem.mId);
    if (mMutex.mIsValid == uTrue)
        mMutex.mDestroy();
}

Boolean GenShmLock::mMutexAnswered(int rc, Boolean* holderDied) {
    Boolean died = uFalse;
    rc = genMutexAnswer(&mMutex.mMutex, rc, &died);
    if (rc != 0) {
        errno = rc;
        genErrSet("%smMutex.mLock() Fail. err(%s)", mTexts.mPrefix, strerror(rc));
        return uFalse;
    }
    if (holderDied != nullptr)
        *holderDied = died;
    return uTrue;
}

Boolean GenShmLock::mMutexUnlockFailed(int rc) {
    errno = rc;
    genErrSet("%smMutex.mUnlock() Fail. err(%s)", mTexts.mPrefix, strerror(rc));
    return uFalse;
}

Boolean GenShmLock::mSemLock(Boolean* holderDied) {
    if (mSem.mIsValid != uTrue) {
        // Never a semaphore id read from a head that did not set one up.
        genErrSet("%smSem.mLock(%d) Fail. err(%s)", mTexts.mPrefix, mSem.mId, mTexts.mNoLock);
        return uFalse;
    }
    if (mSem.mLock(mSem.mId) < 0) {
        genErrSet("%smSem.mLock(%d) Fail. err(%s)", mTexts.mPrefix, mSem.mId, strerror(errno));
        return uFalse;
    }
    // A holder clears its mark before it releases: a mark left means the
    // kernel's undo released a holder that died inside.
    const Boolean died = mMutex.mSemHolder != 0 ? uTrue : uFalse;
    mMutex.mSemHolder = (xi32)getpid();
    if (holderDied != nullptr)
        *holderDied = died;
    return uTrue;
}

Boolean GenShmLock::mSemUnlock() {
    if (mSem.mIsValid != uTrue) {
        genErrSet("%smSem.mUnlock(%d) Fail. err(%s)", mTexts.mPrefix, mSem.mId, mTexts.mNoLock);
        return uFalse;
    }
    const xi32 mark = mMutex.mSemHolder;
    mMutex.mSemHolder = 0;
    if (mSem.mUnlock(mSem.mId) < 0) {
        const int e = errno;
        mMutex.mSemHolder = mark; // still held
        genErrSet("%smSem.mUnlock(%d) Fail. err(%s)", mTexts.mPrefix, mSem.mId, strerror(e));
        return uFalse;
    }
    genShmNoticeUnlocked(&mMutex);
    return uTrue;
}

void GenShmLock::mNoteRepair(const xc8* fmt, ...) {
    xc8 text[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof(text), fmt, ap);
    va_end(ap);
    genShmNoticeAfterUnlock(&mMutex, "%s", text);
}
