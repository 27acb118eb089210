/*
 * Keeps the error text that other code reads back as errorData.string after a failure, and offers
 * small helpers: a prime search, a hex dump, two key hashes, string holders, GenUInt comparisons
 * and printers for table heads. genErrSet and genErrSetFirst format into the same global buffer.
 * The hex dump, and the head printers when given no buffer, answer from static storage, so a
 * result lasts only until the next such call.
 */
#include "GenUtil.h"
#include "GenShmType.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>

GenErrorData errorData;

void genErrSet(const xc8* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(errorData.string, sizeof(errorData.string), fmt, ap);
    va_end(ap);
}

// Keeps the earliest cause: while errorData.string holds text, a later message is dropped, whereas
// genErrSet overwrites it.
void genErrSetFirst(const xc8* fmt, ...) {
    if (errorData.string[0] != 0)
        return;
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(errorData.string, sizeof(errorData.string), fmt, ap);
    va_end(ap);
}

static bool isPrime(xui32 n) {
    if (n < 2)
        return false;
    if (n % 2 == 0)
        return n == 2;
    // The product is taken in 64 bits: for n near the 32-bit limit d reaches 65537, whose square
    // would wrap to 131073 and keep the loop going.
    for (xui32 d = 3; (xui64)d * d <= n; d += 2)
        if (n % d == 0)
            return false;
    return true;
}

// Gives the first prime at or above in, so 8 yields 11. An input above 4194967295 comes back
// unchanged, prime or not, because the search window would pass the 32-bit range.
xui32 genUtilGetPrimNum(xui32 in) {
    if (in < 2)
        return 2;
    const xui64 window = 100000000ULL;
    if ((xui64)in + window > 0xFFFFFFFFULL)
        return in;
    for (xui64 c = in; c < (xui64)in + window; ++c)
        if (isPrime((xui32)c))
            return (xui32)c;
    return in;
}

xc8* genUtilGetHexDump(const xuc8* str, xui32 len, Boolean dispLen) {
    static xc8 buf[2048];
    if (str == nullptr) {
        strcpy(buf, "NULL Input");
        return buf;
    }
    int n = 0;
    buf[0] = 0;
    if (dispLen != uFalse)
        n = snprintf(buf, sizeof(buf), "Hex Len (%d)\n", (xi32)len);
    static const char hex[] = "0123456789abcdef";
    // One pass adds at most four characters, so stopping at 2043 leaves room for the terminator;
    // longer input is cut.
    for (xui32 i = 0; i < len && n < 2043; ++i) {
        if (i != 0 && i % 4 == 0)
            buf[n++] = ' ';
        if (i != 0 && i % 20 == 0)
            buf[n++] = '\n';
        buf[n++] = hex[str[i] >> 4];
        buf[n++] = hex[str[i] & 0xF];
    }
    buf[n] = 0;
    return buf;
}

// maxENum must not be zero. Bytes are sign-extended, so 0xFF enters as 0xFFFFFFFF.
xui32 genUtilLightKeyFn(void* key, xui32 keyLen, xui32 maxENum) {
    const signed char* p = static_cast<const signed char*>(key);
    xui32 acc = 0;
    for (xui32 i = 0; i < keyLen; ++i)
        acc = (acc << 1) ^ (xui32)(xi32)p[i];
    return acc % maxENum;
}

xui32 genUtilDefaultKeyFn(void* key, xui32 keyLen, xui32 maxENum) {
    const signed char* p = static_cast<const signed char*>(key);
    xui32 h = 0;
    for (xui32 i = 0; i < keyLen; ++i) {
        xui32 b = (xui32)(xi32)p[i];
        // A zero byte would wipe out h in the product, so h is halved instead. Bytes 2 and 3 with
        // maxENum 5 give h 2, then 6, and the slot (6 + 1) % 5 = 2.
        if (b != 0)
            h = b + ((h * b) >> 1);
        else
            h = b + (h >> 1);
    }
    return (xui32)(h + h / maxENum) % maxENum;
}

GenString::GenString(const xc8* s) : val(nullptr) {
    // val stays null for null input or a failed malloc.
    if (s != nullptr) {
        size_t n = strlen(s) + 1;
        val = static_cast<xc8*>(malloc(n));
        if (val != nullptr)
            memcpy(val, s, n);
    }
}

GenString::~GenString() {
    free(val);
    val = nullptr;
}

GenStr::GenStr(const xc8* s) {
    mVal[0] = 0;
    if (s != nullptr) {
        strncpy(mVal, s, sizeof(mVal) - 1);
        // strncpy writes no terminator when the source fills the space.
        mVal[sizeof(mVal) - 1] = 0;
    }
}

Boolean genUtilUIntComp(GenUInt* src1, GenUInt* src2) {
    return src1->mVal == src2->mVal ? uTrue : uFalse;
}

Boolean genUtilUIntSortFunc(GenUInt* src1, GenUInt* src2) {
    return src1->mVal < src2->mVal ? uTrue : uFalse;
}

// A caller's buff must hold 512 bytes, the size snprintf is given whatever was passed.
xc8* GenShmUId2Head2Str(GenShmUId2Head* pHead, xc8* buff) {
    static xc8 sBuf[512];
    if (buff == nullptr)
        buff = sBuf;
    snprintf(buff, 512,
             "TblID[%u] ClustID[%u] MaxEleNum[%u] MinEleIndex[%i] MaxEleIndex[%i] HoldNum[%u] "
             "LastEle[%u] ArrayOffset[%lu] ObjSize[%u] EntrySize[%u] NeedRebuild[%s]",
             pHead->mTblId, pHead->mClustId, pHead->mMaxEleNum, pHead->mMinEleIndex,
             pHead->mMaxEleIndex, pHead->mHoldNum, pHead->mLastEle,
             (unsigned long)pHead->mArrayOffset, pHead->mObjSize, pHead->mEntrySize,
             boolStr(pHead->mNeedRebuild));
    return buff;
}

xc8* GenShmHash2Head2Str(GenShmHash2Head* pHead, xc8* buff) {
    static xc8 sBuf[512];
    if (buff == nullptr)
        buff = sBuf;
    snprintf(buff, 512,
             "TblID[%u] ClustID[%u] MaxEleNum[%u] KeyLen[%u] MethodChoice[%i] BucketOffest[%lu] "
             "MaxBucketNum[%u] MaxEntPerBucket[%u] HoldNum[%u] LastUsedKey[%u] EntryOffset[%lu] "
             "ObjSize[%u] EntrySize[%u] NeedRebuild[%s]",
             pHead->mTblId, pHead->mClustId, pHead->mMaxEleNum, pHead->mKeyLen,
             (int)pHead->mMethodChoice, (unsigned long)pHead->mBucketOffset, pHead->mMaxBucketNum,
             pHead->mMaxEntPerBucket, pHead->mHoldNum, pHead->mLastUsedKey,
             (unsigned long)pHead->mEntryOffset, pHead->mObjSize, pHead->mEntrySize,
             boolStr(pHead->mNeedRebuild));
    return buff;
}
