// Byte order of IPC messages on the wire: the head and every internal body,
// field by field, both ways; bodies bounded by their length; the sequence
// counter and the internal-body decoders.
#include "IpcMsg.h"
#include "IpcUtil.h"
#include "ScfgTestSeg.h"
#include "ULog.h"
#include "ULogStream.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace {

typedef std::vector<unsigned char> Bytes;

// Splits on whitespace of any length, which lets the tables group bytes by field with double
// spaces. A token that does not begin with a hex digit makes std::stoul throw, and a value above
// FF is cut to its low byte.
Bytes hex(const std::string& s) {
    Bytes out;
    std::istringstream in(s);
    std::string tok;
    while (in >> tok)
        out.push_back((unsigned char)std::stoul(tok, nullptr, 16));
    return out;
}

// Writes two upper-case digits per byte with one space between, so a failed comparison prints both
// rows of bytes. Expected strings need exactly this form: lower case or a double space would not
// match.
std::string dump(const Bytes& b) {
    std::string s;
    char t[4];
    for (size_t i = 0; i < b.size(); ++i) {
        snprintf(t, sizeof(t), "%02X", b[i]);
        s += (i ? " " : "") + std::string(t);
    }
    return s;
}

// A message in host order: the head words, then the body bytes.
Bytes hostMsg(xui32 id, const Bytes& body, xui32 bodyLen) {
    // bodyLen goes into the head as given and is not taken from body.size(), which lets a test
    // claim more bytes than the message holds.
    IpcMsgHead h;
    h.mMsgID = id;
    h.mSrcID.value = 0x0F010203;
    h.mDestID.value = 0x2F040506;
    h.mSeqNum = 7;
    h.mUserParm = 0x01020304;
    h.mBodyLen = bodyLen;
    Bytes m(sizeof(h));
    memcpy(m.data(), &h, sizeof(h));
    m.insert(m.end(), body.begin(), body.end());
    return m;
}

Bytes wireHead(xui32 id, xui32 bodyLen) {
    Bytes m(24);
    // These words repeat the values that hostMsg() puts into the head, so the two must change
    // together. Each is laid out high byte first: for i = 1 and k = 0 the shift is 24 and
    // 0x0F010203 gives 0F at byte 4, while k = 3 shifts by 0 and gives 03 at byte 7.
    const xui32 w[6] = {id, 0x0F010203, 0x2F040506, 7, 0x01020304, bodyLen};
    for (int i = 0; i < 6; ++i)
        for (int k = 0; k < 4; ++k)
            m[i * 4 + k] = (unsigned char)(w[i] >> (24 - 8 * k));
    return m;
}

struct BodyRow {
    // Signed, since the internal messages have negative ids; the casts to xui32 turn -2 into
    // 0xFFFFFFFE for the head.
    xi32 id;
    const char* host; // body in memory (x86-64 order)
    const char* wire; // the same body on the wire
};

// One row per internal id: every field wider than a byte big-endian; the
// relay-registration state as 16 bits and two zeros; time values as their
// low 32 bits and four zeros; byte fields and texts untouched.
const BodyRow kRows[] = {
    {-2, "44 33 22 11  0C 0B 0A 0F  34 12 00 00  00 00 0A 00",
     "11 22 33 44  0F 0A 0B 0C  12 34 00 00  00 0A 00 00"},
    {-3, "01 00 00 00  04 03 02 01  00 00 0A 00", "00 00 00 01  01 02 03 04  00 0A 00 00"},
    {-6, "03 02 01 0F  02 00 00 00  01 00 00 00  55 00 00 00",
     "0F 01 02 03  00 02 00 00  00 01 00 00  00 00 00 55"},
    {-7, "01 00 03 00  34 12 00 00", "00 01 00 03  00 00 12 34"},
    {-8, "05 02", "05 02"},
    {-9, "05 02 00 00  04 00 00 00", "05 02 00 00  00 00 00 04"},
    {-11,
     "0C 0B 0A 0F  00 00 00 00  01 00 00 80 00 00 00 00  3F 42 0F 00 00 00 00 00  06 05 04 0F  "
     "00 00 00 00  FF FF FF FF  00 00 00 00",
     "0F 0A 0B 0C  00 00 00 00  80 00 00 01 00 00 00 00  00 0F 42 3F 00 00 00 00  0F 04 05 06  "
     "00 00 00 00  FF FF FF FF  00 00 00 00"},
    {-13, "2B 44 45 42 30 00", "2B 44 45 42 30 00"},
    {-14, "01 00 00 00", "00 00 00 01"},
    {-15, "78 56 34 12", "12 34 56 78"},
    {-16, "05 00 00 00  02 00 00 00", "05 00 00 00  00 00 00 02"},
    {-17, "07 00 00 00", "00 00 00 07"},
    {-19, "FE FF FF FF  03 02 01 0F  06 05 04 2F  01 00 00 00  02 00 00 00  10 00 00 00",
     "FF FF FF FE  0F 01 02 03  2F 04 05 06  00 00 00 01  00 00 00 02  00 00 00 10"},
};

class IpcMsgBodies : public ::testing::TestWithParam<BodyRow> {};

// The buffer is converted in place, and the way back starts from what the way out produced. The
// wire form is compared with the table in between, because a round trip alone would also pass if
// neither direction changed anything.
TEST_P(IpcMsgBodies, ConvertFieldByFieldBothWays) {
    const BodyRow& r = GetParam();
    const Bytes host = hex(r.host), wire = hex(r.wire);
    // Both strings of a row describe the same body, so a byte lost in the table stops the test
    // here and does not show up as a puzzling difference further on.
    ASSERT_EQ(host.size(), wire.size());
    Bytes m = hostMsg((xui32)r.id, host, (xui32)host.size());
    ipcConnHtoN(reinterpret_cast<char*>(m.data()), (xui32)m.size());
    Bytes want = wireHead((xui32)r.id, (xui32)host.size());
    want.insert(want.end(), wire.begin(), wire.end());
    EXPECT_EQ(dump(m), dump(want)) << "id " << r.id << " to the wire";

    // At this point the id and the length in the head are big-endian, so the head has to be turned
    // before the body's layout and size can be read from it.
    ipcConnNtoH(reinterpret_cast<char*>(m.data()), (xui32)m.size());
    EXPECT_EQ(dump(m), dump(hostMsg((xui32)r.id, host, (xui32)host.size())))
        << "id " << r.id << " from the wire";
}

INSTANTIATE_TEST_SUITE_P(InternalIds, IpcMsgBodies, ::testing::ValuesIn(kRows));

TEST(IpcMsgConv, RelayStateTravelsAsSixteenBitsAndComesBack) {
    IpcInternalReqRdmChnType b;
    memset(static_cast<void*>(&b), 0, sizeof(b));
    b.mState = IpcConnState_CONNECTED;
    Bytes m = hostMsg((xui32)-6, Bytes((unsigned char*)&b, (unsigned char*)&b + sizeof(b)), 16);
    ipcConnHtoN(reinterpret_cast<char*>(m.data()), (xui32)m.size());
    // The state lies 8 bytes into the body, behind the 24-byte head. Sent as 16 bits, the value 1
    // gives 00 01 and then two zeros; a plain 32-bit swap would give 00 00 00 01.
    EXPECT_EQ(dump(Bytes(m.begin() + 24 + 8, m.begin() + 24 + 12)), "00 01 00 00");
    ipcConnNtoH(reinterpret_cast<char*>(m.data()), (xui32)m.size());
    IpcInternalReqRdmChnType back;
    memcpy(&back, m.data() + 24, sizeof(back));
    EXPECT_EQ(back.mState, IpcConnState_CONNECTED);
}

TEST(IpcMsgConv, ApplicationBodyIsLeftAsItIs) {
    const Bytes body = hex("01 02 03 04 05 06 07 08 09");
    // One positive application id and two negative ones, -1 and -21, whose bodies are not
    // converted either. The nine body bytes all differ, so any swap among them would show.
    for (xui32 id : {0x02000BC6u, 0xFFFFFFFFu, 0xFFFFFFEBu /* -21 */}) {
        Bytes m = hostMsg(id, body, (xui32)body.size());
        // No byte count is passed here, so the length in the head is what tells where the body
        // ends.
        ipcConnHtoN(reinterpret_cast<char*>(m.data()));
        Bytes want = wireHead(id, (xui32)body.size());
        want.insert(want.end(), body.begin(), body.end());
        EXPECT_EQ(dump(m), dump(want));
        ipcConnNtoH(reinterpret_cast<char*>(m.data()));
        EXPECT_EQ(dump(m), dump(hostMsg(id, body, (xui32)body.size())));
    }
}

// The offsets below follow from the record: 16 bytes of single fields, 16 destinations of 4 bytes
// from offset 16, 64 history records of 32 bytes from 80, the user data at 80 + 64 * 32 = 2128 and
// a reserved word, 2136 bytes in all. One entry past each count is filled by hand to show that it
// stays in host order.
TEST(IpcMsgConv, RouteTraceConvertsOnlyItsValidEntries) {
    IpcInternalReqTraceRteType t;
    memset(static_cast<void*>(&t), 0, sizeof(t));
    t.mSrcID.value = 0x0F090909;
    t.mFinalSendResultCode = -1;
    t.mUserData = 0xDEADBEEF;
    ASSERT_TRUE(t.addDest(ipcAddrAs<IpcAddrID>(IpcPhysicalID())));
    ASSERT_TRUE(t.addDest(IpcAddrID()));
    t.mDestList[2].mBlockID.value = 0x11223344; // beyond mMaxDest
    IpcInternalReqTraceHistoryType h;
    memset(static_cast<void*>(&h), 0, sizeof(h));
    h.mBlockID.value = 0x0F0A0B0C;
    h.mTimeStamp.tv_sec = 0x123456789L; // more than 32 bits: only the low word travels
    h.mTimeStamp.tv_usec = 999999;
    h.mDest.value = 0x0F040506;
    ASSERT_TRUE(t.addHistory(&h));
    t.mHistory[1].mBlockID.value = 0x55667788; // beyond mNextHistory

    Bytes m =
        hostMsg((xui32)-10, Bytes((unsigned char*)&t, (unsigned char*)&t + sizeof(t)), sizeof(t));
    ipcConnHtoN(reinterpret_cast<char*>(m.data()), (xui32)m.size());
    // Offsets are counted from the start of the body; the 24 skips the head.
    auto at = [&](size_t off, size_t n) {
        return dump(Bytes(m.begin() + 24 + off, m.begin() + 24 + off + n));
    };
    EXPECT_EQ(at(0, 16), "0F 09 09 09 00 00 02 01 00 00 00 00 FF FF FF FF");
    EXPECT_EQ(at(16, 8), "0F 00 00 00 0F 00 00 00");
    EXPECT_EQ(at(24, 4), "44 33 22 11"); // third destination untouched
    // A record is a 4-byte address, 4 bytes of padding, two 8-byte time values, and a 4-byte
    // destination with 4 more of padding. The low word of 0x123456789 is 0x23456789 and 999999 is
    // 0x000F423F; each is followed by four zero bytes.
    EXPECT_EQ(at(80, 32), "0F 0A 0B 0C 00 00 00 00 23 45 67 89 00 00 00 00 "
                          "00 0F 42 3F 00 00 00 00 0F 04 05 06 00 00 00 00");
    EXPECT_EQ(at(112, 4), "88 77 66 55"); // second record untouched
    EXPECT_EQ(at(2128, 4), "DE AD BE EF");

    ipcConnNtoH(reinterpret_cast<char*>(m.data()), (xui32)m.size());
    IpcInternalReqTraceRteType back;
    memcpy(static_cast<void*>(&back), m.data() + 24, sizeof(back));
    // The upper word was dropped on the way out, so the seconds do not come back as the
    // 0x123456789 that was put in.
    EXPECT_EQ(back.mHistory[0].mTimeStamp.tv_sec, 0x23456789L);
    EXPECT_EQ(back.mHistory[0].mTimeStamp.tv_usec, 999999L);
    EXPECT_EQ(back.mDestList[2].mBlockID.value, 0x11223344u);
    EXPECT_EQ(back.mFinalSendResultCode, -1);
    EXPECT_EQ(back.mUserData, 0xDEADBEEFu);
}

TEST(IpcMsgConv, TimeValueWithTopBitComesBackWithoutSign) {
    IpcInternalReqTraceRteResultType r;
    memset(static_cast<void*>(&r), 0, sizeof(r));
    // Bit 31 is set. Taken as a signed 32-bit number, the value would widen to 0xFFFFFFFFF0000001,
    // so the low word has to be widened as unsigned.
    r.mRecord.mTimeStamp.tv_sec = 0xF0000001L;
    Bytes m = hostMsg((xui32)-11, Bytes((unsigned char*)&r, (unsigned char*)&r + sizeof(r)), 40);
    ipcConnHtoN(reinterpret_cast<char*>(m.data()));
    ipcConnNtoH(reinterpret_cast<char*>(m.data()));
    IpcInternalReqTraceRteResultType back;
    memcpy(static_cast<void*>(&back), m.data() + 24, sizeof(back));
    EXPECT_EQ(back.mRecord.mTimeStamp.tv_sec, 0xF0000001L);
}

TEST(IpcMsgConv, TraceCountsAboveTheListsAreCapped) {
    // mMaxDest 200 and mNextHistory 255: 16 destinations and 64 records are
    // converted, nothing after the body's end.
    IpcInternalReqTraceRteType t;
    memset(static_cast<void*>(&t), 0xAB, sizeof(t));
    // Taken at face value, 200 destinations would end at 16 + 200 * 4 = 816, well inside the
    // history, and 255 records would end at 80 + 255 * 32 = 8240, far past the 2136-byte body.
    t.mMaxDest = 200;
    t.mNextHistory = 255;
    for (int i = 0; i < 16; ++i)
        t.mDestList[i].mBlockID.value = 0x01020304;
    Bytes m =
        hostMsg((xui32)-10, Bytes((unsigned char*)&t, (unsigned char*)&t + sizeof(t)), sizeof(t));
    ipcConnHtoN(reinterpret_cast<char*>(m.data()), (xui32)m.size());
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(dump(Bytes(m.begin() + 24 + 16 + 4 * i, m.begin() + 24 + 20 + 4 * i)),
                  "01 02 03 04");
    EXPECT_EQ(m[24 + 2132], 0xAB); // reserved tail untouched
}

TEST(IpcMsgConv, ShortBodyIsNeverTouchedPastItsEnd) {
    // A handshake request that says 6 body bytes: only the access value
    // (bytes 0-3) lies inside; bytes 4-5 and everything after stay.
    Bytes body = hex("44 33 22 11 0C 0B");
    Bytes m = hostMsg((xui32)-2, body, 6);
    m.push_back(0xEE); // beyond the message
    // The size passed leaves out the added 0xEE, which stands for memory behind the message. The
    // second field would need bytes 4 to 7, so the two that are held stay as they are in both
    // directions.
    ipcConnHtoN(reinterpret_cast<char*>(m.data()), (xui32)m.size() - 1);
    EXPECT_EQ(dump(Bytes(m.begin() + 24, m.end())), "11 22 33 44 0C 0B EE");
    ipcConnNtoH(reinterpret_cast<char*>(m.data()), (xui32)m.size() - 1);
    EXPECT_EQ(dump(Bytes(m.begin() + 24, m.end())), "44 33 22 11 0C 0B EE");

    // A head that claims more than the caller holds is bounded by the
    // caller's bytes: a 40-byte claim over 4 held bytes converts 4.
    Bytes lying = hostMsg((xui32)-3, hex("01 00 00 00"), 40);
    ipcConnHtoN(reinterpret_cast<char*>(lying.data()), (xui32)lying.size());
    EXPECT_EQ(dump(Bytes(lying.begin() + 24, lying.end())), "00 00 00 01");

    // Too short for a head: nothing changes.
    Bytes tiny = hex("FF FF FF FE 00 00");
    // The first four bytes are id -2 in wire order, so turning even one word of this 6-byte buffer
    // would show as FE FF FF FF.
    ipcConnNtoH(reinterpret_cast<char*>(tiny.data()), (xui32)tiny.size());
    EXPECT_EQ(dump(tiny), "FF FF FF FE 00 00");
}

TEST(IpcMsgConv, TimeFieldNeedsItsWholeEightBytes) {
    // A -11 body cut at 12 bytes: the block id converts, the time value
    // whose 8 bytes do not fit is left alone.
    Bytes body = hex("0C 0B 0A 0F 00 00 00 00 01 00 00 80");
    Bytes m = hostMsg((xui32)-11, body, 12);
    // The seconds take body bytes 8 to 15, and only 8 to 11 are held. The field is left whole and
    // not half converted, although its low word, the part that travels, lies inside.
    ipcConnHtoN(reinterpret_cast<char*>(m.data()), (xui32)m.size());
    EXPECT_EQ(dump(Bytes(m.begin() + 24, m.end())), "0F 0A 0B 0C 00 00 00 00 01 00 00 80");
}

TEST(IpcMsgConv, UndefinedRelayNoticeIsLoggedAndPassedOn) {
    // Capturing starts before the two conversions, since their log lines are what the test counts.
    scfgtest::LogCapture cap;
    Bytes m = hostMsg((xui32)-5, hex("01 02 03 04"), 4);
    ipcConnHtoN(reinterpret_cast<char*>(m.data()));
    ipcConnNtoH(reinterpret_cast<char*>(m.data()));
    const std::string out = cap.stop();
    EXPECT_EQ(dump(Bytes(m.begin() + 24, m.end())), "01 02 03 04");
    size_t n = 0;
    // Both directions log the text with ipcConnHtoN in it, so one search counts both calls. Moving
    // on by one character after a hit keeps the search from finding the same place again.
    for (size_t p = 0; (p = out.find("ipcConnHtoN : not defined structure _IPC_MSG_ID_NTF_RDM_CHN_",
                                     p)) != std::string::npos;
         ++p)
        ++n;
    EXPECT_EQ(n, 2u);
}

// Zero asks for the counter's present value, which is then advanced; a non-zero number is handed
// back and uses up nothing. After 0xFFFFFFFF the counter wraps to 0, which is itself a number that
// can be given out.
TEST(IpcMsgSeq, ZeroTakesTheCounterAndOthersLeaveIt) {
    g_IpcSeqNum = 0;
    EXPECT_EQ(ipcMsgNextSeqNum(0), 0u);
    EXPECT_EQ(ipcMsgNextSeqNum(0), 1u);
    EXPECT_EQ(ipcMsgNextSeqNum(7), 7u);
    EXPECT_EQ(g_IpcSeqNum, 2u);
    g_IpcSeqNum = 0xFFFFFFFF;
    EXPECT_EQ(ipcMsgNextSeqNum(0), 0xFFFFFFFFu);
    EXPECT_EQ(g_IpcSeqNum, 0u);
}

// A record with a fixed layout has a least size, and one byte less is refused: 2136 passes for -10
// and 2135 does not. The text of -13 needs at least one byte, enough for a terminator, while -5,
// -12 and the application id pass with none.
TEST(IpcMsgDecode, BodyShorterThanItsRecordIsRefused) {
    struct Case {
        xi32 id;
        xui32 len;
        bool ok;
    } cases[] = {{-2, 16, true},   {-2, 15, false},    {-3, 11, false},   {-6, 16, true},
                 {-7, 7, false},   {-10, 2135, false}, {-10, 2136, true}, {-11, 40, true},
                 {-13, 0, false},  {-13, 1, true},     {-14, 3, false},   {-16, 8, true},
                 {-19, 23, false}, {-5, 0, true},      {-12, 0, true},    {0x02000BC6, 0, true}};
    for (const Case& c : cases) {
        IpcMsgHead h;
        h.mMsgID = (xui32)c.id;
        h.mBodyLen = c.len;
        EXPECT_EQ(ipcInternalBodyOK(&h, c.len), c.ok) << c.id << " len " << c.len;
    }
    // The head's length and the bytes held: the smaller counts.
    IpcMsgHead h;
    h.mMsgID = (xui32)-16;
    h.mBodyLen = 8;
    // The record of -16 takes 8 bytes: the head promises them, but 4 are held.
    EXPECT_FALSE(ipcInternalBodyOK(&h, 4));
}

TEST(IpcMsgDecode, SetLogTextNeedsItsTerminatorWithinBounds) {
    const xc8* text = nullptr;
    const char ok[] = "+DEB0 LIBIPCA";
    // sizeof counts the terminator, as the length of a text body must.
    EXPECT_TRUE(ipcInternalGetSetLogText(ok, sizeof(ok), &text));
    EXPECT_STREQ(text, ok);
    EXPECT_FALSE(ipcInternalGetSetLogText("DEB0", 4, &text)); // no NUL inside the body
    std::string longText(600, 'A');
    // The terminator is counted in these 601 bytes, so the refusal is due to the length alone. The
    // 512 bytes below, 511 characters and the terminator, still pass.
    EXPECT_FALSE(ipcInternalGetSetLogText(longText.c_str(), (xui32)longText.size() + 1, &text));
    std::string limit(511, 'A');
    EXPECT_TRUE(ipcInternalGetSetLogText(limit.c_str(), (xui32)limit.size() + 1, &text));
}

TEST(IpcMsgTrace, ListsRefuseEntriesBeyondTheirRoom) {
    IpcInternalReqTraceRteType t;
    memset(static_cast<void*>(&t), 0, sizeof(t));
    for (int i = 0; i < 16; ++i)
        EXPECT_TRUE(t.addDest(IpcAddrID()));
    // A refused entry must not move the count, which is why mMaxDest is read after this call.
    EXPECT_FALSE(t.addDest(IpcAddrID()));
    EXPECT_EQ(t.mMaxDest, 16);
    IpcInternalReqTraceHistoryType h;
    // The caller passes two addresses; setHistory() sets the time itself.
    h.setHistory(IpcAddrID(), IpcAddrID());
    EXPECT_NE(h.mTimeStamp.tv_sec, 0);
    for (int i = 0; i < 64; ++i)
        EXPECT_TRUE(t.addHistory(&h));
    EXPECT_FALSE(t.addHistory(&h));
    EXPECT_EQ(t.mNextHistory, 64);
    EXPECT_TRUE(ipcInternalTraceCountsOK(&t));
    // Written by hand because addHistory() stops at 64. A received record can claim more than its
    // list holds, and this check is what tells.
    t.mNextHistory = 65;
    EXPECT_FALSE(ipcInternalTraceCountsOK(&t));
}

TEST(IpcMsgTrace, PrinterWritesTheValidEntries) {
    IpcInternalReqTraceRteType t;
    memset(static_cast<void*>(&t), 0, sizeof(t));
    t.mSrcID.value = 0x0F010203;
    t.mMaxDest = 200; // only the 16 held entries print
    t.mNextHistory = 1;
    t.mHistory[0].mTimeStamp.tv_sec = 12;
    t.mHistory[0].mTimeStamp.tv_usec = 34;
    // Above 2147483647, so printing it as a signed 32-bit number would give -294967296.
    t.mUserData = 4000000000u;
    LogStream ls(65536);
    ls << t;
    const std::string s = ls.cstr();
    // The heading prints the count as it stands, 200, while the list itself ends with dest[15].
    EXPECT_NE(s.find("finalRpt=0 finalHist=0 finalDest=0 srcID=0xf010203 progress=0\n"
                     "curDest=0 maxDest=200 nextHist=1 userData=4000000000\n"
                     "===== destination list =====\ndest[0]: blkID=0x0\n"),
              std::string::npos)
        << s;
    EXPECT_NE(s.find("dest[15]: "), std::string::npos);
    EXPECT_EQ(s.find("dest[16]: "), std::string::npos);
    EXPECT_NE(s.find("===== trace history list =====\nhist[0]: blkID=0x0 time=12.34 destID=0x0\n"),
              std::string::npos)
        << s;
    ls.clearBuf();
}

} // namespace
