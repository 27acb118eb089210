// The ZOZU message buffer: record slots and the size limit, refusals that
// leave the buffer as it was, the shared sequence counter, the walker's
// bounds and the texts.
#include "GssMsg.h"
#include "ScfgTestSeg.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>

using scfgtest::LogCapture;

namespace {

// These tests drive one fixed-size message buffer from both ends: mSetHead picks the record kind,
// mCanAddInfo and mAddInfo fill it, and mGetNextInfo and mPrintInfo read it back. The raw bytes in
// u.value cover the 24-byte head and the records after it, so tests check offsets there directly
// or plant heads and records that mAddInfo would not produce. The head must be set before records
// are added, because its kind decides which record type is accepted. Each test starts from a
// zeroed heap object, but sequence numbers run on across objects, so they are compared only
// relative to one read in the same test.
std::unique_ptr<GssMsg> newMsg() {
    std::unique_ptr<GssMsg> m(new GssMsg);
    std::memset(static_cast<void*>(m.get()), 0, sizeof(GssMsg));
    return m;
}

// Builds a change record field by field. The record is 16 bytes, four 32-bit values, and a later
// test compares it byte for byte with the buffer.
GenShmChgInfo chg(xui32 tbl, xui32 clust, GenShmOp op, xui32 idx) {
    GenShmChgInfo c;
    c.mTblId = tbl;
    c.mClustId = clust;
    c.mOp = op;
    c.mIndex = idx;
    return c;
}

// The count follows from the limit: (64512 - 24) / 16 is 4030 and a half, so 4030 records fit, the
// size ends at 24 + 4030 * 16 = 64504, and the last 8 bytes stay unused.
TEST(GssMsg, ChangeNoticesFillExactly4030Records) {
    auto m = newMsg();
    m->mSetHead(CHG_INFO);
    xui32 n = 0;
    GenShmChgInfo c = chg(7, 1, genShmOp_Update, 0);
    // Room is asked for before each append, so the loop ends on the refusal itself. Each record
    // carries its own position as index, which lets the last slot be recognised afterwards.
    while (m->mCanAddInfo(0) == uTrue) {
        c.mIndex = n++;
        ASSERT_EQ(m->mAddInfo(&c), uTrue);
    }
    EXPECT_EQ(n, 4030u);
    EXPECT_EQ(m->u.mHead.mSize, 64504u);
    EXPECT_EQ(m->u.mHead.mInfoCnt, 4030u);
    // The last record sits in the last full slot.
    GenShmChgInfo last;
    // Slot 4029 starts at 24 + 64464 = 64488 and ends at 64504, exactly the size in the head. The
    // bytes are copied out rather than read through a cast pointer.
    std::memcpy(&last, m->u.value + 24 + 4029 * 16, sizeof(last));
    EXPECT_EQ(last.mIndex, 4029u);

    LogCapture cap;
    EXPECT_EQ(m->mCanAddInfo(0), uFalse);
    std::string log = cap.stop();
    EXPECT_HAS(log, "<mCanAddInfo> : MsgSize(64504)+InfoSize(16) > max(64512)");
}

// Here nothing is left over: 24 + 2687 * 24 = 64512. The limit is therefore inclusive; a size
// equal to the maximum is valid, and only the next record is refused.
TEST(GssMsg, TableRecordsFillTheMessageToTheLastByte) {
    auto m = newMsg();
    m->mSetHead(TBL_INFO);
    GssMsgTblInfo t = {0x5001, 0, 4096, 672};
    xui32 n = 0;
    while (m->mCanAddInfo(0) == uTrue) {
        ASSERT_EQ(m->mAddInfo(&t), uTrue);
        n++;
    }
    EXPECT_EQ(n, 2687u);
    EXPECT_EQ(m->u.mHead.mSize, static_cast<xui32>(GSS_MSG_MAX_SIZE));
    EXPECT_EQ(m->mCanAddInfo(0), uFalse);
}

// Slot sizes of every kind: what one append writes and how far it advances.
TEST(GssMsg, EachKindAdvancesByItsSlot) {
    // The advance is what mSize grows by, not the bare record size. Records and piece data are
    // each rounded up to 8: a heartbeat of 1 byte takes 8, and a piece with 5 data bytes takes 32
    // + 8 = 40.
    struct Case {
        const char* name;
        xui32 kind;
        std::function<Boolean(GssMsg*)> add;
        xui32 advance;
    };
    // The text is 36 characters, and the array is 40 long so that the 40-byte piece can be copied
    // without reading past it.
    static char data[40] = "0123456789abcdefghijklmnopqrstuvwxyz";
    GssMsgTblInfo t = {1, 0, 2, 3};
    GenShmChgInfo c = chg(1, 2, genShmOp_Set, 3);
    GssMsgReqCopy rq = {4, 5};
    GssMsgEndCopy eq = {6, 7};
    GssMsgHeartbeat hb = {9};
    // The three pieces differ only in their data length, the sixth field. p5 is used twice: with
    // null data it advances by the bare 32-byte record, with real data by 40.
    GssMsgPieceInfo p0 = {1, 2, genShmOp_Update, 3, 64, 0, 0};
    GssMsgPieceInfo p5 = {1, 2, genShmOp_Update, 3, 64, 5, 0};
    GssMsgPieceInfo p40 = {1, 2, genShmOp_Update, 3, 64, 40, 0};
    const Case cases[] = {
        {"table", TBL_INFO, [&](GssMsg* m) { return m->mAddInfo(&t); }, 24},
        {"change", CHG_INFO, [&](GssMsg* m) { return m->mAddInfo(&c); }, 16},
        {"req copy", REQ_COPY, [&](GssMsg* m) { return m->mAddInfo(&rq); }, 8},
        {"end copy", END_COPY, [&](GssMsg* m) { return m->mAddInfo(&eq); }, 8},
        {"heartbeat", HEARTBEAT, [&](GssMsg* m) { return m->mAddInfo(&hb); }, 8},
        {"piece size 0", COPY, [&](GssMsg* m) { return m->mAddInfo(&p0, data); }, 32},
        {"piece null data", SYNC, [&](GssMsg* m) { return m->mAddInfo(&p5, nullptr); }, 32},
        {"piece 5 bytes", SYNC, [&](GssMsg* m) { return m->mAddInfo(&p5, data); }, 40},
        {"piece 40 bytes", COPY, [&](GssMsg* m) { return m->mAddInfo(&p40, data); }, 72},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        auto m = newMsg();
        // The fill has to come before mSetHead, since value also covers the head and a later fill
        // would overwrite it.
        std::memset(m->u.value, 0xEE, sizeof(m->u.value));
        m->mSetHead(k.kind);
        ASSERT_EQ(k.add(m.get()), uTrue);
        EXPECT_EQ(m->u.mHead.mSize, 24 + k.advance);
        EXPECT_EQ(m->u.mHead.mInfoCnt, 1u);
        EXPECT_EQ(m->mIsHaveInfo(), uTrue);
    }
    // A heartbeat writes its one byte; the slot's filler stays as it was.
    auto m = newMsg();
    std::memset(m->u.value, 0xEE, sizeof(m->u.value));
    m->mSetHead(HEARTBEAT);
    m->mAddInfo(&hb);
    EXPECT_EQ(static_cast<unsigned char>(m->u.value[24]), 9u);
    EXPECT_EQ(static_cast<unsigned char>(m->u.value[25]), 0xEEu);
    // Piece data lands after the record.
    m->mSetHead(COPY);
    m->mAddInfo(&p5, data);
    EXPECT_EQ(std::string(m->u.value + 56, 5), "01234");
}

// The argument of mCanAddInfo is the length of the piece data alone; the 32-byte record is added
// inside. With the size forced to 40 below the maximum, 8 data bytes fit exactly, while 9 round up
// to 16 and need 48.
TEST(GssMsg, RoomForPieceDataIsCountedRoundedUp) {
    auto m = newMsg();
    m->mSetHead(SYNC);
    m->u.mHead.mSize = GSS_MSG_MAX_SIZE - 40;
    EXPECT_EQ(m->mCanAddInfo(8), uTrue);  // 32 + 8 = 40
    EXPECT_EQ(m->mCanAddInfo(9), uFalse); // 32 + 16
    // An id with no known record size cannot be measured, so the answer is no room, with its own
    // log line, however empty the buffer is.
    m->mSetHead(0x1234);
    LogCapture cap;
    EXPECT_EQ(m->mCanAddInfo(0), uFalse);
    EXPECT_HAS(cap.stop(), "<mCanAddInfo> : Cannot get size infor");
}

TEST(GssMsg, AppendToAnotherKindWritesNothing) {
    auto m = newMsg();
    m->mSetHead(TBL_INFO);
    GssMsgTblInfo t = {1, 0, 2, 3};
    m->mAddInfo(&t);
    // After one table record the message is 24 + 24 = 48 bytes long. The snapshot of 64 also
    // covers the 16 bytes behind it, just where a change record would have landed, so a write
    // without a size update would show too.
    std::string before(m->u.value, 64);
    GenShmChgInfo c = chg(1, 1, genShmOp_Set, 1);
    LogCapture cap;
    EXPECT_EQ(m->mAddInfo(&c), uFalse);
    std::string log = cap.stop();
    EXPECT_HAS(log, "<mAddInfo> : First Set Head Information. msgID(0x01000001:TBL_INFO)");
    EXPECT_EQ(std::string(m->u.value, 64), before);
    EXPECT_EQ(m->u.mHead.mSize, 48u);
    EXPECT_EQ(m->u.mHead.mInfoCnt, 1u);
    // A piece goes only into COPY or SYNC.
    GssMsgPieceInfo p = {1, 2, genShmOp_Set, 3, 0, 0, 0};
    // The head still says TBL_INFO at this point, so the piece form of mAddInfo refuses as well.
    EXPECT_EQ(m->mAddInfo(&p, nullptr), uFalse);
}

// The counter belongs to no single object: a takes s0, b takes s0 + 1, and the two further heads
// on a take s0 + 2 and s0 + 3. A receiver may therefore see gaps, since a number is used up even
// if its message is never sent.
TEST(GssMsg, EveryHeadTakesTheNextNumberWhateverTheKind) {
    auto a = newMsg();
    auto b = newMsg();
    a->mSetHead(TBL_INFO);
    xui32 s0 = a->u.mHead.mSeq;
    b->mSetHead(CHG_INFO);
    EXPECT_EQ(b->u.mHead.mSeq, s0 + 1);
    a->mSetHead(CHG_INFO); // set and dropped: its number is gone
    a->mSetHead(CHG_INFO);
    EXPECT_EQ(a->u.mHead.mSeq, s0 + 3);
    // Cleaning keeps the number and the body; a new head resets the rest.
    GenShmChgInfo c = chg(1, 1, genShmOp_Set, 1);
    a->mAddInfo(&c);
    // A nonzero value is planted so that the zero read after mClean proves the field was reset and
    // not merely never used.
    a->u.mHead.mReserved = 77;
    a->mClean();
    EXPECT_EQ(a->u.mHead.mMsgId, 0u);
    EXPECT_EQ(a->u.mHead.mSize, 0u);
    EXPECT_EQ(a->u.mHead.mInfoCnt, 0u);
    EXPECT_EQ(a->u.mHead.mReserved, 0u);
    EXPECT_EQ(a->u.mHead.mSeq, s0 + 3);
    EXPECT_EQ(std::memcmp(a->u.value + 24, &c, 16), 0);
    EXPECT_EQ(a->mIsHaveInfo(), uFalse);
}

// The function gets the raw head bytes and returns how much body follows, which is mSize less the
// 24-byte head: 24 gives 0 and 64504 gives 64480.
TEST(GssMsg, HeadRuleGivesTheBodyLength) {
    GssMsgHead h = {CHG_INFO, 24, 0, 1, 0};
    EXPECT_EQ(gssMsgHeadHandle(reinterpret_cast<char*>(&h)), 0u);
    h.mSize = 64504;
    EXPECT_EQ(gssMsgHeadHandle(reinterpret_cast<char*>(&h)), 64480u);
    // Below the head: a length with the top bit set, which the framing refuses.
    h.mSize = 23;
    // Unsigned arithmetic explains the large value: 23 - 24 wraps to 0xFFFFFFFF in 32 bits. Only
    // the top bit is checked.
    EXPECT_NE(gssMsgHeadHandle(reinterpret_cast<char*>(&h)) & 0x80000000u, 0u);
    // mChkAlign rounds up to a multiple of 8 and leaves 0 and exact multiples as they are.
    EXPECT_EQ(GssMsg::mChkAlign(0), 0u);
    EXPECT_EQ(GssMsg::mChkAlign(1), 8u);
    EXPECT_EQ(GssMsg::mChkAlign(16), 16u);
}

// These are record sizes before rounding, so the heartbeat shows 1 here although its slot takes 8.
// The flag is true just for COPY and SYNC, the two kinds that carry data after the record.
TEST(GssMsg, SizesOfTheKinds) {
    struct Row {
        xui32 id;
        xui32 size;
        Boolean opt;
    };
    const Row rows[] = {{TBL_INFO, 24, uFalse}, {CHG_INFO, 16, uFalse}, {REQ_COPY, 8, uFalse},
                        {END_COPY, 8, uFalse},  {COPY, 32, uTrue},      {SYNC, 32, uTrue},
                        {HEARTBEAT, 1, uFalse}};
    for (const Row& r : rows) {
        xui32 sz = 0;
        Boolean opt = uFalse;
        ASSERT_EQ(gssMsgGetSize(r.id, &sz, &opt), uTrue) << r.id;
        EXPECT_EQ(sz, r.size);
        EXPECT_EQ(opt, r.opt);
    }
    LogCapture cap;
    // The 99 must survive: a failed look-up leaves the output alone. The null third argument shows
    // that the flag is not required on this path.
    xui32 sz = 99;
    EXPECT_EQ(gssMsgGetSize(0x1000008, &sz, nullptr), uFalse);
    EXPECT_HAS(cap.stop(), "<gssMsgGetSize> : unknown message ID(0x01000008)");
    EXPECT_EQ(sz, 99u);
}

// Texts are compared to the letter, "uknown" and "tlbId" included, so a change of wording in the
// code has to be made here as well.
TEST(GssMsg, Texts) {
    EXPECT_STREQ(gssMsgID2Str(TBL_INFO), "TBL_INFO");
    EXPECT_STREQ(gssMsgID2Str(CHG_INFO), "CHG_INFO");
    EXPECT_STREQ(gssMsgID2Str(REQ_COPY), "REQ_COPY");
    EXPECT_STREQ(gssMsgID2Str(END_COPY), "END_COPY");
    EXPECT_STREQ(gssMsgID2Str(COPY), "COPY");
    EXPECT_STREQ(gssMsgID2Str(SYNC), "SYNC");
    EXPECT_STREQ(gssMsgID2Str(HEARTBEAT), "HEARTBEAT");
    EXPECT_STREQ(gssMsgID2Str(5), "uknown(5)");

    GssMsgHead h = {CHG_INFO, 40, 1, 17, 0};
    EXPECT_STREQ(gssMsgHead2Str(&h), "MsgId(0x01000002:CHG_INFO) Size(40) InfoCnt(1) Seq(17)");

    GssMsgTblInfo t = {0x5001, 0, 254162400, 265056};
    EXPECT_STREQ(gssMsgInfo2Str(TBL_INFO, &t),
                 "shmKey(0x00005001) size(254162400) tblOffset(265056)");
    // The index prints as unsigned, so all bits set reads 4294967295 and not -1.
    GenShmChgInfo c = chg(3, 4, genShmOp_Clean, 0xFFFFFFFF);
    EXPECT_STREQ(gssMsgInfo2Str(CHG_INFO, &c),
                 "tblId(3) clustId(4) genShmOp_Clean index(4294967295)");
    GssMsgReqCopy rq = {8, 9};
    EXPECT_STREQ(gssMsgInfo2Str(REQ_COPY, &rq), "clustId(8) tblId(9)");
    // The request record is passed for END_COPY on purpose of the layout: the id alone decides how
    // the bytes are read, and both kinds show two words as clustId and tblId.
    EXPECT_STREQ(gssMsgInfo2Str(END_COPY, &rq), "clustId(8) tblId(9)");
    GssMsgPieceInfo p = {1, 2, genShmOp_Reset, 3, 128, 5, 0};
    EXPECT_STREQ(gssMsgInfo2Str(SYNC, &p),
                 "tlbId(1) clustId(2) genShmOp_Reset eleId(3) offset(128) size(5)");
    GssMsgHeartbeat hb = {200};
    EXPECT_STREQ(gssMsgInfo2Str(HEARTBEAT, &hb), "hostID(200)");
    EXPECT_STREQ(gssMsgInfo2Str(0, &hb), "unknown msgId(0x00000000)");
}

TEST(GssMsg, PrintShowsHeadAndRecordsWithinTheBuffer) {
    auto m = newMsg();
    m->mSetHead(CHG_INFO);
    GenShmChgInfo a = chg(1, 2, genShmOp_Set, 3);
    GenShmChgInfo b = chg(1, 2, genShmOp_Reset, 4);
    m->mAddInfo(&a);
    m->mAddInfo(&b);
    // The expected head line is built with gssMsgHead2Str because it contains the sequence number,
    // which depends on how many heads were set earlier in the process.
    std::string head = std::string("Head : ") + gssMsgHead2Str(&m->u.mHead) + "\n";
    EXPECT_EQ(std::string(m->mPrintInfo(uTrue, nullptr, 0)), head);
    // The number in brackets is the record's offset in the buffer: the first sits at 24, the
    // second at 24 + 16 = 40. With no buffer given, the text is returned all the same.
    EXPECT_EQ(std::string(m->mPrintInfo(uFalse, nullptr, 0)),
              head + "0th-Info(24) : tblId(1) clustId(2) genShmOp_Set index(3)\n" +
                  "1th-Info(40) : tblId(1) clustId(2) genShmOp_Reset index(4)\n");
    // Ten bytes hold nine characters and the terminator, hence the first nine characters of the
    // head line.
    char small[10];
    EXPECT_EQ(std::string(m->mPrintInfo(uFalse, small, sizeof(small))), head.substr(0, 9));
    // A record line that does not fit ends the text, never the buffer.
    char mid[120];
    std::memset(mid, 'x', sizeof(mid));
    std::string t = m->mPrintInfo(uFalse, mid, sizeof(mid));
    EXPECT_LT(t.size(), sizeof(mid));
    EXPECT_EQ(t.substr(0, head.size()), head);

    // A piece record is followed by a dump of its first data bytes.
    static char data[8] = {1, 2, 3, 4, 5, 0, 0, 0};
    GssMsgPieceInfo p = {1, 2, genShmOp_Update, 3, 64, 5, 0};
    m->mSetHead(COPY);
    m->mAddInfo(&p, data);
    std::string s = m->mPrintInfo(uFalse, nullptr, 0);
    // The dump follows the data length of 5, not the 8-byte slot, and puts a space after each four
    // bytes.
    EXPECT_HAS(s, "0th-Info(24) : tlbId(1) clustId(2) genShmOp_Update eleId(3) offset(64) size(5)\n"
                  "Hex Len (5)\n01020304 05\n");
}

TEST(GssMsg, WalkStopsAtTheEndOfTheMessage) {
    auto m = newMsg();
    m->mSetHead(CHG_INFO);
    GenShmChgInfo a = chg(1, 2, genShmOp_Set, 3);
    m->mAddInfo(&a);
    // A null position asks for the first record; after that, the pointer returned by one call is
    // the input of the next.
    void* p = nullptr;
    ASSERT_EQ(m->mGetNextInfo(&p), uTrue);
    EXPECT_EQ(static_cast<char*>(p) - m->u.value, 24);
    LogCapture cap;
    // The step from 24 over a 16-byte record gives 40, which equals mSize, so this is the normal
    // end of a walk.
    EXPECT_EQ(m->mGetNextInfo(&p), uFalse);
    std::string log = cap.stop();
    EXPECT_HAS(log, "<mGetNextInfo> : no more Info.");
    EXPECT_HAS(log, "size(40), nextSize(40)");

    // A position outside the message is refused.
    void* out = m->u.value + 200;
    LogCapture cap2;
    EXPECT_EQ(m->mGetNextInfo(&out), uFalse);
    EXPECT_HAS(cap2.stop(), "<mGetNextInfo> : invalid prevInfo(");

    // So is a step that lands beyond mSize: a piece whose data runs past it.
    m->mSetHead(COPY);
    GssMsgPieceInfo pi = {1, 2, genShmOp_Update, 3, 0, 16, 0};
    char data[16] = {0};
    m->mAddInfo(&pi, data);
    // The piece ends at 24 + 32 + 16 = 72, and the size is now 64. The record itself still fits,
    // but stepping over its data would leave the message, which is reported as a bad position
    // rather than as the normal end.
    m->u.mHead.mSize -= 8;
    p = m->u.value + 24;
    LogCapture cap3;
    EXPECT_EQ(m->mGetNextInfo(&p), uFalse);
    std::string log3 = cap3.stop();
    EXPECT_HAS(log3, "<mGetNextInfo> : invalid prevInfo(");
    EXPECT_HASNT(log3, "no more Info");
}

// A message of id 0 (a cleaned buffer, or a peer's zeros) has no records:
// the walk refuses it at once, however early in the process it comes.
TEST(GssMsg, WalkRefusesKindZero) {
    auto m = newMsg();
    // The size and count claim three records, so only the kind can stop the walk. The position
    // stays null, and the print stops before the first record line.
    m->u.mHead.mSize = 200;
    m->u.mHead.mInfoCnt = 3;
    void* p = nullptr;
    LogCapture cap;
    EXPECT_EQ(m->mGetNextInfo(&p), uFalse);
    EXPECT_EQ(p, nullptr);
    std::string s = m->mPrintInfo(uFalse, nullptr, 0);
    std::string log = cap.stop();
    EXPECT_HAS(log, "<mGetNextInfo> : getMsgSize(0x00000000) fail");
    // "(nil)" is how glibc prints a null pointer with %p.
    EXPECT_HAS(log, "<mPrintInfo> : getNextInfo((nil)) fail");
    EXPECT_HASNT(s, "0th-Info");
}

// Heads and piece lengths that lie: the walk and the print stay inside the
// buffer and inside the message (the sanitizer build reads this as a proof).
TEST(GssMsg, LyingLengthsStayInsideTheBuffer) {
    auto m = newMsg();
    m->mSetHead(COPY);
    // The length is chosen to wrap: 24 + 32 + 0xFFFFFFF0 is 40 in 32 bits, which would look like a
    // valid position inside the message. The step has to be refused all the same.
    GssMsgPieceInfo p = {1, 2, genShmOp_Update, 3, 64, 0xFFFFFFF0u, 0};
    std::memcpy(m->u.value + 24, &p, sizeof(p));
    m->u.mHead.mSize = 0xFFFFFFFFu;
    m->u.mHead.mInfoCnt = 1000;
    void* q = nullptr;
    // The first record is handed out because its own 32 bytes lie in the buffer; its length is
    // judged only when the walk tries to step over it.
    ASSERT_EQ(m->mGetNextInfo(&q), uTrue);
    EXPECT_EQ(m->mGetNextInfo(&q), uFalse);
    std::string s = m->mPrintInfo(uFalse, nullptr, 0);
    EXPECT_HAS(s, "0th-Info(24)");
    EXPECT_HASNT(s, "1th-Info");

    // A record cut by mSize is no record.
    m->mSetHead(CHG_INFO);
    // A change record at 24 needs the message to reach 40; at 30 only 6 of its 16 bytes are there.
    m->u.mHead.mSize = 30;
    q = nullptr;
    EXPECT_EQ(m->mGetNextInfo(&q), uFalse);
    // A piece at the very end of the buffer shows no bytes beyond it.
    m->mSetHead(SYNC);
    m->u.mHead.mSize = GSS_MSG_MAX_SIZE;
    p.mSize = 64;
    std::memcpy(m->u.value + GSS_MSG_MAX_SIZE - 32, &p, sizeof(p));
    // The walk is started by hand at 64448, on a piece without data, so one step of 32 reaches the
    // planted piece at 64480. That record ends exactly at the maximum, and its claimed 64 data
    // bytes would all lie outside, so the next step fails.
    q = m->u.value + GSS_MSG_MAX_SIZE - 64;
    GssMsgPieceInfo z = {0, 0, genShmOp_Set, 0, 0, 0, 0};
    std::memcpy(q, &z, sizeof(z));
    ASSERT_EQ(m->mGetNextInfo(&q), uTrue);
    EXPECT_EQ(static_cast<char*>(q) - m->u.value, GSS_MSG_MAX_SIZE - 32);
    EXPECT_EQ(m->mGetNextInfo(&q), uFalse);
}

} // namespace
