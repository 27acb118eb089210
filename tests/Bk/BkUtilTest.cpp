// Time values, result texts, time text, version hooks and duration meters.
#include "BkUtil.h"
#include "ULog.h"

#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <string>

namespace {
// `want` is in normal form: `tv_usec` stays within 0 to 999999 and only `tv_sec` carries the sign.
struct TvCase {
    timeval a, b, want;
};
void expectTv(const timeval& got, const timeval& want) {
    EXPECT_EQ(got.tv_sec, want.tv_sec);
    EXPECT_EQ(got.tv_usec, want.tv_usec);
}
} // namespace

TEST(BkTime, Subtraction) {
    // 5.2 - 3.7 leaves -500000 microseconds, so one second is borrowed: {1, 500000}. Zero minus
    // one microsecond becomes {-1, 999999}, that is -1 + 0.999999.
    TvCase cases[] = {{{5, 200000}, {3, 700000}, {1, 500000}},
                      {{1, 0}, {2, 0}, {-1, 0}},
                      {{0, 0}, {0, 1}, {-1, 999999}},
                      {{2, 999999}, {0, 999999}, {2, 0}}};
    for (const TvCase& c : cases) {
        expectTv(c.a - c.b, c.want);
        timeval a = c.a;
        timeval& r = (a -= c.b);
        // The compound form must return its own left operand, not a copy.
        EXPECT_EQ(&r, &a);
        expectTv(a, c.want);
    }
}

TEST(BkTime, Addition) {
    // 600000 + 700000 gives 1300000, which carries a second and leaves 300000. A sum of exactly
    // 1000000 must carry too, and {-2, 500000} stands for -1.5 seconds.
    TvCase cases[] = {{{1, 600000}, {2, 700000}, {4, 300000}},
                      {{1, 400000}, {0, 600000}, {2, 0}},
                      {{-2, 500000}, {1, 500000}, {0, 0}}};
    for (const TvCase& c : cases) {
        expectTv(c.a + c.b, c.want);
        timeval a = c.a;
        timeval& r = (a += c.b);
        EXPECT_EQ(&r, &a);
        expectTv(a, c.want);
    }
}

TEST(BkRtnText, Table) {
    const char* want[] = {
        "SUCCESS",       "INVALID ARGUMENT",   "INVALID VALUE",  "EXCEED RESOURCE LIMIT",
        "INVALID STATE", "FAILED SYSTEM CALL", "NO APPLICATION", "NOT BE ALLOCATED"};
    // The index doubles as the code's value, so the order of `want` must follow the enum.
    for (int i = 0; i < 8; i++)
        EXPECT_STREQ(bkUtilRtn2Str((BkRtn)i), want[i]);
    EXPECT_STREQ(bkUtilRtn2Str((BkRtn)8), "UNKNWON RTN");
    EXPECT_STREQ(bkUtilRtn2Str((BkRtn)-1), "UNKNWON RTN");
}

TEST(BkTimeStr, Forms) {
    EXPECT_EQ(bkUtilGetTimeStr(nullptr, nullptr, uTrue), bkRtn_BADARG);
    // `timegm` below reads the fields as UTC, so the local zone must be UTC too for the hour to
    // come back as 17.
    setenv("TZ", "UTC", 1);
    tzset();
    timeval t;
    struct tm tmv {};
    // `tm_year` counts from 1900 and `tm_mon` from 0, so month 3 prints as 04.
    tmv.tm_year = 2026 - 1900;
    tmv.tm_mon = 3;
    tmv.tm_mday = 9;
    tmv.tm_hour = 17;
    tmv.tm_min = 9;
    tmv.tm_sec = 34;
    t.tv_sec = timegm(&tmv);
    t.tv_usec = 123;
    char buf[32];
    memset(buf, 'Z', sizeof(buf));
    ASSERT_EQ(bkUtilGetTimeStr(buf, &t, uTrue), bkRtn_SUCCESS);
    EXPECT_STREQ(buf, "0409_170934_000123");
    // 18 characters and the terminator fill bytes 0 to 18; byte 19 must keep its filler.
    EXPECT_EQ(buf[19], 'Z');
    ASSERT_EQ(bkUtilGetTimeStr(buf, &t, uFalse), bkRtn_SUCCESS);
    EXPECT_STREQ(buf, "170934_000123");
    ASSERT_EQ(bkUtilGetTimeStr(buf, nullptr, uTrue), bkRtn_SUCCESS);
    // With no time passed in, the digits can't be known beforehand, so only the shape is checked.
    EXPECT_TRUE(std::regex_match(buf, std::regex("[0-9]{4}_[0-9]{6}_[0-9]{6}"))) << buf;

    // An operand out of range is cut to the form's size, never written past it.
    t.tv_usec = -123456;
    memset(buf, 'Z', sizeof(buf));
    ASSERT_EQ(bkUtilGetTimeStr(buf, &t, uTrue), bkRtn_SUCCESS);
    // -123456 needs seven characters where the form has six, so the text would be 19 long and
    // loses its last one.
    EXPECT_EQ(strlen(buf), 18u);
    EXPECT_EQ(buf[19], 'Z');
    memset(buf, 'Z', sizeof(buf));
    ASSERT_EQ(bkUtilGetTimeStr(buf, &t, uFalse), bkRtn_SUCCESS);
    EXPECT_EQ(strlen(buf), 13u);
    EXPECT_EQ(buf[14], 'Z');
}

TEST(BkVersion, Texts) {
    // Both texts are 27 characters and the stamp 19, so each buffer is an exact fit with its
    // terminator.
    char rel[28], ver[28], tim[20];
    memset(tim, 'Z', sizeof(tim));
    libBkVer(rel, ver, tim);
    EXPECT_STREQ(rel, "this release is for testing");
    EXPECT_STREQ(ver, "this version is for testing");
    EXPECT_TRUE(std::regex_match(
        tim, std::regex("[A-Z][a-z]{2} [ 0-9][0-9] [0-9]{4}[0-9]{2}:[0-9]{2}:[0-9]{2}")))
        << tim;
    char rel2[28], ver2[28], tim2[20];
    libBk_LDVer(rel2, ver2, tim2);
    EXPECT_STREQ(tim2, tim);
}

TEST(BkDur, ReportsAtMultiplesOfThePeriod) {
    xui32 saved = g_logLev;
    g_logLev = LOG_TTY | LOG_CRIT;
    testing::internal::CaptureStdout();
    // Seven rounds with period 3 report at counts 0, 3 and 6.
    for (int i = 0; i < 7; i++) {
        BkUtilDur::sSet(3);
        BkUtilDur::sGetDiff(3);
        BkUtilDur::sDoCheck(3, 3, (xc8*)"path");
    }
    BkUtilDur::sDoCheck(25, 3, (xc8*)"beyond"); // ids past the 20 meters are ignored
    BkUtilDur::sDoCheck(4, 0, (xc8*)"zero");    // period 0: only the first check reports
    BkUtilDur::sDoCheck(4, 0, (xc8*)"zero");
    fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    g_logLev = saved;
    for (const char* c : {"(cnt:000000)", "(cnt:000003)", "(cnt:000006)"})
        EXPECT_NE(out.find(std::string("===== [path                ]") + c), std::string::npos)
            << out;
    EXPECT_EQ(out.find("(cnt:000001)"), std::string::npos) << out;
    EXPECT_EQ(out.find("beyond"), std::string::npos);
    size_t z = out.find("[zero");
    // Stops here if nothing was found, since `npos + 1` wraps to 0 and the next search would mean
    // nothing.
    ASSERT_NE(z, std::string::npos);
    EXPECT_EQ(out.find("[zero", z + 1), std::string::npos);
    // Silent rounds count as well. The meter is static, so 7 also relies on no earlier use of
    // meter 3 in this process.
    EXPECT_EQ(BkUtilDur::sDurArray[3].mCount, 7u);
}
