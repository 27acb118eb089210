/*
 * Hands out consecutive pieces of one caller-supplied buffer, which starts with a GenSlistPrim
 * head, followed by a table of 4-byte offsets and then the data area. genSlistInit must run first;
 * the piece functions then move mCurOffset forward, and single pieces are not given back. The
 * table notes places in the data area that hold 4-byte addresses into the buffer. After the buffer
 * has been copied elsewhere, genSlistModifyOffset shifts those addresses by the distance moved.
 * The bookkeeping lives in the buffer itself and travels with it.
 */
#include "GenSList.h"

#include <cstdint>
#include <cstring>

// The caller's buffer need not be aligned for the head's fields, so the head
// and the offset table are read and written through copies.
namespace {

const xui32 kHead = sizeof(GenSlistPrim);

GenSlistPrim load(const xc8* pBuff) {
    GenSlistPrim p;
    memcpy(&p, pBuff, sizeof(p));
    return p;
}

void store(xc8* pBuff, const GenSlistPrim& p) {
    memcpy(pBuff, &p, sizeof(p));
}

// The index is widened before the multiplication so that 4 * i cannot wrap. It is not checked
// here; callers keep it below mNumOfPtr.
xui32 tableAt(const xc8* prim, xui32 i) {
    xui32 v;
    memcpy(&v, prim + kHead + 4 * (size_t)i, 4);
    return v;
}

void setTableAt(xc8* prim, xui32 i, xui32 v) {
    memcpy(prim + kHead + 4 * (size_t)i, &v, 4);
}

// Data-area size for a buffer of `size` bytes whose area starts at `start`:
// the rest rounded down to 8; negative when the buffer is too short.
xi64 dataArea(xui32 size, xi64 start) {
    // Signed 64-bit arithmetic keeps a too short buffer visible as a negative rest. A size of 100
    // with start 40 leaves 60, which is rounded down to 56.
    xi64 rest = (xi64)size - start;
    return rest < 0 ? rest : rest & ~(xi64)7;
}

// Notes a place, counted from the start of the data area, for genSlistModifyOffset to adjust
// later.
Boolean addOffset(xc8* prim, xui32 offset) {
    GenSlistPrim p = load(prim);
    if (p.mNumOfUsedPtr >= p.mNumOfPtr) {
        genErrSet("Invalid NumOfPtr(%d/%d)\n", p.mNumOfPtr, p.mNumOfUsedPtr);
        return uFalse;
    }
    // The test for less than 8 has to come before the subtraction, which is unsigned and would
    // wrap. With mTotSlistSize 56 the offsets 0, 8 and so on up to 48 pass.
    if (offset % 8 != 0 || p.mTotSlistSize < 8 || offset > p.mTotSlistSize - 8) {
        genErrSet("Invalid offset(%d/%d/%ld)\n", offset, p.mTotSlistSize, 8L);
        return uFalse;
    }
    setTableAt(prim, p.mNumOfUsedPtr, offset);
    p.mNumOfUsedPtr++;
    store(prim, p);
    return uTrue;
}

bool hasOffset(const xc8* prim, xui32 offset) {
    GenSlistPrim p = load(prim);
    xui32 used = p.mNumOfUsedPtr < p.mNumOfPtr ? p.mNumOfUsedPtr : p.mNumOfPtr;
    for (xui32 i = 0; i < used; i++)
        if (tableAt(prim, i) == offset)
            return true;
    return false;
}

// Size checks shared by both genSlistNextPtr forms; 0 when refused.
xui64 pieceSize(const GenSlistPrim& p, xui32 dataSize) {
    // Rounded up in 64 bits: 13 becomes 16, while a dataSize of 0xFFFFFFFF becomes 0x100000000 and
    // is refused. In 32 bits it would wrap to 0 and pass for an empty request.
    xui64 size = ((xui64)dataSize + 7) & ~(xui64)7;
    if (size > p.mFreeSlistSize) {
        genErrSet("Invalid size(%d/%d/%d) for gSNextPtr()\n", dataSize, (xi32)size,
                  p.mFreeSlistSize);
        return 0;
    }
    return size == 0 ? (xui64)-1 : size; // -1 marks a granted empty piece
}

// Does no checking: callers must have compared size with mFreeSlistSize, or the subtraction wraps.
xc8* takePiece(xc8* pBuff, xui32 size) {
    GenSlistPrim p = load(pBuff);
    xc8* r = pBuff + p.mCurOffset;
    p.mFreeSlistSize -= size;
    p.mCurOffset += size;
    store(pBuff, p);
    return r;
}

} // namespace

Boolean genSlistInit(xc8* pBuff, xui32 buffSize, xui32 numOfPtr) {
    if (pBuff == nullptr) {
        genErrSet("Invalid NULL buff for genSlistInit()\n");
        return uFalse;
    }
    xi64 hdr = kHead + 4 * (xi64)numOfPtr;
    xi64 area = dataArea(buffSize, hdr);
    // At least one 8-byte piece has to fit behind the table.
    if (area < 8 || hdr > 0xFFFFFFFFll) {
        genErrSet("Invalid size(%d/%d/%d) for genSlistInit()\n", (xi32)area, buffSize, (xi32)hdr);
        return uFalse;
    }
    GenSlistPrim p;
    p.mBuffAddr = pBuff;
    p.mBuffSize = buffSize;
    p.mSlistOffset = (xui32)hdr;
    p.mCurOffset = (xui32)hdr;
    p.mNumOfPtr = numOfPtr;
    p.mTotSlistSize = (xui32)area;
    p.mFreeSlistSize = (xui32)area;
    // The table's bytes are not cleared; a count of 0 is what marks its entries as unused.
    p.mNumOfUsedPtr = 0;
    p.mIsValid = uTrue;
    store(pBuff, p);
    return uTrue;
}

Boolean genShmInit(xc8* shm, xui32 shmSize) {
    // With no table entries, addOffset refuses any offset for such a buffer.
    return genSlistInit(shm, shmSize, 0);
}

xc8* genSlistNextPtr(xc8* pBuff, xui32 dataSize) {
    if (pBuff == nullptr) {
        genErrSet("Invalid NULL buff for genSlistNextPtr()\n");
        return nullptr;
    }
    // The empty-piece mark must be turned back into 0 before takePiece, which would otherwise move
    // by it.
    xui64 size = pieceSize(load(pBuff), dataSize);
    if (size == 0)
        return nullptr;
    return takePiece(pBuff, size == (xui64)-1 ? 0 : (xui32)size);
}

// Takes a piece and notes offset in the table as one step.
xc8* genSlistNextPtr(xc8* pBuff, xui32 dataSize, xui32 offset, Boolean isCheck) {
    if (pBuff == nullptr) {
        genErrSet("Invalid NULL buff for genSlistNextPtr()\n");
        return nullptr;
    }
    xui64 size = pieceSize(load(pBuff), dataSize);
    if (size == 0)
        return nullptr;
    // Room for the piece was checked first, so a refused piece leaves no table entry, and a
    // refused offset takes no piece. With isCheck uTrue a known offset is not entered again; a
    // second entry would make genSlistModifyOffset shift the same place twice.
    if (!(isCheck == uTrue && hasOffset(pBuff, offset)) && addOffset(pBuff, offset) != uTrue)
        return nullptr;
    return takePiece(pBuff, size == (xui64)-1 ? 0 : (xui32)size);
}

// Takes alignSize exactly as given. Callers must pass a multiple of 8, or the pieces after this
// one start off the 8-byte step.
xc8* genSlistNextPtrNoChkAlign(xc8* pBuff, xui32 alignSize) {
    if (pBuff == nullptr) {
        genErrSet("Invalid NULL for gSNextPtrNoChkAlign()\n");
        return nullptr;
    }
    GenSlistPrim p = load(pBuff);
    if (alignSize > p.mFreeSlistSize) {
        genErrSet("Invalid size(%d/%d) for gSNextPtrNoChkAlign()\n", alignSize, p.mFreeSlistSize);
        return nullptr;
    }
    return takePiece(pBuff, alignSize);
}

// pPrim must be the head in its buffer, not a copy of it, because the table is reached right
// behind it.
Boolean genSlistAddOffset(GenSlistPrim* pPrim, xui32 offset) {
    if (pPrim == nullptr) {
        genErrSet("Invalid NULL for genSlistAddOffset()\n");
        return uFalse;
    }
    return addOffset(reinterpret_cast<xc8*>(pPrim), offset);
}

// Drops the entry added last by lowering the count; the value stays in the table until it is
// overwritten.
Boolean genSlistDelOffset(xc8* pBuff) {
    if (pBuff == nullptr) {
        genErrSet("Invalid NULL for genSlistDelOffset()\n");
        return uFalse;
    }
    GenSlistPrim p = load(pBuff);
    if (p.mNumOfUsedPtr == 0) {
        genErrSet("Invalid NumOfUsedPtr(%d)\n", p.mNumOfUsedPtr);
        return uFalse;
    }
    p.mNumOfUsedPtr--;
    store(pBuff, p);
    return uTrue;
}

// Call this once the buffer's bytes are at their new address pBuff; mBuffAddr in the head still
// names the old one. The size may change too, as long as it covers what is already handed out.
xc8* genSlistModifyOffset(xc8* pBuff, xui32 buffSize, Boolean isCheck) {
    if (pBuff == nullptr) {
        genErrSet("Invalid NULL for genSlistModifyOffset()\n");
        return nullptr;
    }
    GenSlistPrim p = load(pBuff);
    if (p.mIsValid != uTrue || p.mBuffAddr == nullptr) {
        genErrSet("Invalid buff, mIsValid(%d), mBuffAddr(%p)\n", p.mIsValid, (void*)p.mBuffAddr);
        return nullptr;
    }
    if (buffSize < p.mCurOffset) {
        genErrSet("Invalid size(%d/%d) for gSModifyOffset()\n", p.mCurOffset, buffSize);
        return nullptr;
    }
    xi64 area = dataArea(buffSize, p.mSlistOffset);
    if (area < 8) {
        genErrSet("Invalid size(%d/%d/%d) for genSlistModifyOffset()\n", (xi32)area, buffSize,
                  p.mSlistOffset);
        return nullptr;
    }
    // Taken before mBuffAddr is replaced. The distance is kept modulo 2^32, which also works for a
    // move downwards: from 0x2000 to 0x1000 it is 0xFFFFF000, and a stored 0x2040 becomes 0x1040.
    xui32 dist = (xui32)((uintptr_t)pBuff - (uintptr_t)p.mBuffAddr);
    // Free space changes by as much as the area does: when the area goes from 56 to 88, 16 free
    // bytes become 48. The result is then held between 0 and the area.
    xi64 freeSize = (xi64)p.mFreeSlistSize + (area - (xi64)p.mTotSlistSize);
    p.mBuffSize = buffSize;
    p.mBuffAddr = pBuff;
    p.mTotSlistSize = (xui32)area;
    p.mFreeSlistSize = freeSize < 0 ? 0 : (freeSize > area ? (xui32)area : (xui32)freeSize);
    store(pBuff, p);

    // The table lies inside the head area (buffSize >= mSlistOffset + 8);
    // a count beyond its capacity is not trusted.
    xui32 used = p.mNumOfUsedPtr < p.mNumOfPtr ? p.mNumOfUsedPtr : p.mNumOfPtr;
    xc8* lo = pBuff + p.mSlistOffset;
    xc8* hi = pBuff + p.mBuffSize;
    for (xui32 i = 0; i < used; i++) {
        xc8* place = lo + tableAt(pBuff, i);
        // A place whose 4 bytes would pass the buffer's end is never
        // written, checked or not.
        bool outside = place < lo || place > hi || (xui64)(hi - place) < 4;
        if (isCheck == uTrue && outside) {
            genErrSet("Invalid pData(0x%p) for mBuffAddr(0x%p) mSlistOffset(%d) mBuffSize(%d)",
                      (void*)place, (void*)pBuff, p.mSlistOffset, p.mBuffSize);
            continue;
        }
        if (outside)
            continue;
        xui32 v;
        memcpy(&v, place, 4);
        v += dist;
        memcpy(place, &v, 4);
    }
    return lo;
}

xui32 genSlistGetUsedSize(xc8* pBuff) {
    if (pBuff == nullptr) {
        genErrSet("Invalid NULL for genSlistGetUsedSize()\n");
        return 0;
    }
    // Counted from the start of the buffer, so the head and the table are included.
    return load(pBuff).mCurOffset;
}

xui32 genSlistGetHdrSize(xc8* pBuff) {
    if (pBuff == nullptr) {
        genErrSet("Invalid NULL for genSlistGetHdrSize()\n");
        return 0;
    }
    return kHead + 4 * load(pBuff).mNumOfPtr;
}

xui32 genSlistGetDataSize(xc8* pBuff) {
    if (pBuff == nullptr) {
        genErrSet("Invalid NULL for genSlistGetDataSize()\n");
        return 0;
    }
    GenSlistPrim p = load(pBuff);
    // Includes the bytes added by rounding pieces up to 8.
    return p.mCurOffset - (kHead + 4 * p.mNumOfPtr);
}

// Tells where the next piece will start, in the same terms the table uses, so a caller can work
// out an offset inside a piece before taking it.
xui32 genSlistGetOffset(xc8* pBuff) {
    if (pBuff == nullptr) {
        genErrSet("Invalid NULL for genSlistGetOffset()\n");
        return 0;
    }
    GenSlistPrim p = load(pBuff);
    return p.mCurOffset - p.mSlistOffset;
}

xc8* genSlistGetDataPtr(xc8* pBuff, xui32 offset) {
    if (pBuff == nullptr) {
        genErrSet("Invalid NULL for genSlistGetDataPtr()\n");
        return nullptr;
    }
    // The offset is not checked against the area.
    return pBuff + load(pBuff).mSlistOffset + offset;
}

// Makes the whole area available again. The data bytes stay, and pieces handed out earlier will be
// handed out anew.
void genSlistClean(xc8* pBuff) {
    if (pBuff == nullptr) {
        genErrSet("Invalid NULL for genSlistClean()\n");
        return;
    }
    GenSlistPrim p = load(pBuff);
    p.mFreeSlistSize = p.mTotSlistSize;
    p.mCurOffset = p.mSlistOffset;
    p.mNumOfUsedPtr = 0;
    store(pBuff, p);
}

Boolean genSlistChkValidity(xc8* pBuff, void* pData) {
    if (pBuff == nullptr || pData == nullptr) {
        genErrSet("Invalid NULL(0x%p,0x%p) for genSlistChkValidity()\n", (void*)pBuff, pData);
        return uFalse;
    }
    GenSlistPrim p = load(pBuff);
    uintptr_t d = (uintptr_t)pData;
    uintptr_t base = (uintptr_t)p.mBuffAddr;
    // Measured from the address in the head, not from pBuff, so a copied buffer is judged by its
    // old place until genSlistModifyOffset has run. The address right behind the buffer still
    // passes.
    if (d < base + p.mSlistOffset || d > base + p.mBuffSize) {
        genErrSet("Invalid pData(0x%p) for mBuffAddr(0x%p), mSlistOffset(%d), mBuffSize(%d)", pData,
                  (void*)p.mBuffAddr, p.mSlistOffset, p.mBuffSize);
        return uFalse;
    }
    return uTrue;
}

void genSlistDebug(xc8* pBuff, const xc8* title) {
    if (pBuff == nullptr) {
        genErrSet("Invalid NULL for genSlistDebug()\n");
        return;
    }
    static const char line[] = "==============================================================";
    // The 63rd byte is the terminating zero.
    static_assert(sizeof(line) == 63, "62 '=' signs");
    GenSlistPrim p = load(pBuff);
    genErrSet("\n%s\n[%s]\nmBuffAddr(0x%p) mBuffSize(%d)\nmSlistOffset(%d) mTotSlistSize(%d) "
              "mFreeSlistSize(%d)\n"
              "mCurOffset(%d)\tmNumOfPtr(%d) mNumOfUsedPtr(%d) mIsValid(%d)\n%s\n",
              line, title != nullptr ? title : "Debug", (void*)p.mBuffAddr, p.mBuffSize,
              p.mSlistOffset, p.mTotSlistSize, p.mFreeSlistSize, p.mCurOffset, p.mNumOfPtr,
              p.mNumOfUsedPtr, p.mIsValid, line);
}
