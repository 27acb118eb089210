// The SQL text buffer, the hexadecimal conversions and the text and ODBC maps.
#include "XdiString.h"
#include "ScfgTestSeg.h"
#include "XdiUtil.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

using scfgtest::LogCapture;

namespace {

// Checks the SQL text buffer and the conversion functions beside it by comparing exact texts and
// codes. The buffer tests append with the stream operator and read back mGet, mLen and
// mIsOverflow; an overflow lasts until mInit, so the order of calls matters there. The hexadecimal
// functions write into arrays supplied by the caller. The map tests walk tables of known values,
// then pass unknown ones and look for the fallback result and its log line.
std::unique_ptr<XdiString> make(const char* s = nullptr) {
    return std::unique_ptr<XdiString>(new XdiString(s));
}

// One buffer is used throughout, so the expected text grows from step to step until mInit empties
// it. A null start text counts as empty.
TEST(XdiString, AppendsTextNumbersAndTruthValues) {
    auto s = make(nullptr);
    EXPECT_EQ(s->mLen, 0);
    EXPECT_STREQ(s->mGet(), "");
    *s << -5;
    EXPECT_STREQ(s->mGet(), "-5");
    EXPECT_EQ(s->mLen, 2);
    *s << " x" << 'y' << 7L << 8u << 9UL << -10LL << uTrue << static_cast<Boolean>(0) << true
       << false << 1.5 << 0.25f;
    // Boolean and bool both print as TRUE or FALSE, and floating values take six decimals, so 1.5
    // and 0.25 run together as "1.500000" and "0.250000".
    EXPECT_STREQ(s->mGet(), "-5 xy789-10TRUEFALSETRUEFALSE1.5000000.250000");
    const xuc8 u[] = {'a', 'b', 0};
    *s << u;
    EXPECT_EQ(std::string(s->mGet()).substr(s->mLen - 2), "ab");
    s->mInit();
    EXPECT_EQ(s->mLen, 0);
    *s << "";
    EXPECT_STREQ(s->mGet(), "");
    EXPECT_FALSE(s->mIsOverflow());
}

TEST(XdiString, AnOverflowEmptiesTheTextAndRefusesUntilCleared) {
    // The text holds up to 32767 characters: 32766 + 1 just fits, while 32767 + 2 and 32760 + 10
    // do not.
    struct Case {
        size_t have, add;
        bool overflow;
    } cases[] = {{32767, 0, false}, {32766, 1, false}, {32767, 2, true}, {32760, 10, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.have) + "+" + std::to_string(c.add));
        auto s = make(std::string(c.have, 'a').c_str());
        ASSERT_EQ(static_cast<size_t>(s->mLen), c.have);
        LogCapture cap;
        *s << std::string(c.add, 'b').c_str();
        std::string log = cap.stop();
        EXPECT_EQ(s->mIsOverflow(), c.overflow ? uTrue : uFalse);
        if (c.overflow) {
            // The whole text goes, not just the part that did not fit, because SQL cut short can
            // still be valid: a DELETE that lost its condition would empty the table.
            EXPECT_EQ(s->mLen, 0);
            EXPECT_STREQ(s->mGet(), "");
            EXPECT_HAS(log, "SQL text overflow");
            *s << "DELETE FROM T" << 1; // no fragment gets through
            EXPECT_EQ(s->mLen, 0);
            s->mInit();
            *s << "ok";
            EXPECT_STREQ(s->mGet(), "ok");
            EXPECT_FALSE(s->mIsOverflow());
        } else {
            EXPECT_EQ(static_cast<size_t>(s->mLen), c.have + c.add);
        }
    }
    // The constructor obeys the same limit as an append and leaves the same overflow state.
    auto big = make(std::string(40000, 'c').c_str());
    EXPECT_TRUE(big->mIsOverflow());
    EXPECT_EQ(big->mLen, 0);
    // The text buffer has plenty of room here. 1e300 prints as 301 digits, a point and six
    // decimals, 308 characters, so it is the number buffer that refuses it, and this counts as an
    // overflow too.
    auto s = make();
    *s << 1e300; // "%f" text far beyond the 64-byte number buffer
    EXPECT_TRUE(s->mIsOverflow());
}

TEST(XdiHex, ConvertsBothWays) {
    const xuc8 bin[] = {0x0A, 0xFF, 0x00, 0x5C};
    // Two digits for each of four bytes, plus the terminator.
    xc8 hex[9];
    xdiBin2HexStr(bin, 2, hex);
    EXPECT_STREQ(hex, "0AFF");
    xdiBin2HexStr(bin, 4, hex);
    // The length argument decides where the conversion ends, so the zero byte in the middle is
    // converted like the others.
    EXPECT_STREQ(hex, "0AFF005C");
    // Even with no input the terminator is written, replacing the text of the call before.
    xdiBin2HexStr(bin, 0, hex);
    EXPECT_STREQ(hex, "");

    xuc8 back[4] = {};
    xui32 n = 0;
    xdiHexStr2Bin("0AFF005C", back, &n);
    EXPECT_EQ(n, 4u);
    EXPECT_EQ(0, memcmp(back, bin, 4));
    // Five digits make two whole pairs, 0a and ff; the last 5 has no partner, so the count is 2.
    xdiHexStr2Bin("0aff5", back, &n); // lower case read; odd tail dropped
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(back[0], 0x0A);
    EXPECT_EQ(back[1], 0xFF);
    // 'G' and ':' directly follow 'F' and '9' in ASCII, the nearest characters that are no digits.
    // The byte still held 0x0A, so the 0 was really written, and the count pointer may be null.
    xdiHexStr2Bin("G:", back, nullptr); // outside the table: 0, never an index past it
    EXPECT_EQ(back[0], 0);

    // One digit is repeated over size bytes, twice size characters: 10 with size 1 gives "AA". 16
    // is beyond a single digit and gives zeros.
    struct {
        xui32 v, size;
        const char* text;
    } fill[] = {{15, 4, "FFFFFFFF"}, {0, 4, "00000000"}, {16, 2, "0000"}, {10, 1, "AA"}};
    for (auto& f : fill) {
        xc8 out[9];
        xdiSetBin2HexStr(f.v, f.size, out);
        EXPECT_STREQ(out, f.text) << f.v;
    }
}

TEST(XdiMaps, TextsOfKnownValuesAndALineForOthers) {
    EXPECT_STREQ(xdiIdxType2Str(1), "BTREE");
    EXPECT_STREQ(xdiIdxType2Str(2), "RTREE");
    EXPECT_STREQ(xdiCmd2Str(XDI_CMD_CREATE_SHADOW), "CREATE SHADOW");
    EXPECT_STREQ(xdiCmd2Str(XDI_CMD_DELETE_SHADOW), "DELETE SHADOW");
    EXPECT_STREQ(xdiCmd2Str(XDI_CMD_DISCONNECT_DB), "DISCONNECT DB");
    EXPECT_STREQ(xdiColType2Str(XDI_CT_XC8), "xc8");
    EXPECT_STREQ(xdiColType2Str(XDI_CT_BOOL), "Boolean");
    EXPECT_STREQ(xdiColType2Str(XDI_CT_USERDEF), "userdef");
    // Bit 0x01 means primary and 0x10 shadow. Bit 0x20 changes nothing beside them, so 0x31 reads
    // like 0x11 and 0x21 like 0x01, but alone it is an unknown key, as checked further down.
    struct {
        xi32 key;
        const char* text;
    } keys[] = {{0, "none"},       {0x11, "primary & shadow"}, {0x31, "primary & shadow"},
                {0x01, "primary"}, {0x10, "shadow"},           {0x21, "primary"}};
    for (auto& k : keys)
        EXPECT_STREQ(xdiColKey2Str(k.key), k.text) << k.key;
    EXPECT_STREQ(xdiRtn2Str(xdiRtn_INVAILD_HANDLE), "xdiRtn_INVAILD_HANDLE");
    EXPECT_STREQ(xdiRtn2Str(static_cast<XdiRtn>(40)), "xdiRtn_UNKNOWN");

    // Starts after the known values, so the lines found below come from the unknown ones.
    LogCapture cap(LOG_MAJ, LOG_APP);
    EXPECT_STREQ(xdiColKey2Str(0x20), "");
    EXPECT_STREQ(xdiIdxType2Str(3), "");
    EXPECT_STREQ(xdiCmd2Str(XDI_MAX_CMD_NO), "");
    EXPECT_STREQ(xdiColType2Str(static_cast<XdiColType>(16)), "");
    EXPECT_EQ(xdiColType2C(static_cast<XdiColType>(0)), 1);
    // An unknown type must leave the caller's size as it was; 77 shows whether it was touched.
    xi32 size = 77;
    EXPECT_EQ(xdiColType2Sql(static_cast<XdiColType>(0), 3, &size), 1);
    EXPECT_EQ(size, 77);
    xc8 t[16];
    EXPECT_STREQ(xdiSqlCtype2Str(99, t), "unknonw");
    EXPECT_STREQ(xdiSqlType2Str(99, t), "unknown");
    std::string log = cap.stop();
    for (const char* line :
         {"xdiColKey2Str> unknown xdiColKey(32)", "xdiIdxType2Str> unknown xdi index type(3)",
          "xdiCmd2Str> unknown XdiCmd(6)", "xdiColType2Str> unknown xdiColType(16)",
          "xdiColType2C> unknown xdiColType2C(0)", "xdiColType2Sql> unknown xdiColType2C(0)",
          "xdiSqlCtype2Str> unknown sqlCtype(99)", "xdiSqlType2Str> unknown sqlType(99)"})
        EXPECT_HAS(log, line);
}

// The rows also feed the resulting codes back into the two name functions, so codes and names are
// checked against each other.
TEST(XdiMaps, OdbcCodesOfColumnTypes) {
    struct {
        XdiColType type;
        xi32 colSize;
        SQLSMALLINT c;
        SQLSMALLINT sql;
        // Text keeps its column size and floating types give 0. Integers get the decimal digits of
        // their widest unsigned value: 255 needs 3, 65535 needs 5, 4294967295 needs 10, and 64
        // bits need 20. The signed types share these numbers.
        xi32 sqlSize;
        const char* cName;
        const char* sqlName;
    } rows[] = {
        {XDI_CT_XC8, 1, 1, 1, 1, "SQL_C_CHAR", "SQL_CHAR"},
        {XDI_CT_XC8, 2, 1, 12, 2, "SQL_C_CHAR", "SQL_VARCHAR"},
        {XDI_CT_XUC8, 16, 1, 12, 16, "SQL_C_CHAR", "SQL_VARCHAR"},
        {XDI_CT_XI8, 1, -26, 2, 3, "SQL_C_STINYINT", "SQL_NUMERIC"},
        {XDI_CT_XUI8, 1, -28, 2, 3, "SQL_C_UTINYINT", "SQL_NUMERIC"},
        {XDI_CT_XI16, 2, -15, 2, 5, "SQL_C_SSHORT", "SQL_NUMERIC"},
        {XDI_CT_XUI16, 2, -17, 2, 5, "SQL_C_USHORT", "SQL_NUMERIC"},
        {XDI_CT_XI32, 4, -16, 2, 10, "SQL_C_SLONG", "SQL_NUMERIC"},
        {XDI_CT_XUI32, 4, -18, 2, 10, "SQL_C_ULONG", "SQL_NUMERIC"},
        {XDI_CT_BOOL, 4, -16, 2, 10, "SQL_C_SLONG", "SQL_NUMERIC"},
        {XDI_CT_ENUM, 4, -16, 2, 10, "SQL_C_SLONG", "SQL_NUMERIC"},
        {XDI_CT_XI64, 8, -25, 2, 20, "SQL_C_SBIGINT", "SQL_NUMERIC"},
        {XDI_CT_XUI64, 8, -27, 2, 20, "SQL_C_UBIGINT", "SQL_NUMERIC"},
        {XDI_CT_XF32, 4, 7, 6, 0, "SQL_C_FLOAT", "SQL_FLOAT"},
        {XDI_CT_XF64, 8, 8, 8, 0, "SQL_C_DOUBLE", "SQL_DOUBLE"},
        {XDI_CT_USERDEF, 40, 1, 12, 40, "SQL_C_CHAR", "SQL_VARCHAR"},
    };
    for (auto& r : rows) {
        SCOPED_TRACE(xdiColType2Str(r.type));
        EXPECT_EQ(xdiColType2C(r.type), r.c);
        // Set to -1 so that the 0 expected for floating types cannot pass without being written.
        xi32 size = -1;
        EXPECT_EQ(xdiColType2Sql(r.type, r.colSize, &size), r.sql);
        EXPECT_EQ(size, r.sqlSize);
        xc8 t[16];
        EXPECT_STREQ(xdiSqlCtype2Str(r.c, t), r.cName);
        EXPECT_STREQ(xdiSqlType2Str(r.sql, t), r.sqlName);
    }
}

} // namespace
