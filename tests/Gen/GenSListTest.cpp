/*
 * Checks a carver that keeps its head record at the start of the memory it divides and hands out
 * pieces behind that head. The tests pass the raw buffer to free functions, then read the head
 * back as a GenSlistPrim and compare its sizes, offsets and counters with worked numbers. A
 * refused call shows in its return value and in the text left in the global errorData.string.
 * Order matters within a test, because a granted piece moves the position that later expectations
 * rely on.
 */
#include "GenSList.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

std::string err() {
    return errorData.string;
}

// Copies the record out instead of casting, so the result is a snapshot: after another call on the
// buffer, head() has to be called again to see the change.
GenSlistPrim head(const xc8* b) {
    GenSlistPrim p;
    memcpy(&p, b, sizeof(p));
    return p;
}

} // namespace

TEST(GenSList, InitSizes) {
    // The head takes 40 bytes plus 4 per pointer slot, and the rest is rounded down to a multiple
    // of 8. With 3 slots the head is 52: size 60 leaves 8 and is accepted, size 59 leaves 7, which
    // rounds to 0 and is refused.
    struct {
        xui32 size, ptrs;
        Boolean ok;
        xui32 hdr, area;
    } cases[] = {
        {100, 3, uTrue, 52, 48}, {64, 0, uTrue, 40, 24}, {52, 3, uFalse, 0, 0},
        {59, 3, uFalse, 0, 0},   {60, 3, uTrue, 52, 8},  {40, 0, uFalse, 0, 0},
    };
    alignas(8) xc8 buf[128];
    for (auto& c : cases) {
        errorData.string[0] = 0;
        EXPECT_EQ(genSlistInit(buf, c.size, c.ptrs), c.ok) << c.size;
        if (c.ok != uTrue) {
            EXPECT_NE(err().find("for genSlistInit()\n"), std::string::npos) << err();
            continue;
        }
        GenSlistPrim p = head(buf);
        EXPECT_EQ(p.mSlistOffset, c.hdr);
        EXPECT_EQ(p.mTotSlistSize, c.area);
        EXPECT_EQ(p.mFreeSlistSize, c.area);
        EXPECT_EQ(genSlistGetHdrSize(buf), c.hdr);
        EXPECT_EQ(genSlistNextPtr(buf, 1), buf + c.hdr); // first piece
    }
    genSlistInit(buf, 52, 3);
    EXPECT_EQ(err(), "Invalid size(0/52/52) for genSlistInit()\n");
    EXPECT_EQ(genSlistInit(nullptr, 100, 0), uFalse);
    EXPECT_EQ(err(), "Invalid NULL buff for genSlistInit()\n");
    // Lays the buffer out as genSlistInit() does with no slots: 40 bytes of head and 64 - 40 = 24
    // of area.
    ASSERT_EQ(genShmInit(buf, 64), uTrue);
    EXPECT_EQ(genSlistGetDataPtr(buf, 0), buf + 40);
    EXPECT_EQ(head(buf).mTotSlistSize, 24u);
}

TEST(GenSList, PiecesAndOffsets) {
    alignas(8) xc8 buf[200];
    ASSERT_EQ(genSlistInit(buf, 200, 2), uTrue); // head 48, area 152
    xc8* a = genSlistNextPtr(buf, 5);
    EXPECT_EQ(a, buf + 48);
    EXPECT_EQ(genSlistGetOffset(buf), 8u);
    EXPECT_EQ(genSlistGetDataSize(buf), 8u);
    EXPECT_EQ(genSlistNextPtr(buf, 16, 16, uTrue), buf + 56);
    EXPECT_EQ(genSlistNextPtr(buf, 8, 16, uTrue), buf + 72); // 16 kept once
    EXPECT_EQ(head(buf).mNumOfUsedPtr, 1u);
    errorData.string[0] = 0;
    // 12 + 8 ends well inside the 152-byte area, so the bound does not refuse this; 12 is no
    // multiple of 8, as the accepted offsets are.
    EXPECT_EQ(genSlistNextPtr(buf, 8, 12, uFalse), nullptr);
    EXPECT_EQ(err(), "Invalid offset(12/152/8)\n");
    EXPECT_EQ(genSlistGetUsedSize(buf), 80u); // nothing handed out
    // The highest offset that still fits, as 144 + 8 = 152. It takes the second slot of two, so
    // genSlistAddOffset() finds none left.
    EXPECT_EQ(genSlistNextPtr(buf, 8, 144, uFalse), buf + 80);
    EXPECT_EQ(genSlistAddOffset(reinterpret_cast<GenSlistPrim*>(buf), 0), uFalse);
    EXPECT_EQ(err(), "Invalid NumOfPtr(2/2)\n");
    // The rest of the area exactly is granted; one byte more is not.
    xui32 left = head(buf).mFreeSlistSize;
    // After pieces of 8, 16, 8 and 8 bytes, 152 - 40 = 112 are free. The request for 113 is
    // rounded to 120 before the comparison, hence the middle number in the text.
    EXPECT_EQ(genSlistNextPtr(buf, left + 1), nullptr);
    EXPECT_EQ(err(), "Invalid size(" + std::to_string(left + 1) + "/" + std::to_string(left + 8) +
                         "/" + std::to_string(left) + ") for gSNextPtr()\n");
    EXPECT_NE(genSlistNextPtrNoChkAlign(buf, left), nullptr);
    EXPECT_EQ(genSlistNextPtrNoChkAlign(buf, 1), nullptr);
    EXPECT_EQ(err(), "Invalid size(1/0) for gSNextPtrNoChkAlign()\n");

    EXPECT_EQ(genSlistDelOffset(buf), uTrue);
    EXPECT_EQ(genSlistDelOffset(buf), uTrue);
    EXPECT_EQ(genSlistDelOffset(buf), uFalse);
    EXPECT_EQ(err(), "Invalid NumOfUsedPtr(0)\n");

    genSlistClean(buf);
    GenSlistPrim p = head(buf);
    EXPECT_EQ(p.mCurOffset, 48u);
    EXPECT_EQ(p.mFreeSlistSize, 152u);
    EXPECT_EQ(p.mIsValid, uTrue);

    EXPECT_EQ(genSlistChkValidity(buf, buf + 48), uTrue);
    // The end address itself counts as valid, although it is one past the last byte.
    EXPECT_EQ(genSlistChkValidity(buf, buf + 200), uTrue);
    EXPECT_EQ(genSlistChkValidity(buf, buf + 47), uFalse);
    EXPECT_EQ(genSlistGetUsedSize(nullptr), 0u);
    EXPECT_EQ(err(), "Invalid NULL for genSlistGetUsedSize()\n");
    genSlistDebug(buf, nullptr);
    EXPECT_NE(err().find("[Debug]\n"), std::string::npos);
    EXPECT_NE(err().find("mCurOffset(48)\tmNumOfPtr(2) mNumOfUsedPtr(0) mIsValid(1)\n"),
              std::string::npos);
    EXPECT_EQ(err().substr(0, 64), "\n" + std::string(62, '=') + "\n");
}

// A prepared buffer copied 4096 bytes further on: each registered place of
// the copy is shifted by 4096 and the data pointer points into the copy.
TEST(GenSList, RelocationAfterCopy) {
    std::vector<xc8> mem(8192);
    xc8* src = mem.data();
    xc8* dst = mem.data() + 4096;
    ASSERT_EQ(genSlistInit(src, 256, 4), uTrue);
    std::vector<xui32> olds;
    for (xui32 i = 0; i < 3; i++) {
        // The head is 40 + 4 * 4 = 56 bytes, so the pieces land at 56, 64 and 72. Offsets 0, 8 and
        // 16 register those same places, which makes the stored values the ones relocation must
        // shift.
        xc8* piece = genSlistNextPtr(src, 8, i * 8, uFalse);
        ASSERT_NE(piece, nullptr);
        xui32 v = 0x1000 * (i + 1) + 5;
        memcpy(piece, &v, 4);
        olds.push_back(v);
    }
    memcpy(dst, src, 256);
    ASSERT_EQ(genSlistModifyOffset(dst, 256, uTrue), dst + 56);
    for (xui32 i = 0; i < 3; i++) {
        xui32 v;
        memcpy(&v, genSlistGetDataPtr(dst, i * 8), 4);
        EXPECT_EQ(v, olds[i] + 4096);
    }
    EXPECT_EQ(head(dst).mBuffAddr, dst);
    EXPECT_EQ(genSlistChkValidity(dst, dst + 60), uTrue);

    // Shrinking: refused below the pieces, allowed above; a registered place
    // past the new end is left alone whether checked or not.
    errorData.string[0] = 0;
    // In use are 56 + 3 * 8 = 80 bytes, more than the 70 asked for.
    EXPECT_EQ(genSlistModifyOffset(dst, 70, uFalse), nullptr);
    EXPECT_EQ(err(), "Invalid size(80/70) for gSModifyOffset()\n");
    ASSERT_EQ(genSlistNextPtr(dst, 8, 160, uFalse), dst + 80); // place at 216
    xui32 guard = 0xABCDABCD;
    memcpy(dst + 56 + 160, &guard, 4);
    for (Boolean chk : {uFalse, uTrue}) {
        errorData.string[0] = 0;
        // The place at 216 lies past the new end of 100. The checked pass reports it in errorData
        // yet still succeeds, so a text alone is no sign of failure here.
        ASSERT_EQ(genSlistModifyOffset(dst, 100, chk), dst + 56);
        xui32 v;
        memcpy(&v, dst + 56 + 160, 4);
        EXPECT_EQ(v, guard);
        if (chk == uTrue) {
            EXPECT_NE(err().find("Invalid pData(0x"), std::string::npos);
        }
    }
    EXPECT_EQ(head(dst).mTotSlistSize, 40u); // (100 - 56) rounded down
    EXPECT_EQ(head(dst).mFreeSlistSize, 8u); // 32 bytes of pieces stay

    xc8 raw[64] = {};
    EXPECT_EQ(genSlistModifyOffset(raw, 64, uFalse), nullptr);
    EXPECT_EQ(err(), "Invalid buff, mIsValid(0), mBuffAddr((nil))\n");
}
