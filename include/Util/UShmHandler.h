// One keyed System V segment that begins with a 32-byte head. The master
// process creates the segment, clears it, stamps the time and writes the
// user-area size last; the size is the only handshake: other processes
// attach, waiting a second at a time for the segment and then for a non-zero
// size, and every process checks that size against the one it expects.
#ifndef VORM_USHMHANDLER_H
#define VORM_USHMHANDLER_H

#include "ComType.h"

#include <sys/time.h>

#include <cstddef>
#include <type_traits>

// Head of a handler's segment; read by every process that attaches it.
struct UShmHead {
    struct timeval mCreateTime;
    xui64 mSize; // user-area size; 0 until the creator has set the head up
    xui64 mReserved;
};
static_assert(sizeof(struct timeval) == 16, "x86-64 timeval expected");
static_assert(sizeof(UShmHead) == 32 && offsetof(UShmHead, mSize) == 16 &&
                  offsetof(UShmHead, mReserved) == 24,
              "UShmHead is the frozen head of a shared segment");
static_assert(std::is_standard_layout<UShmHead>::value &&
                  std::is_trivially_copyable<UShmHead>::value,
              "UShmHead lives in shared memory");

// "CreatedTime(...) Size(...)" of a head in a 128-byte static buffer; empty
// for a null head.
xc8* STR_UShmHead(UShmHead* pHead);

class UShmHandler {
  public:
    UShmHandler();
    ~UShmHandler();
    UShmHandler(const UShmHandler&) = delete;
    UShmHandler& operator=(const UShmHandler&) = delete;

    // uTrue when the segment is attached and its head carries `size`.
    Boolean mOpen(xi32 key, xsize_t size, Boolean isMaster);
    // Detaches; a master also deletes the segment. Always uTrue.
    Boolean mClose();
    Boolean mChgMaxRetryCnt(xui32 maxRetryCnt);

    xui32 mGetMaxRetryCnt() const { return mMaxRetryCnt; }
    xi32 mGetShmKey() const { return mKey; }
    xc8* mGetShmPtr() const { return mShmPtr; }
    xsize_t mGetShmSize() const { return mSize; }

    UShmHead* mShmHead;
    xi32 mShmID;
    xc8* mShmPtr;
    xi32 mKey;
    xsize_t mSize;
    xui32 mMaxRetryCnt; // one-second waits allowed for the segment and for its head
    Boolean mIsMaster;
    Boolean mIsCreated;
    Boolean mIsValid;

  private:
    void mCloseSteps();
};

#endif
