// The writers' lock of a shared table, written once for every shared table
// family (the configuration, HA and IPC arrays, the IPC hashes and the data
// house's two-level hashes).
//
// The lock is the head's process-shared mutex when its mIsValid is set, else
// semaphore 0 of the set the head's GenSem names when that set is open; a head
// with neither refuses every writer instead of guessing a set id.
//
// A holder that dies inside does not block the others for good. The robust
// mutex hands the next locker EOWNERDEAD. The set's SEM_UNDO gives the lock
// back; a semaphore holder keeps its process id in the mutex's padding (the
// mutex is unused while the set is the lock) and clears it before it releases,
// so a mark found by the next holder means its holder died inside. Either way
// mLock marks the lock consistent and reports *holderDied: the table repairs
// what the holder may have left half done before it changes anything, and
// leaves its one notice with mNoteRepair, given once the lock is released
// (nothing but the table's change runs under the lock).
//
// A handle, not a record: it lives on the caller's stack and points at the two
// records of a laid-out head, so no segment layout changes.
#ifndef VORM_GENSHMLOCK_H
#define VORM_GENSHMLOCK_H

#include "GenShm.h"
#include "GenShmType.h"
#include "GenType.h"

#include <cerrno>
#include <pthread.h>
#include <sys/types.h>

class GenShmLock {
  public:
    // The family's failure texts: the prefix of the record names ("" or
    // "mHead->") and the reason given when neither lock is set up.
    struct Texts {
        const xc8* mPrefix;
        const xc8* mNoLock;
    };

    GenShmLock(GenMutex& mutex, GenSem& sem, const Texts& texts)
        : mMutex(mutex), mSem(sem), mTexts(texts) {}

    // Sets the mutex up as the lock (the set not valid). uFalse with errno
    // when the mutex cannot be initialised; the caller writes its text.
    Boolean mUseMutex();
    // Opens the set of key as the lock (the mutex not valid). uFalse with
    // "mSem->mOpen(0x%x) Fail. err(%s)" when it cannot be opened; the mutex
    // is then left as it was.
    Boolean mUseSem(key_t key);
    // Closes the set registration or destroys the mutex, whichever is the
    // lock; only the process that owns the table does this.
    void mTearDown();

    // Takes the lock; *holderDied (when given) tells whether the previous
    // holder died inside. uFalse with the family's text when it fails.
    // The mutex's uncontended take and release are inline: every write of
    // every shared table goes through them.
    inline Boolean mLock(Boolean* holderDied);
    // Releases it, then gives the notice left by mNoteRepair.
    inline Boolean mUnlock();
    // The notice of a repair done under the lock (one line; the segment is
    // named from the lock's address when the line is written).
    void mNoteRepair(const xc8* fmt, ...) __attribute__((format(printf, 2, 3)));

  private:
    // The mutex's answer other than 0 (a holder that died inside, or a
    // failure), and the semaphore set's take and release.
    Boolean mMutexAnswered(int rc, Boolean* holderDied);
    Boolean mMutexUnlockFailed(int rc);
    Boolean mSemLock(Boolean* holderDied);
    Boolean mSemUnlock();

    GenMutex& mMutex;
    GenSem& mSem;
    Texts mTexts;
};

inline Boolean GenShmLock::mLock(Boolean* holderDied) {
    if (__builtin_expect(mMutex.mIsValid == uTrue, 1)) {
        const int rc = pthread_mutex_lock(&mMutex.mMutex);
        if (__builtin_expect(rc != 0, 0))
            return mMutexAnswered(rc, holderDied);
        if (holderDied != nullptr)
            *holderDied = uFalse;
        return uTrue;
    }
    return mSemLock(holderDied);
}

inline Boolean GenShmLock::mUnlock() {
    if (__builtin_expect(mMutex.mIsValid == uTrue, 1)) {
        const int rc = pthread_mutex_unlock(&mMutex.mMutex);
        // A repair's notice is kept under the mutex's address; writing it
        // leaves the caller's errno as it was.
        const int e = errno;
        genShmNoticeUnlocked(&mMutex);
        errno = e;
        return __builtin_expect(rc == 0, 1) ? uTrue : mMutexUnlockFailed(rc);
    }
    return mSemUnlock();
}

#endif
