// Offset lists in a caller's buffer. genSlistInit lays a buffer out as a
// 40-byte head, a table of registered offsets and a data area from which
// pieces are handed out front to back in multiples of 8 bytes. A registered
// offset names a place in the data area holding a 32-bit address value;
// after the whole buffer has been copied elsewhere, genSlistModifyOffset on
// the copy shifts each such value by the distance moved. All state lives in
// the buffer's head. Failures write the reason into errorData.string
// (overwriting it) and return null, 0 or uFalse; nothing logs.
#ifndef VORM_GENSLIST_H
#define VORM_GENSLIST_H

#include "GenType.h"

#include <cstddef>

// Head at the start of the buffer; it travels with the buffer when copied,
// so its layout is a format (host byte order).
struct GenSlistPrim {
    xc8* mBuffAddr; // buffer address when last prepared or moved
    xui32 mBuffSize;
    xui32 mSlistOffset;   // start of the data area: 40 + 4 * mNumOfPtr
    xui32 mTotSlistSize;  // data area size, a multiple of 8
    xui32 mFreeSlistSize; // data area bytes not yet handed out
    xui32 mCurOffset;     // buffer offset of the next piece
    xui32 mNumOfPtr;      // offset table capacity
    xui32 mNumOfUsedPtr;
    Boolean mIsValid;
};
static_assert(sizeof(GenSlistPrim) == 40, "head size is part of the buffer format");
static_assert(offsetof(GenSlistPrim, mBuffSize) == 8 &&
                  offsetof(GenSlistPrim, mSlistOffset) == 12 &&
                  offsetof(GenSlistPrim, mTotSlistSize) == 16 &&
                  offsetof(GenSlistPrim, mFreeSlistSize) == 20 &&
                  offsetof(GenSlistPrim, mCurOffset) == 24 &&
                  offsetof(GenSlistPrim, mNumOfPtr) == 28 &&
                  offsetof(GenSlistPrim, mNumOfUsedPtr) == 32 &&
                  offsetof(GenSlistPrim, mIsValid) == 36,
              "head layout is part of the buffer format");

Boolean genSlistInit(xc8* pBuff, xui32 buffSize, xui32 numOfPtr);
Boolean genShmInit(xc8* shm, xui32 shmSize);

xc8* genSlistNextPtr(xc8* pBuff, xui32 dataSize);
xc8* genSlistNextPtr(xc8* pBuff, xui32 dataSize, xui32 offset, Boolean isCheck);
xc8* genSlistNextPtrNoChkAlign(xc8* pBuff, xui32 alignSize);

Boolean genSlistAddOffset(GenSlistPrim* pPrim, xui32 offset);
Boolean genSlistDelOffset(xc8* pBuff);
xc8* genSlistModifyOffset(xc8* pBuff, xui32 buffSize, Boolean isCheck);

xui32 genSlistGetUsedSize(xc8* pBuff);
xui32 genSlistGetHdrSize(xc8* pBuff);
xui32 genSlistGetDataSize(xc8* pBuff);
xui32 genSlistGetOffset(xc8* pBuff);
xc8* genSlistGetDataPtr(xc8* pBuff, xui32 offset);
void genSlistClean(xc8* pBuff);
Boolean genSlistChkValidity(xc8* pBuff, void* pData);
void genSlistDebug(xc8* pBuff, const xc8* title);

#endif
