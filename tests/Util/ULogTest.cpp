// The line writer, rotation, keyword commands and the side writers.
#include "ULog.h"
#include "ULogFixture.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cwchar>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <regex>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

class ULog : public ULogFixture {};

const char* kClock = R"(\d\d:\d\d:\d\d\.\d{4} )";

struct LayoutCase {
    xui32 format;
    std::string prefix; // regex of what comes before the clock
};

TEST_F(ULog, LineLayoutForEachFormatCombination) {
    const LayoutCase cases[] = {
        {0, ""},
        {LOG_SEQNO, R"(\[1\] )"},
        {LOG_YEAR, R"(\d{4})"}, // runs straight into the hour
        {LOG_DATE, R"(\d{4} )"},
        {LOG_SEQNO | LOG_YEAR, R"(\[1\] \d{4})"},
        {LOG_SEQNO | LOG_DATE, R"(\[1\] \d{4} )"},
        {LOG_YEAR | LOG_DATE, R"(\d{4}\d{4} )"},
        {LOG_SEQNO | LOG_YEAR | LOG_DATE, R"(\[1\] \d{4}\d{4} )"},
    };
    for (const LayoutCase& c : cases) {
        SCOPED_TRACE(c.format);
        unlink(g_destFile);
        m_seqNo = 0;
        g_logLev = LOG_FILE | LOG_INFO | c.format;
        EXPECT_EQ(uLogGen(LOG_INFO, "a.cpp", 42, "hello %d", 7), 1);
        std::string got = readFile(g_destFile);
        std::regex re("^" + c.prefix + kClock + R"(3 \(a\.cpp         ,   42\) INF hello 7\n$)");
        EXPECT_TRUE(std::regex_match(got, re)) << got;
    }
}

TEST_F(ULog, YearIsTheCurrentYearAndSeqNoCounts) {
    g_logLev = LOG_FILE | LOG_YEAR | LOG_SEQNO;
    uLogGen(LOG_INFO, "a.cpp", 1, "x");
    uLogGen(LOG_INFO, "a.cpp", 1, "y");
    time_t now = time(nullptr);
    struct tm tmv;
    localtime_r(&now, &tmv);
    std::string got = readFile(g_destFile);
    EXPECT_THAT(got, StartsWith("[1] " + std::to_string(tmv.tm_year + 1900)));
    EXPECT_THAT(got, HasSubstr("\n[2] "));
}

TEST_F(ULog, LongSourceNameIsWrittenWholeAndLineRightAligned) {
    g_logLev = LOG_FILE;
    uLogGen(LOG_WARN, "AVeryLongSourceFileName.cpp", 12345, "m");
    EXPECT_THAT(readFile(g_destFile), HasSubstr(" 3 (AVeryLongSourceFileName.cpp, 12345) WAR m\n"));
}

TEST_F(ULog, LevelTags) {
    const std::pair<xui32, const char*> cases[] = {
        {LOG_INFO, "INF"}, {LOG_WARN, "WAR"},  {LOG_MIN, "MIN"},  {LOG_MAJ, "MAJ"},
        {LOG_CRIT, "CRI"}, {LOG_DEB0, "DB0"},  {LOG_DEB1, "DB1"}, {LOG_DEB2, "DB2"},
        {LOG_DEB3, "DB3"}, {LOG_MSGHD, "MHD"}, {0, "???"},        {LOG_INFO | LOG_WARN, "???"},
        {0x2000, "???"},   {LOG_FILE, "???"},
    };
    g_logLev = LOG_FILE;
    for (const auto& c : cases) {
        unlink(g_destFile);
        uLogGen(c.first, "t.cpp", 1, "msg");
        EXPECT_THAT(readFile(g_destFile), HasSubstr(std::string(") ") + c.second + " msg\n"))
            << c.first;
    }
}

// A process out of descriptors still writes its lines: the log file, opened
// for each line, takes the place of the descriptor the logger keeps in
// reserve, and the reserve is taken again once descriptors are free.
TEST_F(ULog, LinesWrittenWhenTheProcessIsOutOfDescriptors) {
    uLogKeepSpareFd(uTrue);
    g_logLev = LOG_FILE;
    ASSERT_EQ(uLogGen(LOG_INFO, "a.cpp", 1, "before"), 1);
    rlimit old;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
    for (int round = 1; round <= 2; round++) {
        SCOPED_TRACE(round);
        rlimit low = old;
        low.rlim_cur = 64;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
        std::vector<int> held;
        for (int fd; (fd = open("/dev/null", O_RDONLY)) >= 0;)
            held.push_back(fd);
        const int e = errno;
        const std::string text = "out of descriptors " + std::to_string(round);
        const int rc = uLogGen(LOG_MAJ, "a.cpp", 2, "%s", text.c_str());
        for (int fd : held)
            close(fd);
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
        ASSERT_EQ(e, EMFILE);
        EXPECT_EQ(rc, 1);
        EXPECT_THAT(readFile(g_destFile), HasSubstr(") MAJ " + text + "\n"));
        ASSERT_EQ(uLogGen(LOG_INFO, "a.cpp", 3, "after"), 1);
    }
    uLogKeepSpareFd(uFalse);
}

// The descriptors of this process open on /dev/null.
std::vector<int> nullFds() {
    std::vector<int> out;
    for (int fd = 0; fd < 1024; fd++) {
        char link[64], target[64];
        snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        ssize_t n = readlink(link, target, sizeof target - 1);
        if (n > 0 && std::string(target, (size_t)n) == "/dev/null")
            out.push_back(fd);
    }
    return out;
}

// The reserve is held only once asked for (logging opened), is one
// descriptor, and is not inherited by a program the process executes.
TEST_F(ULog, ReserveDescriptorOnlyWhenAskedAndCloseOnExec) {
    g_logLev = LOG_FILE;
    const std::vector<int> before = nullFds();
    ASSERT_EQ(uLogGen(LOG_INFO, "a.cpp", 1, "no reserve"), 1);
    EXPECT_EQ(nullFds(), before);
    uLogKeepSpareFd(uTrue);
    ASSERT_EQ(uLogGen(LOG_INFO, "a.cpp", 2, "reserve"), 1);
    std::vector<int> with = nullFds();
    ASSERT_EQ(with.size(), before.size() + 1);
    for (int fd : with)
        if (std::find(before.begin(), before.end(), fd) == before.end()) {
            EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << fd;
        }
    uLogKeepSpareFd(uFalse);
    EXPECT_EQ(nullFds(), before);
}

TEST_F(ULog, MessageBodiesGoToTheirOwnFileWhichStaysOpen) {
    g_logLev = LOG_FILE;
    uLogGen(LOG_MSGBD, "t.cpp", 1, "lost: no body file named yet");
    EXPECT_FALSE(exists(g_destFile));
    snprintf(m_msgFile, sizeof m_msgFile, "%s", path("t.msg").c_str());
    uLogGen(LOG_MSGBD, "t.cpp", 1, "body");
    uLogGen(LOG_INFO, "t.cpp", 1, "head");
    EXPECT_THAT(readFile(m_msgFile), HasSubstr(") MBD body\n"));
    EXPECT_THAT(readFile(g_destFile), HasSubstr(") INF head\n"));
    EXPECT_GE(m_msgFd, 0);
    EXPECT_EQ(m_destFd, -1);
    // Clearing MSGBD closes the body file.
    EXPECT_EQ(uLogSet("-MSGBD", nullptr), 1);
    EXPECT_EQ(m_msgFd, -1);
}

TEST_F(ULog, NothingIsWrittenWithLevelWordZero) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(uLogGen(LOG_CRIT, "t.cpp", 1, "x"), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_FALSE(exists(g_destFile));
}

TEST_F(ULog, TtyGetsTheSameLine) {
    g_logLev = LOG_TTY | LOG_FILE;
    testing::internal::CaptureStdout();
    uLogGen(LOG_INFO, "t.cpp", 9, "to both");
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, readFile(g_destFile));
    EXPECT_THAT(out, HasSubstr("INF to both\n"));
}

TEST_F(ULog, TagThenDefaultTag) {
    g_logLev = LOG_FILE;
    snprintf(m_defTag, sizeof m_defTag, "DEF");
    uLogGen(LOG_INFO, "t.cpp", 1, "a");
    uLogTag("MYTAG");
    uLogGen(LOG_INFO, "t.cpp", 1, "b");
    uLogTag(nullptr);
    uLogGen(LOG_INFO, "t.cpp", 1, "c");
    std::string got = readFile(g_destFile);
    EXPECT_THAT(got, HasSubstr("INF DEF a\n"));
    EXPECT_THAT(got, HasSubstr("INF MYTAG b\n"));
    EXPECT_THAT(got, HasSubstr("INF DEF c\n"));

    uLogTag(std::string(200, 'T').c_str());
    EXPECT_EQ(strlen(m_tag), 79u);
}

// The message text is exactly what printf makes of the format, whichever
// way the writer formats it (a null text included, hence the pragmas).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
#pragma GCC diagnostic ignored "-Wformat-security"
#pragma GCC diagnostic ignored "-Wformat-truncation"
#pragma GCC diagnostic ignored "-Wformat-overflow"
TEST_F(ULog, MessageTextIsPrintfs) {
    g_logLev = LOG_FILE;
    std::vector<std::string> want;
    auto check = [&](const char* fmt, auto... args) {
        char buf[256];
        snprintf(buf, sizeof buf, fmt, args...);
        want.push_back(std::string(") INF ") + buf + "\n");
        uLogGen(LOG_INFO, "t.cpp", 1, fmt, args...);
    };
    check("%d|%i|%d|%u", INT_MIN, -7, 0, UINT_MAX);
    check("%ld %lld %lu %llu", LONG_MIN, LLONG_MIN, ULONG_MAX, ULLONG_MAX);
    check("%x %X %lx %llX %zx", 0xbeefu, 0xbeefu, 0x0ul, ~0ull, (size_t)255);
    check("%zu %zd %%d %c%c", (size_t)12345, (ssize_t)-3, 'a', 'Z');
    check("%s and %s", "text", (const char*)nullptr);
    check("no conversions at all");
    check("%5d|%-4s|%08.3f|%p|%+d|%#x|%.2s|%hd", 42, "ab", 3.14159, (void*)0x10, 5, 255, "xyz",
          70000);
    std::string got = readFile(g_destFile);
    size_t at = 0;
    for (const std::string& w : want) {
        size_t f = got.find(w, at);
        EXPECT_NE(f, std::string::npos) << w;
        if (f != std::string::npos)
            at = f + w.size();
    }
}
// The message of one line, without the head and the newline.
std::string messageOf(const std::string& line) {
    const std::string mark = ") INF ";
    size_t at = line.find(mark);
    if (at == std::string::npos || line.empty() || line.back() != '\n')
        return "<no line: " + line + ">";
    return line.substr(at + mark.size(), line.size() - at - mark.size() - 1);
}

// What snprintf makes of a format: the whole text, NUL bytes included.
template <typename... A> std::string printfText(const char* fmt, A... args) {
    std::string buf(4096, '\0');
    int n = snprintf(&buf[0], buf.size(), fmt, args...);
    buf.resize(n < 0 ? 0 : std::min((size_t)n, buf.size() - 1));
    return buf;
}

// One row of the table: the line's message against snprintf's text.
template <typename... A> void expectLikePrintf(const char* dest, const char* fmt, A... args) {
    SCOPED_TRACE(fmt);
    const std::string want = printfText(fmt, args...);
    unlink(dest);
    ASSERT_EQ(uLogGen(LOG_INFO, "t.cpp", 1, fmt, args...), 1);
    std::ifstream in(dest, std::ios::binary);
    std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(messageOf(got), want);
}

// Flags, widths, precisions, sizes and every conversion, alone and mixed
// with the conversions the writer handles itself: each message is exactly
// snprintf's text of the same format and values.
TEST_F(ULog, MessageFormatTableAgainstSnprintf) {
    g_logLev = LOG_FILE;
    const char* d = g_destFile;
    // Integers: width, flags, precision, sizes.
    expectLikePrintf(d, "%5d|%-5d|%05d|%+d|% d", 42, 42, -42, 5, 5);
    expectLikePrintf(d, "%.3d|%5.3d|%.0d|%.0x|%-+6i", 7, -7, 0, 0u, 9);
    expectLikePrintf(d, "%*d|%-*d|%*d", 6, 42, 6, 42, -6, 42);
    expectLikePrintf(d, "%08x|%#x|%#X|%#o|%o|%#x|%x", 0xbeefu, 255u, 255u, 8u, 8u, 0u, 0u);
    expectLikePrintf(d, "%ld|%lu|%li|%lx|%lX", LONG_MIN, ULONG_MAX, -1L, 0xabcdUL, 0xabcdUL);
    expectLikePrintf(d, "%lld|%llu|%lli|%llx", LLONG_MIN, ULLONG_MAX, 5LL, ~0ULL);
    expectLikePrintf(d, "%zu|%zd|%zx|%zi", (size_t)SIZE_MAX, (ssize_t)-3, (size_t)255, (ssize_t)4);
    expectLikePrintf(d, "%jd|%ju|%td|%hd|%hu|%hhd|%hhu|%hx", (intmax_t)INTMAX_MIN,
                     (uintmax_t)UINTMAX_MAX, (ptrdiff_t)-9, 70000, 70000, 300, 300, 0x12345);
    expectLikePrintf(d, "%d|%i|%u|%x|%X", INT_MIN, INT_MAX, UINT_MAX, 0xdeadu, 0xdeadu);
    expectLikePrintf(d, "%ld %lu %5d", 1L, 2UL, 3); // one padded conversion among plain ones
    // Text and characters.
    expectLikePrintf(d, "%-10s|%10s|%.2s|%10.2s|%-10.3s|", "ab", "ab", "xyz", "xyz", "abcdef");
    expectLikePrintf(d, "%.*s|%.*s|%.*s|%*s", 3, "abcdef", 0, "abc", -1, "abc", 5, "z");
    expectLikePrintf(d, "%s|%.3s|%10s", (const char*)nullptr, (const char*)nullptr,
                     (const char*)nullptr);
    expectLikePrintf(d, "%c|%5c|%-3c|%c", 'a', 'b', 'c', 0);
    expectLikePrintf(d, "%ls|%lc|%d", L"wide", (wint_t)L'w', 1);
    expectLikePrintf(d, "%5ls|%-3lc|", L"ab", (wint_t)L'w');
    expectLikePrintf(d, "%s%c%s", "a", '%', "b");
    // Floating point.
    expectLikePrintf(d, "%f|%.2f|%10.3f|%-10.1f|%08.3f|%+.1f", 3.14159, 2.005, -1.5, 2.25, 3.14159,
                     0.05);
    expectLikePrintf(d, "%e|%E|%g|%G|%a|%.0f|%#.0f", 12345.678, 1e-10, 0.0001, 1e20, 1.0, 2.5, 2.5);
    expectLikePrintf(d, "%f|%f|%f|%F", -0.0, (double)INFINITY, (double)NAN, (double)-INFINITY);
    expectLikePrintf(d, "%Lf|%.3Lg", (long double)1.25L, (long double)123456.0L);
    // Pointers, percent signs, positions.
    expectLikePrintf(d, "%p|%p|%20p|%-20p|", (void*)0x1234, (void*)nullptr, (void*)0xabc,
                     (void*)0xabc);
    expectLikePrintf(d, "100%%|%%d|%%%d%%", 5);
    expectLikePrintf(d, "%2$s %1$d", 7, "second");
    expectLikePrintf(d, "%'d|%I d", 1234567, 5);
}

// A %m shows the caller's errno, not what the writer's own calls left, and
// the caller finds its errno again after the line.
TEST_F(ULog, PercentMShowsTheCallersErrno) {
    g_logLev = LOG_FILE;
    g_logSize = 0;
    for (int e : {0, EACCES}) {
        // A file over the limit and no old copy: the rotation's calls fail
        // with ENOENT before the line is made.
        writeFile(g_destFile, "full\n");
        unlink((std::string(g_destFile) + ".old").c_str());
        errno = e;
        const std::string want = printfText("err %m");
        errno = e;
        ASSERT_EQ(uLogGen(LOG_INFO, "t.cpp", 1, "err %m"), 1);
        EXPECT_EQ(errno, e);
        EXPECT_EQ(messageOf(readFile(g_destFile)), want);
    }
}

// The head's own fields are laid out as "%d (%-14s, %4d) %3s ".
TEST_F(ULog, HeadFieldsLikePrintf) {
    g_logLev = LOG_FILE;
    const struct {
        xi32 inst;
        const char* file;
        xi32 line;
    } rows[] = {
        {3, "a.cpp", 1},
        {-12, "", -5},
        {INT_MIN, "exactly14chars", INT_MAX},
        {0, "a-name-of-fifteen.c", 99999},
        {2147483647, "x", 1000},
    };
    for (const auto& r : rows) {
        unlink(g_destFile);
        g_instId = r.inst;
        uLogGen(LOG_WARN, r.file, r.line, "m");
        char want[128];
        snprintf(want, sizeof want, " %d (%-14s, %4d) %3s m\n", r.inst, r.file, r.line, "WAR");
        std::string got = readFile(g_destFile);
        ASSERT_GE(got.size(), 16u);
        // The clock text "hh:mm:ss.ffff" is 13 characters.
        EXPECT_EQ(got.substr(13), want);
    }
}
#pragma GCC diagnostic pop

TEST_F(ULog, OverlongMessageIsCutAtTheLineLimit) {
    g_logLev = LOG_FILE;
    std::string big(200000, 'x');
    uLogGen(LOG_INFO, "t.cpp", 1, "%s", big.c_str());
    std::string got = readFile(g_destFile);
    ASSERT_EQ(got.size(), (size_t)ULOG_LINE_MAX + 1);
    EXPECT_EQ(got.back(), '\n');
    EXPECT_EQ(got.find('\n'), got.size() - 1);
}

// The log and message-body files are made with the system's file mode
// exactly, whatever the umask; a mode set later reaches the files already
// made, and an existing file is left as it is.
TEST_F(ULog, LogFilesTakeTheSystemModeNotTheUmask) {
    struct Case {
        const char* what;
        mode_t umaskValue;
        xui32 before; // mode set before the files are made (0: default)
        xui32 after;  // mode set afterwards (0: none)
        xui32 want;
    } cases[] = {
        {"default, open umask", 0, 0, 0, 0640},
        {"default, strict umask", 077, 0, 0, 0640},
        {"owner only", 022, 0600, 0, 0600},
        {"wider than the umask allows", 077, 0664, 0, 0664},
        {"set after the files were made", 022, 0, 0600, 0600},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        unlink(g_destFile);
        snprintf(m_msgFile, sizeof m_msgFile, "%s", path("mode.msg").c_str());
        unlink(m_msgFile);
        uLogSetFileMode(c.before != 0 ? c.before : ULOG_FILE_MODE_DEFAULT);
        mode_t old = umask(c.umaskValue);
        g_logLev = LOG_FILE;
        uLogGen(LOG_INFO, "t.cpp", 1, "x");
        uLogGen(LOG_MSGBD, "t.cpp", 1, "body");
        umask(old);
        if (c.after != 0)
            uLogSetFileMode(c.after);
        for (const char* f : {(const char*)g_destFile, (const char*)m_msgFile}) {
            struct stat st;
            ASSERT_EQ(stat(f, &st), 0) << f;
            EXPECT_EQ(st.st_mode & 07777, c.want) << f;
        }
        uLogSet("-MSGBD", nullptr);
    }
    // A file that was there keeps its mode.
    uLogSetFileMode(ULOG_FILE_MODE_DEFAULT);
    unlink(g_destFile);
    int fd = open(g_destFile, O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    fchmod(fd, 0604);
    close(fd);
    uLogGen(LOG_INFO, "t.cpp", 1, "y");
    struct stat st;
    ASSERT_EQ(stat(g_destFile, &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0604u);
    EXPECT_EQ(uLogFileMode(), ULOG_FILE_MODE_DEFAULT);
}

TEST(ULogMode, ParsesOctalTextsOnly) {
    struct Case {
        const char* text;
        Boolean ok;
        xui32 mode;
    } cases[] = {
        {"0640", uTrue, 0640},
        {"600", uTrue, 0600},
        {"0", uTrue, 0},
        {"7777", uTrue, 07777},
        {"10000", uFalse, 0},
        {"", uFalse, 0},
        {"0648", uFalse, 0},
        {"-640", uFalse, 0},
        {"0640 ", uFalse, 0},
        {"rw-r-----", uFalse, 0},
        {"00000000000000640", uTrue, 0640},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        xui32 m = 12345;
        EXPECT_EQ(uLogParseMode(c.text, &m), c.ok);
        if (c.ok == uTrue)
            EXPECT_EQ(m, c.mode);
        else
            EXPECT_EQ(m, 12345u);
    }
}

TEST_F(ULog, OnceOpenKeepsTheFileUntilAppIsCleared) {
    g_logLev = LOG_FILE | LOG_ONCEOPEN;
    uLogGen(LOG_INFO, "t.cpp", 1, "one");
    ASSERT_GE(m_destFd, 0);
    // Still written through the kept descriptor after FILE is cleared.
    g_logLev = LOG_ONCEOPEN;
    uLogGen(LOG_INFO, "t.cpp", 1, "two");
    EXPECT_THAT(readFile(g_destFile), HasSubstr("INF two\n"));

    // Clearing APP closes the kept descriptor: with the file removed, only
    // a fresh open makes uLogSet's own closing lines appear again.
    g_logLev = LOG_FILE | LOG_ONCEOPEN;
    unlink(g_destFile);
    ASSERT_EQ(uLogSet("-APP", nullptr), 1);
    std::string log = readFile(g_destFile);
    EXPECT_EQ(log.find("cmd"), std::string::npos);
    EXPECT_THAT(log, HasSubstr("uLogSet() done   : OLD"));
    EXPECT_GE(m_destFd, 0);
}

TEST_F(ULog, OpenFailureStillWritesTheTerminal) {
    snprintf(g_destFile, sizeof g_destFile, "%s/no/such/dir.log", mDir.c_str());
    g_logLev = LOG_FILE | LOG_TTY;
    testing::internal::CaptureStdout();
    EXPECT_EQ(uLogGen(LOG_INFO, "t.cpp", 1, "still here"), 1);
    EXPECT_THAT(testing::internal::GetCapturedStdout(), HasSubstr("INF still here\n"));
}

// ---- rotation

class ULogRotation : public ULog {
  protected:
    std::string f() const { return g_destFile; }
    std::string lineOf(const char* msg) { return readFile(f()).substr(readFile(f()).rfind(msg)); }
};

TEST_F(ULogRotation, ExactLimitTakesOneMoreLineThenRotates) {
    g_logLev = LOG_FILE;
    writeFile(f() + ".old", "older\n");
    uLogGen(LOG_INFO, "t.cpp", 1, "line1");
    g_logSize = (xi32)readFile(f()).size();
    uLogGen(LOG_INFO, "t.cpp", 1, "line2"); // file is exactly at the limit: no rotation
    EXPECT_EQ(readFile(f() + ".old"), "older\n");
    uLogGen(LOG_INFO, "t.cpp", 1, "line3"); // over the limit: rotates first
    std::string old = readFile(f() + ".old");
    EXPECT_THAT(old, HasSubstr("line1"));
    EXPECT_THAT(old, HasSubstr("line2"));
    std::string cur = readFile(f());
    EXPECT_THAT(cur, HasSubstr("line3"));
    EXPECT_EQ(cur.find("line1"), std::string::npos);
}

TEST_F(ULogRotation, SeveralBackupsShiftDown) {
    g_logLev = LOG_FILE;
    m_bkupNo = 3;
    g_logSize = 5;
    writeFile(f(), "current-file\n");
    writeFile(f() + ".old", "A");
    writeFile(f() + ".old.2", "B");
    writeFile(f() + ".old.3", "C");
    uLogGen(LOG_INFO, "t.cpp", 1, "new");
    EXPECT_EQ(readFile(f() + ".old.3"), "B");
    EXPECT_EQ(readFile(f() + ".old.2"), "A");
    EXPECT_EQ(readFile(f() + ".old"), "current-file\n");
    EXPECT_THAT(readFile(f()), HasSubstr("INF new\n"));
    EXPECT_FALSE(exists(f() + ".old.4"));
}

TEST_F(ULogRotation, MissingMiddleCopyIsPassedOver) {
    g_logLev = LOG_FILE;
    m_bkupNo = 3;
    g_logSize = 5;
    writeFile(f(), "current-file\n");
    writeFile(f() + ".old", "A");
    writeFile(f() + ".old.3", "C");
    EXPECT_EQ(uLogGen(LOG_INFO, "t.cpp", 1, "new"), 1);
    EXPECT_FALSE(exists(f() + ".old.3")); // replaced by the missing .old.2
    EXPECT_EQ(readFile(f() + ".old.2"), "A");
    EXPECT_EQ(readFile(f() + ".old"), "current-file\n");
}

TEST_F(ULogRotation, OneBackupReplacesTheOldCopy) {
    g_logLev = LOG_FILE | LOG_ONCEOPEN;
    g_logSize = 5;
    writeFile(f() + ".old", "gone");
    uLogGen(LOG_INFO, "t.cpp", 1, "first");  // new file, small enough at open
    uLogGen(LOG_INFO, "t.cpp", 1, "second"); // kept descriptor, now too large
    EXPECT_THAT(readFile(f() + ".old"), HasSubstr("first"));
    EXPECT_THAT(readFile(f()), HasSubstr("second"));
    EXPECT_EQ(readFile(f()).find("first"), std::string::npos);
}

TEST_F(ULogRotation, FailedRenameLosesTheLineAndReturnsZero) {
    g_logLev = LOG_FILE;
    g_logSize = 5;
    writeFile(f(), "current-file\n");
    // A non-empty directory in the way of f.old cannot be removed or replaced.
    ASSERT_EQ(mkdir((f() + ".old").c_str(), 0755), 0);
    writeFile(f() + ".old/x", "x");
    EXPECT_EQ(uLogGen(LOG_INFO, "t.cpp", 1, "lost"), 0);
    EXPECT_EQ(readFile(f()), "current-file\n");
}

TEST_F(ULogRotation, NegativeLimitRotatesOncePerLineNotForever) {
    g_logLev = LOG_FILE;
    g_logSize = -1;
    EXPECT_EQ(uLogGen(LOG_INFO, "t.cpp", 1, "a"), 1);
    EXPECT_EQ(uLogGen(LOG_INFO, "t.cpp", 1, "b"), 1);
    EXPECT_THAT(readFile(f()), HasSubstr("INF b\n"));
}

// A kept log file is measured before every line: another writer's lines
// count at once, and so does a file someone emptied.
TEST_F(ULogRotation, KeptFileIsMeasuredBeforeEveryLine) {
    g_logLev = LOG_FILE | LOG_ONCEOPEN;
    g_logSize = 1000;
    uLogGen(LOG_INFO, "t.cpp", 1, "mine");
    {
        FILE* other = fopen(f().c_str(), "a");
        ASSERT_NE(other, nullptr);
        fputs(std::string(2000, 'o').c_str(), other);
        fclose(other);
    }
    uLogGen(LOG_INFO, "t.cpp", 1, "after");
    EXPECT_THAT(readFile(f() + ".old"), HasSubstr("mine"));
    EXPECT_EQ(readFile(f()).find('o'), std::string::npos);
    EXPECT_THAT(readFile(f()), HasSubstr("INF after\n"));

    unlink((f() + ".old").c_str());
    const xi32 lineLen = (xi32)readFile(f()).size();
    g_logSize = 3 * lineLen;
    uLogGen(LOG_INFO, "t.cpp", 1, "line2");
    // Emptied: the lines written before do not count any more.
    ASSERT_EQ(truncate(f().c_str(), 0), 0);
    uLogGen(LOG_INFO, "t.cpp", 1, "line3");
    uLogGen(LOG_INFO, "t.cpp", 1, "line4");
    uLogGen(LOG_INFO, "t.cpp", 1, "line5");
    uLogGen(LOG_INFO, "t.cpp", 1, "line6"); // the file is exactly at the limit: kept
    EXPECT_FALSE(exists(f() + ".old"));
    uLogGen(LOG_INFO, "t.cpp", 1, "line7");
    EXPECT_THAT(readFile(f() + ".old"), HasSubstr("line6"));
    EXPECT_EQ(readFile(f() + ".old").find("line2"), std::string::npos);
    EXPECT_THAT(readFile(f()), HasSubstr("line7"));
}

// The time text is made once per second; every line still carries the
// clock of its own moment, across second boundaries too.
TEST_F(ULog, ClockTextFollowsTheTimeOfDay) {
    g_logLev = LOG_FILE | LOG_DATE;
    int checked = 0;
    for (int i = 0; i < 4 && checked == 0; i++) {
        unlink(g_destFile);
        struct timeval before, after;
        gettimeofday(&before, nullptr);
        uLogGen(LOG_INFO, "t.cpp", 1, "tick");
        gettimeofday(&after, nullptr);
        if (before.tv_sec != after.tv_sec) {
            usleep(350000); // the line may carry either second: try again away from the edge
            continue;
        }
        struct tm tmv;
        localtime_r(&before.tv_sec, &tmv);
        char text[32];
        snprintf(text, sizeof text, "%02d%02d %02d:%02d:%02d.", tmv.tm_mon + 1, tmv.tm_mday,
                 tmv.tm_hour, tmv.tm_min, tmv.tm_sec);
        std::string got = readFile(g_destFile);
        ASSERT_THAT(got, StartsWith(text));
        long frac = std::stol(got.substr(strlen(text), 4));
        EXPECT_GE(frac, (long)before.tv_usec / 100) << got;
        EXPECT_LE(frac, (long)after.tv_usec / 100) << got;
        checked++;
    }
    EXPECT_GT(checked, 0);
}

// ---- keyword commands

TEST_F(ULog, KeywordTableShape) {
    EXPECT_EQ(m_keyword[ULOG_KEYWORD_ROWS - 1].name[0], 0);
    int n = 0;
    while (m_keyword[n].name[0])
        ++n;
    EXPECT_EQ(n, ULOG_KEYWORD_ROWS - 1);
    EXPECT_STREQ(m_keyword[0].name, "INFO");
    EXPECT_STREQ(m_keyword[17].name, "TTY");
    EXPECT_STREQ(m_keyword[18].name, "APP");
    EXPECT_EQ(m_keyword[39].id, 0x102);
    EXPECT_EQ(m_keyword[39].holder, ULOG_PROCMASK);

    KeywordInfo* k = uLogFnGetKeywordInfo("libbk");
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(k->id, LOG_LIBBK);
    EXPECT_EQ(uLogFnGetKeywordInfo("+INFO"), nullptr); // the sign is not skipped
    EXPECT_EQ(uLogFnGetKeywordInfo(""), nullptr);
}

// The sized form never writes past the size it is given, however long the
// unknown word or the refused command.
TEST_F(ULog, SetErrorTextBoundedByCallersSize) {
    g_logLev = 0;
    const std::string word(400, 'w');
    char err[32];
    memset(err, '#', sizeof err);
    struct {
        char text[20];
        char after[12];
    } box;
    memset(&box, '#', sizeof box);
    EXPECT_EQ(uLogSet(("+INFO " + word).c_str(), box.text, sizeof box.text), 0);
    EXPECT_EQ(strlen(box.text), sizeof box.text - 1);
    EXPECT_EQ(std::string(box.after, sizeof box.after), std::string(sizeof box.after, '#'));
    memset(&box, '#', sizeof box);
    EXPECT_EQ(uLogSet(std::string(600, 'c').c_str(), box.text, sizeof box.text), 0);
    EXPECT_EQ(std::string(box.text), std::string("COMMAND LONGER THAN"));
    EXPECT_EQ(std::string(box.after, sizeof box.after), std::string(sizeof box.after, '#'));
    // Size 0 writes nothing; the unsized form keeps to ULOG_ERR_LEN.
    EXPECT_EQ(uLogSet("+NOSUCH", err, 0), 0);
    EXPECT_EQ(err[0], '#');
    char big[ULOG_ERR_LEN + 8];
    memset(big, '#', sizeof big);
    EXPECT_EQ(uLogSet(("+" + word).c_str(), big), 0);
    EXPECT_LT(strlen(big), (size_t)ULOG_ERR_LEN);
    EXPECT_EQ(std::string(big + ULOG_ERR_LEN, 8), std::string(8, '#'));
}

TEST_F(ULog, SetAppliesSignedWords) {
    g_logLev = LOG_INFO;
    g_procMask = 0;
    char err[ULOG_ERR_LEN] = "";
    EXPECT_EQ(uLogSet("+DEB0 -INFO LIBBK", err), 1);
    EXPECT_EQ(g_logLev, (xui32)LOG_DEB0);
    EXPECT_EQ(g_procMask, (xui32)LOG_LIBBK);
    EXPECT_STREQ(err, "");

    EXPECT_EQ(uLogSet("tty,file\tSeqNo\n+libsipdb", err), 1);
    EXPECT_EQ(g_logLev, (xui32)(LOG_DEB0 | LOG_TTY | LOG_FILE | LOG_SEQNO));
    EXPECT_EQ(g_procMask, (xui32)(LOG_LIBBK | 0x102));
    testing::internal::CaptureStdout(); // TTY is on now
    EXPECT_EQ(uLogSet("-LIBSIPDB -TTY", err), 1);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(g_procMask, (xui32)LOG_LIBBK);
}

TEST_F(ULog, SetStopsAtAnUnknownWordWithErrorBuffer) {
    g_logLev = LOG_FILE | LOG_WARN;
    char err[ULOG_ERR_LEN] = "";
    EXPECT_EQ(uLogSet("DEB0 -XYZ INFO", err), 0);
    EXPECT_STREQ(err, "'XYZ' UNKNOWN PARAMETER");
    EXPECT_EQ(g_logLev, (xui32)(LOG_FILE | LOG_WARN | LOG_DEB0));
    std::string log = readFile(g_destFile);
    EXPECT_THAT(log, HasSubstr("WAR uLogSet() cmd   :: DEB0 -XYZ INFO\n"));
    EXPECT_THAT(log, HasSubstr("WAR uLogSet() fail  :: unknown XYZ\n"));
    EXPECT_EQ(log.find("uLogSet() done"), std::string::npos);

    // Without the buffer the word is passed over and the rest applied.
    EXPECT_EQ(uLogSet("XYZ INFO", nullptr), 1);
    EXPECT_TRUE(g_logLev & LOG_INFO);
    log = readFile(g_destFile);
    EXPECT_THAT(log, HasSubstr("uLogSet() done   : OLD logLev=0x00010201, procMask=0xffffffff\n"));
    EXPECT_THAT(log, HasSubstr("uLogSet() done   : NEW logLev=0x00010301, procMask=0xffffffff\n"));
}

TEST_F(ULog, SetErrorTextOfAnOverlongWordFitsTheBuffer) {
    std::string word(400, 'Q');
    char err[ULOG_ERR_LEN + 16];
    memset(err, 0x55, sizeof err);
    EXPECT_EQ(uLogSet(word.c_str(), err), 0);
    EXPECT_LT(strlen(err), (size_t)ULOG_ERR_LEN);
    EXPECT_THAT(err, ::testing::EndsWith("' UNKNOWN PARAMETER"));
    EXPECT_EQ((unsigned char)err[ULOG_ERR_LEN], 0x55);
}

TEST_F(ULog, SetCommandBoundOf511Characters) {
    // 511 characters: accepted (blanks around one keyword).
    std::string ok = std::string(253, ' ') + "DEB3" + std::string(254, ' ');
    ASSERT_EQ(ok.size(), 511u);
    g_logLev = 0;
    EXPECT_EQ(uLogSet(ok.c_str(), nullptr), 1);
    EXPECT_EQ(g_logLev, (xui32)LOG_DEB3);

    // 512 characters: refused whole, nothing applied, the reason reported.
    std::string tooLong = ok + "-DEB3";
    char err[ULOG_ERR_LEN] = "";
    EXPECT_EQ(uLogSet(tooLong.c_str(), err), 0);
    EXPECT_EQ(g_logLev, (xui32)LOG_DEB3);
    EXPECT_STRNE(err, "");
    xui32 lev = 0, mask = 0;
    EXPECT_EQ(uLogSet(tooLong.c_str(), &lev, &mask), 0);
    EXPECT_EQ(lev, 0u);
}

TEST_F(ULog, SetOnCallersWordsLeavesGlobalsAlone) {
    g_logLev = LOG_FILE | LOG_INFO;
    xui32 lev = LOG_INFO, mask = 0;
    EXPECT_EQ(uLogSet("-INFO CRIT nosuch LIBXDI -APP", &lev, &mask), 1);
    EXPECT_EQ(lev, (xui32)LOG_CRIT);
    EXPECT_EQ(mask, (xui32)LOG_LIBXDI);
    EXPECT_EQ(g_logLev, (xui32)(LOG_FILE | LOG_INFO));
    EXPECT_EQ(g_procMask, 0xFFFFFFFFu);
    std::string log = readFile(g_destFile);
    EXPECT_THAT(log,
                HasSubstr("INF uLogSet() done   : OLD logLev=0x00000100, procMask=0x00000000"));
    EXPECT_THAT(log,
                HasSubstr("INF uLogSet() done   : NEW logLev=0x00001000, procMask=0x00040000"));
    EXPECT_EQ(log.find("unknown"), std::string::npos);
}

TEST_F(ULog, GetListsKeywordsInTableOrder) {
    EXPECT_STREQ(uLogGet(0x3F1F45, 0x1),
                 "INFO WARN MIN MAJ CRIT DEB0 DEB1 DEB2 DEB3 MSGHD MSGBD DATE FILE TTY APP ");
    EXPECT_STREQ(uLogGet(0, 0), "");
    // A row with several bits is listed when any of them is set.
    EXPECT_STREQ(uLogGet(0, 0x100), "LIBDB LIBSIPDB ");
}

TEST_F(ULog, GetInfoAndClose) {
    g_logLev = LOG_FILE | LOG_INFO;
    m_portNum = 5000;
    xui32 lev, mask;
    xi32 size, port;
    xc8 *file, *addr;
    uLogGetInfo(&lev, &size, &mask, &file, &addr, &port);
    EXPECT_EQ(lev, g_logLev);
    EXPECT_EQ(size, 4000000);
    EXPECT_EQ(mask, 0xFFFFFFFFu);
    EXPECT_EQ(file, g_destFile);
    EXPECT_EQ(addr, g_destAddr);
    EXPECT_EQ(port, 5000);
    EXPECT_EQ(uLogClose(), 1);
    EXPECT_THAT(readFile(g_destFile), HasSubstr("INF uLogClose\n"));
}

// ---- side writers

TEST_F(ULog, RawAppendsTextWithoutTimeOrNewline) {
    g_logLev = LOG_FILE;
    EXPECT_EQ(uLogRaw("head", "abc %d", 1), 1);
    EXPECT_EQ(uLogRaw("head", "|def"), 1);
    EXPECT_EQ(readFile(g_destFile), "abc 1|def");

    g_logSize = 3; // larger than the limit: one old copy
    EXPECT_EQ(uLogRaw("head", "new"), 1);
    EXPECT_EQ(readFile(g_destFile + std::string(".old")), "abc 1|def");
    EXPECT_EQ(readFile(g_destFile), "new");

    g_logLev = 0; // FILE clear: no file touched
    EXPECT_EQ(uLogRaw("head", "nothing"), 1);
    EXPECT_EQ(readFile(g_destFile), "new");
}

TEST_F(ULog, FileOpenMovesAnOversizedFileAside) {
    std::string p = path("side.txt");
    writeFile(p, "0123456789");
    writeFile(p + ".old", "older");
    FILE* fp = uLogFileOpen(p.c_str(), 20);
    ASSERT_NE(fp, nullptr);
    fputs("more", fp);
    uLogFileClose(fp);
    EXPECT_EQ(readFile(p), "0123456789more");

    fp = uLogFileOpen(p.c_str(), 5);
    ASSERT_NE(fp, nullptr);
    uLogFileClose(fp);
    EXPECT_EQ(readFile(p), "");
    EXPECT_EQ(readFile(p + ".old"), "0123456789more");

    EXPECT_EQ(uLogFileOpen(path("no/dir/x").c_str(), 5), nullptr);
    uLogFileClose(nullptr);
}

TEST_F(ULog, NumberAndTextHolders) {
    LogStrnBuf& h = LogHex(0xbeef);
    EXPECT_EQ(std::string(h.mBuf, h.mLen), "0xbeef");
    LogHex(0x1f, 4);
    EXPECT_EQ(std::string(g_LogSNumBuf.mBuf, g_LogSNumBuf.mLen), "0x001f");
    LogFloat(1.25f, 3);
    EXPECT_EQ(std::string(g_LogSNumBuf.mBuf, g_LogSNumBuf.mLen), "1.250");
    LogFloat(1.0f, 100); // more digits than the holder takes: cut, never overrun
    EXPECT_EQ(g_LogSNumBuf.mLen, 31);
    const char* s = "text";
    LogStrnBuf& t = LogStrn(s, 2);
    EXPECT_EQ(t.mBuf, s);
    EXPECT_EQ(t.mLen, 2);
}

} // namespace
