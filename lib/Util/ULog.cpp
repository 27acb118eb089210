// The line writer, the keyword commands and the small side writers of the
// logging. Everything runs on the process's one thread; a signal handler may
// re-enter uLogGen. Between lines the writer keeps only the time text of the
// current second, in two copies so that a re-entered call always reads a
// whole one.
#include "ULog.h"
#include "ULogNet.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdarg>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

xui32 g_logLev = 0;
xui32 g_procMask = 0xFFFFFFFF;

xi32 g_logSize = 4000000;
xi32 m_bkupNo = 1;
xc8 g_destFile[ULOG_PATH_LEN] = "./temp.log";
xc8 m_msgFile[ULOG_PATH_LEN] = "";
xc8 g_destAddr[ULOG_PATH_LEN] = "localhost";
xi32 m_portNum = 0;
int m_destFd = -1;
int m_msgFd = -1;
int m_netFd = 0;
xi32 m_seqNo = 0;
xc8 g_blkName[ULOG_BLKNAME_LEN] = "";
xi32 g_instId = 0;
xc8 m_tag[ULOG_TAG_LEN] = "";
xc8 m_defTag[ULOG_TAG_LEN] = "";
Boolean bLogNetFlag = uFalse;

// The order of the rows is the order of uLogGet's text.
KeywordInfo m_keyword[ULOG_KEYWORD_ROWS] = {
    {"INFO", LOG_INFO, ULOG_LOGLEVEL},
    {"WARN", LOG_WARN, ULOG_LOGLEVEL},
    {"MIN", LOG_MIN, ULOG_LOGLEVEL},
    {"MAJ", LOG_MAJ, ULOG_LOGLEVEL},
    {"CRIT", LOG_CRIT, ULOG_LOGLEVEL},
    {"DEB0", LOG_DEB0, ULOG_LOGLEVEL},
    {"DEB1", LOG_DEB1, ULOG_LOGLEVEL},
    {"DEB2", LOG_DEB2, ULOG_LOGLEVEL},
    {"DEB3", LOG_DEB3, ULOG_LOGLEVEL},
    {"MSGHD", LOG_MSGHD, ULOG_LOGLEVEL},
    {"MSGBD", LOG_MSGBD, ULOG_LOGLEVEL},
    {"SEQNO", LOG_SEQNO, ULOG_LOGLEVEL},
    {"YEAR", LOG_YEAR, ULOG_LOGLEVEL},
    {"DATE", LOG_DATE, ULOG_LOGLEVEL},
    {"ONCEOPEN", LOG_ONCEOPEN, ULOG_LOGLEVEL},
    {"FILE", LOG_FILE, ULOG_LOGLEVEL},
    {"NET", LOG_NET, ULOG_LOGLEVEL},
    {"TTY", LOG_TTY, ULOG_LOGLEVEL},
    {"APP", LOG_APP, ULOG_PROCMASK},
    {"LIBBK", LOG_LIBBK, ULOG_PROCMASK},
    {"LIBHA", LOG_LIBHA, ULOG_PROCMASK},
    {"LIBSIP", 0x2, ULOG_PROCMASK},
    {"LIBDNS", 0x4, ULOG_PROCMASK},
    {"LIBIPCA", LOG_LIBIPCA, ULOG_PROCMASK},
    {"LIBSNMP", 0x40, ULOG_PROCMASK},
    {"LIBDB", 0x100, ULOG_PROCMASK},
    {"LIBNCFG", LOG_LIBNCFG, ULOG_PROCMASK},
    {"LIBTCAP", 0x200, ULOG_PROCMASK},
    {"LIBDIAM", 0x400, ULOG_PROCMASK},
    {"LIBRADIUS", 0x800, ULOG_PROCMASK},
    {"LIBCFG", LOG_LIBCFG, ULOG_PROCMASK},
    {"LIBXML", 0x2000, ULOG_PROCMASK},
    {"LIBGS", LOG_LIBGS, ULOG_PROCMASK},
    {"LIBMGCP", 0x8000, ULOG_PROCMASK},
    {"LIBH248", 0x10000, ULOG_PROCMASK},
    {"LIBSCTP", 0x20000, ULOG_PROCMASK},
    {"LIBXDI", LOG_LIBXDI, ULOG_PROCMASK},
    {"LIBLDAP", 0x80000, ULOG_PROCMASK},
    {"LIBHTTP", 0x100000, ULOG_PROCMASK},
    {"LIBSIPDB", 0x102, ULOG_PROCMASK},
    {"", 0, ULOG_LOGLEVEL},
};

LogStrnBuf g_LogSNumBuf(32);
LogStrnBuf g_LogSStrnBuf;

namespace {

// One record: the datagram head in the first 80 bytes, the line after it.
xc8 s_rec[ULOG_REC_LEN];

// Room of a record's line for snprintf: the longest line and its NUL.
const size_t kLineRoom = ULOG_LINE_MAX + 1;

const xc8* levelTag(xui32 lev) {
    switch (lev) {
    case LOG_INFO:
        return "INF";
    case LOG_WARN:
        return "WAR";
    case LOG_MIN:
        return "MIN";
    case LOG_MAJ:
        return "MAJ";
    case LOG_CRIT:
        return "CRI";
    case LOG_DEB0:
        return "DB0";
    case LOG_DEB1:
        return "DB1";
    case LOG_DEB2:
        return "DB2";
    case LOG_DEB3:
        return "DB3";
    case LOG_MSGHD:
        return "MHD";
    case LOG_MSGBD:
        return "MBD";
    default:
        return "???";
    }
}

bool onTerminal() {
    return isatty(1) == 1;
}

// One descriptor held in reserve (on /dev/null) in a process whose logging
// was opened (uLogKeepSpareFd): a process that has run out of descriptors
// still writes the line that says so, its log file opened in the reserve's
// place for that line. Taken again when a descriptor is free.
bool s_spareWanted = false;
int s_spareFd = -1;

void keepSpare() {
    if (s_spareWanted && s_spareFd < 0)
        s_spareFd = open("/dev/null", O_RDONLY | O_CLOEXEC);
}

// Log files are created with the system's file mode (owner and group by
// default).
int openAppend(const xc8* path) {
    int fd = uLogCreateOpen(path, O_WRONLY | O_APPEND);
    if (fd < 0 && (errno == EMFILE || errno == ENFILE) && s_spareFd >= 0) {
        close(s_spareFd);
        s_spareFd = -1;
        fd = uLogCreateOpen(path, O_WRONLY | O_APPEND);
    } else if (fd >= 0) {
        keepSpare();
    }
    return fd;
}

} // namespace

namespace {

xui32 s_fileMode = ULOG_FILE_MODE_DEFAULT;

// Paths of the files this process created, so that a mode set later
// reaches them too (a handful: the log, its message-body file, the level
// file, the crash record, database files).
constexpr int kMadeMax = 32;
constexpr size_t kMadePath = 256;
xc8 s_made[kMadeMax][kMadePath];
int s_madeNum = 0;

void rememberMade(const xc8* path) {
    size_t n = strnlen(path, kMadePath);
    if (n >= kMadePath)
        return;
    for (int i = 0; i < s_madeNum; i++)
        if (strcmp(s_made[i], path) == 0)
            return;
    if (s_madeNum < kMadeMax)
        memcpy(s_made[s_madeNum++], path, n + 1);
}

} // namespace

void uLogSetFileMode(xui32 mode) {
    s_fileMode = mode & 07777;
    for (int i = 0; i < s_madeNum; i++)
        (void)chmod(s_made[i], (mode_t)s_fileMode);
}

xui32 uLogFileMode() {
    return s_fileMode;
}

Boolean uLogParseMode(const xc8* text, xui32* mode) {
    if (text == nullptr || text[0] == 0)
        return uFalse;
    xui32 v = 0;
    for (const xc8* p = text; *p != 0; p++) {
        if (*p < '0' || *p > '7' || v > 07777)
            return uFalse;
        v = v * 8 + (xui32)(*p - '0');
    }
    if (v > 07777)
        return uFalse;
    *mode = v;
    return uTrue;
}

int uLogCreateOpen(const xc8* path, int flags) {
    flags &= ~(O_CREAT | O_EXCL | O_TRUNC);
    for (int round = 0; round < 2; round++) {
        // The file is made here, or it was there already; the mode is set
        // with fchmod, so the umask takes nothing away.
        int fd = open(path, flags | O_CREAT | O_EXCL, (mode_t)s_fileMode);
        if (fd >= 0) {
            (void)fchmod(fd, (mode_t)s_fileMode);
            rememberMade(path);
            return fd;
        }
        if (errno != EEXIST)
            return -1;
        fd = open(path, flags);
        if (fd >= 0 || errno != ENOENT)
            return fd;
        // Removed between the two calls: make it.
    }
    return -1;
}

void uLogKeepSpareFd(Boolean on) {
    s_spareWanted = on == uTrue;
    if (s_spareWanted) {
        keepSpare();
    } else if (s_spareFd >= 0) {
        close(s_spareFd);
        s_spareFd = -1;
    }
}

namespace {

// One write per destination; a short write is not retried so that a line
// is never split by other writers' lines. Result: the bytes written.
size_t writeAll(int fd, const xc8* p, size_t n) {
    ssize_t w = write(fd, p, n);
    return w > 0 ? (size_t)w : 0;
}

// Appends formatted text at *off of a line of room bytes; the offset never
// passes room - 1, so a cut line stays terminated.
void lineAddV(xc8* out, size_t room, size_t* off, const xc8* fmt, va_list ap) {
    if (*off + 1 >= room)
        return;
    int n = vsnprintf(out + *off, room - *off, fmt, ap);
    if (n > 0)
        *off = std::min(*off + (size_t)n, room - 1);
}

void lineAdd(xc8* out, size_t room, size_t* off, const xc8* fmt, ...)
    __attribute__((format(printf, 4, 5)));
void lineAdd(xc8* out, size_t room, size_t* off, const xc8* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    lineAddV(out, room, off, fmt, ap);
    va_end(ap);
}

void setHead(xc8* head, const xc8* text) {
    memset(head, 0, ULOG_HEAD_LEN);
    snprintf(head, ULOG_HEAD_LEN, "%s", text);
}

// "%s_%d %c"; an overlong block name is cut, never the kind letter.
void setStreamHead(xc8* head, xc8 kind) {
    xc8 tail[24];
    int n = snprintf(tail, sizeof tail, "_%d %c", g_instId, kind);
    memset(head, 0, ULOG_HEAD_LEN);
    snprintf(head, ULOG_HEAD_LEN, "%.*s%s", ULOG_HEAD_LEN - 1 - n, g_blkName, tail);
}

// The time of day as local time and the four-digit fraction (tenths of
// milliseconds, truncated).
void nowParts(struct tm* tmv, xc8 frac[8]) {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    time_t sec = tv.tv_sec;
    localtime_r(&sec, tmv);
    snprintf(frac, 8, "%06ld", (long)tv.tv_usec);
    frac[4] = 0;
}

// The texts of one second of local time, made once per second: the year
// ("%04d"), month and day ("%02d%02d ") and the clock up to its point
// ("%02d:%02d:%02d."). Two copies, so that a line interrupted while the
// other copy is being made still reads a whole one.
struct SecondText {
    time_t sec;
    bool valid;
    xc8 year[16];
    size_t yearLen;
    xc8 date[16];
    size_t dateLen;
    xc8 clock[32];
    size_t clockLen;
};
SecondText s_second[2];
volatile sig_atomic_t s_secondCur = 0;

size_t textLen(int n, size_t room) {
    return n < 0 ? 0 : std::min((size_t)n, room - 1);
}

const SecondText& secondText(time_t sec) {
    const SecondText& cur = s_second[s_secondCur];
    if (cur.valid && cur.sec == sec)
        return cur;
    const int next = 1 - s_secondCur;
    SecondText& t = s_second[next];
    struct tm tmv;
    localtime_r(&sec, &tmv);
    t.yearLen = textLen(snprintf(t.year, sizeof t.year, "%04d", tmv.tm_year + 1900), sizeof t.year);
    t.dateLen = textLen(snprintf(t.date, sizeof t.date, "%02d%02d ", tmv.tm_mon + 1, tmv.tm_mday),
                        sizeof t.date);
    t.clockLen = textLen(
        snprintf(t.clock, sizeof t.clock, "%02d:%02d:%02d.", tmv.tm_hour, tmv.tm_min, tmv.tm_sec),
        sizeof t.clock);
    t.sec = sec;
    t.valid = true;
    s_secondCur = next;
    return t;
}

// A line being built in one pass; it never passes room - 1 characters, so a
// cut line stays terminated.
struct LineOut {
    xc8* p;
    size_t room;
    size_t off;

    void put(const xc8* s, size_t n) {
        size_t left = room - 1 - off;
        if (n > left)
            n = left;
        memcpy(p + off, s, n);
        off += n;
    }
    void fill(xc8 c, size_t n) {
        size_t left = room - 1 - off;
        if (n > left)
            n = left;
        memset(p + off, c, n);
        off += n;
    }
    // "%*d": right-aligned in width columns.
    void dec(long long v, size_t width) {
        xc8 buf[24];
        xc8* e = buf + sizeof buf;
        xc8* b = e;
        unsigned long long u = v < 0 ? 0ULL - (unsigned long long)v : (unsigned long long)v;
        do {
            *--b = (xc8)('0' + u % 10);
            u /= 10;
        } while (u != 0);
        if (v < 0)
            *--b = '-';
        size_t n = (size_t)(e - b);
        if (n < width)
            fill(' ', width - n);
        put(b, n);
    }
    // "%-*s": left-aligned, padded to width columns.
    void leftStr(const xc8* s, size_t width) {
        size_t n = strlen(s);
        put(s, n);
        if (n < width)
            fill(' ', width - n);
    }
    void udec(unsigned long long u) {
        xc8 buf[24];
        xc8* e = buf + sizeof buf;
        xc8* b = e;
        do {
            *--b = (xc8)('0' + u % 10);
            u /= 10;
        } while (u != 0);
        put(b, (size_t)(e - b));
    }
    void hex(unsigned long long u, bool upper) {
        const xc8* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
        xc8 buf[24];
        xc8* e = buf + sizeof buf;
        xc8* b = e;
        do {
            *--b = digits[u & 0xF];
            u >>= 4;
        } while (u != 0);
        put(b, (size_t)(e - b));
    }
    void vformat(const xc8* fmt, va_list ap) {
        if (off + 1 >= room)
            return;
        if (isPlainFormat(fmt)) {
            plainFormat(fmt, ap);
            return;
        }
        int n = vsnprintf(p + off, room - off, fmt, ap);
        if (n > 0)
            off = std::min(off + (size_t)n, room - 1);
    }

    // The conversions most lines use: %d %i %u %x %X with or without an l,
    // ll or z size, %s, %c and %%, all without flags, width or precision.
    // Such a format is written here directly, giving what vsnprintf gives;
    // any other goes to vsnprintf.
    static bool isPlainFormat(const xc8* f) {
        for (; *f; ++f) {
            if (*f != '%')
                continue;
            ++f;
            if (*f == '%')
                continue;
            bool sized = false;
            if (*f == 'l') {
                f += f[1] == 'l' ? 2 : 1;
                sized = true;
            } else if (*f == 'z') {
                ++f;
                sized = true;
            }
            switch (*f) {
            case 'd':
            case 'i':
            case 'u':
            case 'x':
            case 'X':
                break;
            case 's':
            case 'c':
                // %ls and %lc take wide text: vsnprintf converts it.
                if (sized)
                    return false;
                break;
            default:
                return false;
            }
        }
        return true;
    }
    void plainFormat(const xc8* f, va_list ap) {
        while (*f) {
            const xc8* pct = strchr(f, '%');
            if (!pct) {
                put(f, strlen(f));
                return;
            }
            put(f, (size_t)(pct - f));
            f = pct + 1;
            if (*f == '%') {
                put("%", 1);
                ++f;
                continue;
            }
            int size = 0; // 0 int, 1 long, 2 long long, 3 size_t
            if (*f == 'l') {
                size = f[1] == 'l' ? 2 : 1;
                f += size;
            } else if (*f == 'z') {
                size = 3;
                ++f;
            }
            const xc8 conv = *f++;
            if (conv == 's') {
                const xc8* str = va_arg(ap, const xc8*);
                if (!str)
                    str = "(null)";
                put(str, strlen(str));
            } else if (conv == 'c') {
                xc8 c = (xc8)va_arg(ap, int);
                put(&c, 1);
            } else if (conv == 'd' || conv == 'i') {
                long long v = size == 0   ? va_arg(ap, int)
                              : size == 1 ? va_arg(ap, long)
                              : size == 2 ? va_arg(ap, long long)
                                          : (long long)va_arg(ap, ssize_t);
                dec(v, 0);
            } else {
                unsigned long long u = size == 0   ? va_arg(ap, unsigned)
                                       : size == 1 ? va_arg(ap, unsigned long)
                                       : size == 2 ? va_arg(ap, unsigned long long)
                                                   : va_arg(ap, size_t);
                if (conv == 'u')
                    udec(u);
                else
                    hex(u, conv == 'X');
            }
        }
    }
};

// Keeps n old copies: f.old.(n-1) -> f.old.n ... f.old -> f.old.2, f -> f.old.
// A missing copy is passed over; any other failed rename stops with false.
bool rotate(const xc8* path, int n) {
    n = std::max(n, 1);
    xc8 src[ULOG_PATH_LEN + 32];
    xc8 dst[ULOG_PATH_LEN + 32];
    for (int c = n; c >= 1; --c) {
        if (c == 1)
            snprintf(dst, sizeof dst, "%s.old", path);
        else
            snprintf(dst, sizeof dst, "%s.old.%d", path, c);
        if (c == 1)
            snprintf(src, sizeof src, "%s", path);
        else if (c == 2)
            snprintf(src, sizeof src, "%s.old", path);
        else
            snprintf(src, sizeof src, "%s.old.%d", path, c - 1);
        unlink(dst);
        if (rename(src, dst) != 0 && errno != ENOENT) {
            if (onTerminal())
                printf("rename(%s, %s):: err=%s\n", src, dst, strerror(errno));
            return false;
        }
    }
    return true;
}

// Opens *pFd when needed and rotates the file first when it is over the
// limit. The size is the file's actual size, taken before every line, so
// that whatever else has grown (or emptied) the file counts too. It is
// taken by seeking to the end rather than by fstat: after an fstat the next
// write dirties the inode again, which costs a line several times its write
// (the descriptor appends, so the offset it leaves changes nothing). Result
// 0 only when a rotation failed; a failed open leaves *pFd closed and the
// line goes on without a file. A freshly rotated file is taken whatever its
// size, so a negative limit cannot rotate without end.
xi32 prepareFile(int* pFd, const xc8* path) {
    bool rotated = false;
    for (;;) {
        if (*pFd < 0) {
            *pFd = openAppend(path);
            if (*pFd < 0) {
                int e = errno;
                if (onTerminal())
                    printf("[uLogGen] (%s, %d) open(\"%s\") fail::errno=%d(%s)\n", __FILE_NAME__,
                           __LINE__, path, e, strerror(e));
                return 1;
            }
        }
        if (rotated)
            return 1;
        // A descriptor that cannot seek (a pipe) has no size to rotate by.
        const off_t size = lseek(*pFd, 0, SEEK_END);
        if (size < 0 || size <= (off_t)g_logSize)
            return 1;
        close(*pFd);
        *pFd = -1;
        if (!rotate(path, m_bkupNo))
            return 0;
        rotated = true;
    }
}

// Size-limited append open with one old copy, shared by uLogRaw,
// uLogFileOpen and the history copy; rawTexts picks uLogRaw's printed
// failure texts. Result a descriptor or -1.
int openLimitedFd(const xc8* path, xi32 maxSize, bool rawTexts) {
    bool rotated = false;
    for (;;) {
        int fd = openAppend(path);
        if (fd < 0) {
            if (onTerminal()) {
                if (rawTexts)
                    printf("[uLogRaw] fopen()::err=%s", strerror(errno));
                else
                    printf("[uLogFileOpen] fopen(%s)::err=%s\n", path, strerror(errno));
            }
            return -1;
        }
        struct stat st;
        if (rotated || fstat(fd, &st) != 0 || st.st_size <= (off_t)maxSize)
            return fd;
        close(fd);
        // A cut name could be the file itself or another file: never remove
        // or rename by one (the open above succeeded, so the path is below
        // PATH_MAX and this only guards the arithmetic).
        xc8 old[PATH_MAX + 8];
        int n = snprintf(old, sizeof old, "%s.old", path);
        if (n < 0 || (size_t)n >= sizeof old) {
            if (onTerminal())
                printf(rawTexts ? "[uLogRaw] rename(%s, %s)::err=%s"
                                : "[uLogFileOpen] rename(%s, %s)::err=%s\n",
                       path, old, strerror(ENAMETOOLONG));
            return -1;
        }
        unlink(old);
        if (rename(path, old) != 0 && errno != ENOENT) {
            if (onTerminal()) {
                if (rawTexts)
                    printf("[uLogRaw] rename(%s, %s)::err=%s", path, old, strerror(errno));
                else
                    printf("[uLogFileOpen] rename(%s, %s)::err=%s\n", path, old, strerror(errno));
            }
            return -1;
        }
        rotated = true;
    }
}

// Applies the words of a command. Each word goes straight into *pLev or
// *pMask, so lines written in between see the words applied so far. Returns
// false when an unknown word stopped the command (only with pErr).
bool applyWords(xc8* buf, xui32* pLev, xui32* pMask, xc8* pErr, size_t errSize, bool logUnknown) {
    xc8* save = nullptr;
    for (xc8* w = strtok_r(buf, " ,\t\n", &save); w; w = strtok_r(nullptr, " ,\t\n", &save)) {
        bool clear = false;
        if (*w == '-') {
            clear = true;
            ++w;
        } else if (*w == '+') {
            ++w;
        }
        KeywordInfo* k = uLogFnGetKeywordInfo(w);
        if (!k) {
            if (logUnknown)
                uLogGen(LOG_WARN, __FILE_NAME__, __LINE__, "uLogSet() fail  :: unknown %s", w);
            if (pErr) {
                // The word is cut so that the text fits the caller's buffer.
                if (errSize > 0)
                    snprintf(pErr, errSize, "'%.*s' UNKNOWN PARAMETER", ULOG_ERR_LEN - 24, w);
                return false;
            }
            continue;
        }
        xui32* word = k->holder == ULOG_LOGLEVEL ? pLev : pMask;
        if (clear)
            *word &= ~(xui32)k->id;
        else
            *word |= (xui32)k->id;
    }
    return true;
}

// Copies a command into the work buffer; false when it does not fit.
bool copyCommand(xc8* buf, const xc8* cmd) {
    if (!cmd)
        cmd = "";
    size_t n = strnlen(cmd, ULOG_CMD_LEN);
    if (n >= ULOG_CMD_LEN)
        return false;
    memcpy(buf, cmd, n);
    buf[n] = 0;
    return true;
}

} // namespace

xi32 uLogGen(xui32 lev, const xc8* pFile, xi32 line, const xc8* format, ...) {
    // The caller's errno is what a %m of the message shows, and what the
    // caller finds again after logging.
    const int callerErrno = errno;
    const xui32 word = g_logLev;
    const bool body = lev == LOG_MSGBD;
    const bool onceOpen = (word & LOG_ONCEOPEN) != 0;
    int lineFd = -1;
    int* pFd = body ? &m_msgFd : onceOpen ? &m_destFd : &lineFd;
    const xc8* path = body ? m_msgFile : g_destFile;

    xc8 kind = 0;
    if (word & LOG_NET) {
        kind = bLogNetFlag ? 'W' : 'O';
        bLogNetFlag = uTrue;
    } else if (bLogNetFlag) {
        // The first line after NET was cleared ends the collector stream.
        bLogNetFlag = uFalse;
        xc8 head[ULOG_HEAD_LEN];
        setStreamHead(head, 'C');
        if (m_netFd > 0)
            uLogNetWriteMsg(m_netFd, head, ULOG_HEAD_LEN);
    }

    struct timeval tv;
    gettimeofday(&tv, nullptr);

    if ((word & LOG_FILE) && !bLogNetFlag && path[0] != 0) {
        if (prepareFile(pFd, path) == 0) {
            errno = callerErrno;
            return 0;
        }
    }

    const SecondText& st = secondText(tv.tv_sec);
    LineOut out{s_rec + ULOG_HEAD_LEN, kLineRoom, 0};
    if (word & LOG_SEQNO) {
        out.put("[", 1);
        out.dec(++m_seqNo, 0);
        out.put("] ", 2);
    }
    if (word & LOG_YEAR)
        out.put(st.year, st.yearLen);
    if (word & LOG_DATE)
        out.put(st.date, st.dateLen);
    out.put(st.clock, st.clockLen);
    // The microseconds as six digits, cut to the first four.
    const long frac = (long)tv.tv_usec / 100;
    const xc8 fracText[4] = {(xc8)('0' + frac / 1000 % 10), (xc8)('0' + frac / 100 % 10),
                             (xc8)('0' + frac / 10 % 10), (xc8)('0' + frac % 10)};
    out.put(fracText, 4);
    out.put(" ", 1);
    out.dec(g_instId, 0);
    out.put(" (", 2);
    out.leftStr(pFile ? pFile : "", 14);
    out.put(", ", 2);
    out.dec(line, 4);
    out.put(") ", 2);
    const xc8* tag = levelTag(lev);
    out.put(tag, 3);
    out.put(bLogNetFlag ? " NET " : " ", bLogNetFlag ? 5 : 1);
    const xc8* userTag = m_tag[0] ? m_tag : m_defTag;
    if (userTag[0]) {
        out.put(userTag, strnlen(userTag, ULOG_TAG_LEN));
        out.put(" ", 1);
    }
    va_list ap;
    va_start(ap, format);
    errno = callerErrno;
    out.vformat(format, ap);
    va_end(ap);
    size_t off = out.off;
    out.p[off++] = '\n';
    out.p[off] = 0;

    if (word & LOG_TTY)
        writeAll(1, out.p, off);
    if (*pFd >= 0 && !bLogNetFlag)
        writeAll(*pFd, out.p, off);
    if (lineFd >= 0) {
        close(lineFd);
        keepSpare();
    }
    if (bLogNetFlag && m_netFd > 0) {
        setStreamHead(s_rec, kind);
        uLogNetWriteMsg(m_netFd, s_rec, (xi32)(ULOG_HEAD_LEN + off));
    }
    errno = callerErrno;
    return 1;
}

xi32 uLogSet(const xc8* cmd, xc8* pErr, xsize_t errSize) {
    const xui32 oldLev = g_logLev;
    const xui32 oldMask = g_procMask;
    xc8 buf[ULOG_CMD_LEN];
    if (!copyCommand(buf, cmd)) {
        uLogGen(LOG_WARN, __FILE_NAME__, __LINE__,
                "uLogSet() fail  :: command longer than %d characters refused", ULOG_CMD_LEN - 1);
        if (pErr && errSize > 0)
            snprintf(pErr, errSize, "COMMAND LONGER THAN %d CHARACTERS", ULOG_CMD_LEN - 1);
        return 0;
    }
    uLogGen(LOG_WARN, __FILE_NAME__, __LINE__, "uLogSet() cmd   :: %s", buf);
    if (!applyWords(buf, &g_logLev, &g_procMask, pErr, errSize, true))
        return 0;

    if (!(g_procMask & LOG_APP) || !(g_logLev & LOG_MSGBD)) {
        if (m_msgFd >= 0) {
            close(m_msgFd);
            m_msgFd = -1;
        }
    }
    if (!(g_procMask & LOG_APP) && m_destFd >= 0) {
        close(m_destFd);
        m_destFd = -1;
    }
    uLogGen(LOG_WARN, __FILE_NAME__, __LINE__,
            "uLogSet() done   : OLD logLev=0x%08x, procMask=0x%08x", oldLev, oldMask);
    uLogGen(LOG_WARN, __FILE_NAME__, __LINE__,
            "uLogSet() done   : NEW logLev=0x%08x, procMask=0x%08x", g_logLev, g_procMask);
    return 1;
}

xi32 uLogSet(const xc8* cmd, xc8* pErr) {
    return uLogSet(cmd, pErr, ULOG_ERR_LEN);
}

xi32 uLogSet(const xc8* cmd, xui32* Level, xui32* Mask) {
    const xui32 oldLev = *Level;
    const xui32 oldMask = *Mask;
    xc8 buf[ULOG_CMD_LEN];
    if (!copyCommand(buf, cmd)) {
        uLogGen(LOG_WARN, __FILE_NAME__, __LINE__,
                "uLogSet() fail  :: command longer than %d characters refused", ULOG_CMD_LEN - 1);
        return 0;
    }
    applyWords(buf, Level, Mask, nullptr, 0, false);
    uLogGen(LOG_INFO, __FILE_NAME__, __LINE__,
            "uLogSet() done   : OLD logLev=0x%08x, procMask=0x%08x", oldLev, oldMask);
    uLogGen(LOG_INFO, __FILE_NAME__, __LINE__,
            "uLogSet() done   : NEW logLev=0x%08x, procMask=0x%08x", *Level, *Mask);
    return 1;
}

xc8* uLogGet(xui32 LogLev, xui32 LogMask) {
    static xc8 resultStream[1024];
    size_t off = 0;
    resultStream[0] = 0;
    for (int pass = 0; pass < 2; ++pass) {
        const KeywordHolder holder = pass == 0 ? ULOG_LOGLEVEL : ULOG_PROCMASK;
        const xui32 bits = pass == 0 ? LogLev : LogMask;
        for (const KeywordInfo* k = m_keyword; k->name[0]; ++k) {
            if (k->holder == holder && ((xui32)k->id & bits))
                lineAdd(resultStream, sizeof resultStream, &off, "%s ", k->name);
        }
    }
    return resultStream;
}

void uLogGetInfo(xui32* logLev, xi32* logSize, xui32* procMask, xc8** destFile, xc8** destAddr,
                 xi32* portNum) {
    *logLev = g_logLev;
    *logSize = g_logSize;
    *procMask = g_procMask;
    *destFile = g_destFile;
    *destAddr = g_destAddr;
    *portNum = m_portNum;
}

xi32 uLogClose() {
    uLogGen(LOG_INFO, __FILE_NAME__, __LINE__, "uLogClose");
    return 1;
}

void uLogTag(const xc8* pTag) {
    snprintf(m_tag, sizeof m_tag, "%s", pTag ? pTag : "");
}

KeywordInfo* uLogFnGetKeywordInfo(const xc8* ptr) {
    if (!ptr || !*ptr)
        return nullptr;
    for (KeywordInfo* k = m_keyword; k->name[0]; ++k) {
        if (strcasecmp(k->name, ptr) == 0)
            return k;
    }
    return nullptr;
}

xi32 uLogNet(const xc8* pFile, const xc8* format, ...) {
    static xui32 s_netSeq = 0;
    if (m_netFd <= 0)
        m_netFd = uLogNetEstablishClient(g_destAddr, m_portNum, g_blkName, g_instId);

    struct tm tmv;
    xc8 frac[8];
    nowParts(&tmv, frac);
    xc8* const out = s_rec + ULOG_HEAD_LEN;
    size_t off = 0;
    out[0] = 0;
    lineAdd(out, kLineRoom, &off, "[%u] ", ++s_netSeq);
    lineAdd(out, kLineRoom, &off, "%02d%02d ", tmv.tm_mon + 1, tmv.tm_mday);
    lineAdd(out, kLineRoom, &off, "%02d:%02d:%02d.%s %3s %d ", tmv.tm_hour, tmv.tm_min, tmv.tm_sec,
            frac, g_blkName, g_instId);
    va_list ap;
    va_start(ap, format);
    lineAddV(out, kLineRoom, &off, format, ap);
    va_end(ap);
    out[off++] = '\n';
    out[off] = 0;
    setHead(s_rec, pFile ? pFile : "");
    if (m_netFd > 0)
        uLogNetWriteMsg(m_netFd, s_rec, (xi32)(ULOG_HEAD_LEN + off));
    return 1;
}

xi32 uLogRaw(const xc8* pFile, const xc8* format, ...) {
    int fd = -1;
    if (g_logLev & LOG_FILE) {
        fd = openLimitedFd(g_destFile, g_logSize, true);
        if (fd < 0)
            return 0;
    }
    // The text may fill the record up to its last byte but one.
    xc8* const out = s_rec + ULOG_HEAD_LEN;
    size_t off = 0;
    out[0] = 0;
    va_list ap;
    va_start(ap, format);
    lineAddV(out, ULOG_REC_LEN - ULOG_HEAD_LEN, &off, format, ap);
    va_end(ap);
    setHead(s_rec, pFile ? pFile : "");
    if (fd >= 0)
        writeAll(fd, out, off);
    if (m_netFd > 0)
        uLogNetWriteMsg(m_netFd, s_rec, (xi32)(ULOG_HEAD_LEN + off));
    if (fd >= 0)
        close(fd);
    return 1;
}

FILE* uLogFileOpen(const xc8* pFile, int maxSize) {
    int fd = openLimitedFd(pFile, maxSize, false);
    if (fd < 0)
        return nullptr;
    FILE* fp = fdopen(fd, "a");
    if (!fp)
        close(fd);
    return fp;
}

void uLogFileClose(FILE* fp) {
    if (fp)
        fclose(fp);
}

// The holder may be used by another file's static initialiser before its
// own constructor ran.
static void numBufReady() {
    static xc8 s_numText[32]; // zero-filled before any initialiser runs
    if (!g_LogSNumBuf.mBuf)
        g_LogSNumBuf.mBuf = s_numText;
}

LogStrnBuf& LogHex(unsigned val) {
    numBufReady();
    int n = snprintf(g_LogSNumBuf.mBuf, 32, "0x%x", val);
    g_LogSNumBuf.mLen = std::min(std::max(n, 0), 31);
    return g_LogSNumBuf;
}

LogStrnBuf& LogHex(unsigned val, int len) {
    numBufReady();
    int n = snprintf(g_LogSNumBuf.mBuf, 32, "0x%.*x", len, val);
    g_LogSNumBuf.mLen = std::min(std::max(n, 0), 31);
    return g_LogSNumBuf;
}

LogStrnBuf& LogFloat(float val, int len) {
    numBufReady();
    int n = snprintf(g_LogSNumBuf.mBuf, 32, "%.*f", len, (double)val);
    g_LogSNumBuf.mLen = std::min(std::max(n, 0), 31);
    return g_LogSNumBuf;
}

LogStrnBuf& LogStrn(char* str, int len) {
    g_LogSStrnBuf.mBuf = str;
    g_LogSStrnBuf.mLen = len;
    return g_LogSStrnBuf;
}

LogStrnBuf& LogStrn(unsigned char* str, int len) {
    return LogStrn((char*)str, len);
}
LogStrnBuf& LogStrn(const char* str, int len) {
    return LogStrn(const_cast<char*>(str), len);
}
LogStrnBuf& LogStrn(const unsigned char* str, int len) {
    return LogStrn((char*)const_cast<unsigned char*>(str), len);
}
