/*
 * Builds log lines for the database client and passes them to uLogGen, and provides read and write
 * loops that carry on after short transfers. A line is formatted only if both its mask and its
 * level are enabled in g_procMask and g_logLev. dbmLogSys also appends the text of errno, and the
 * two I/O loops report their failures through it.
 */
#include "DbmLog.h"

#include "ULog.h"
#include "ULogOpen.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <pthread.h>
#include <unistd.h>

Boolean g_DbmThrIdPrn = uFalse;

namespace {

bool gated(int logMask, int logLevel) {
    return (static_cast<xui32>(logMask) & g_procMask) != 0 &&
           (static_cast<xui32>(logLevel) & g_logLev) != 0;
}

// "<func>> <message>[: <error text>][ [thr#id]]", cut to the buffer.
void compose(const char* file, int line, const char* func, int logLevel, const char* err,
             const char* fmt, va_list ap) {
    char buf[DBM_LOG_BUF_SIZE];
    size_t used = 0;
    // snprintf returns the length it wanted, not what it wrote, so the position is clamped. With a
    // 100-byte buffer, a 150-character text would leave used at 99, and the next call gets 1 byte,
    // enough for the terminator.
    auto advance = [&](int n) {
        if (n > 0)
            used += static_cast<size_t>(n);
        if (used > sizeof buf - 1)
            used = sizeof buf - 1;
    };
    advance(snprintf(buf, sizeof buf, "%s> ", func != nullptr ? func : ""));
    advance(vsnprintf(buf + used, sizeof buf - used, fmt, ap));
    if (err != nullptr)
        advance(snprintf(buf + used, sizeof buf - used, ": %s", err));
    if (g_DbmThrIdPrn)
        advance(snprintf(buf + used, sizeof buf - used, " [thr#%lu]",
                         static_cast<unsigned long>(pthread_self())));
    // The finished text goes in as an argument, so percent signs inside it are not read as format
    // directives.
    uLogGen(static_cast<xui32>(logLevel), file, line, "%s", buf);
}

} // namespace

xi32 dbmLogOpen(char* blkName, int instId, Boolean dbmThrIdPrn) {
    g_DbmThrIdPrn = dbmThrIdPrn;
    return uLogOpen(blkName, instId, nullptr, nullptr);
}

void dbmLogClose() {
    uLogClose();
}

void dbmLogMsg(const char* file, const int line, const char* func, const int logMask,
               const int logLevel, const char* fmt, ...) {
    if (!gated(logMask, logLevel))
        return;
    va_list ap;
    va_start(ap, fmt);
    compose(file, line, func, logLevel, nullptr, fmt, ap);
    va_end(ap);
}

void dbmLogSys(const char* file, const int line, const char* func, const int logMask,
               const int logLevel, const char* fmt, ...) {
    // Saved first, before another call can change errno.
    int err = errno;
    if (!gated(logMask, logLevel))
        return;
    char errBuf[256];
    // This is the GNU form, whose returned pointer need not point into errBuf.
    const char* text = strerror_r(err, errBuf, sizeof errBuf);
    va_list ap;
    va_start(ap, fmt);
    compose(file, line, func, logLevel, text, fmt, ap);
    va_end(ap);
}

// Returns n or -1; a partial count is not reported.
ssize_t dbmWriten(int fd, const void* vptr, size_t n) {
    const char* p = static_cast<const char*>(vptr);
    size_t left = n;
    while (left > 0) {
        // A write that returns 0 need not set errno, and a leftover EINTR would make the loop
        // retry forever.
        errno = 0;
        ssize_t w = write(fd, p, left);
        if (w <= 0) {
            if (errno == EINTR)
                continue;
            dbmLogSys("DbmApp", __LINE__, __func__, LOG_APP, LOG_CRIT, "write error on sfd(%d)",
                      fd);
            return -1;
        }
        left -= static_cast<size_t>(w);
        p += w;
    }
    return static_cast<ssize_t>(n);
}

// End of file gives a short count, not an error: if 10 bytes are asked for and 6 arrive before the
// end, the result is 6.
ssize_t dbmReadn(int fd, void* vptr, size_t n) {
    char* p = static_cast<char*>(vptr);
    size_t left = n;
    while (left > 0) {
        ssize_t r = read(fd, p, left);
        if (r < 0) {
            int err = errno;
            if (err == EINTR)
                continue;
            dbmLogSys("DbmApp", __LINE__, __func__, LOG_APP, LOG_CRIT, "read error(%d) on sfd(%d)",
                      err, fd);
            return -1;
        }
        if (r == 0)
            break;
        left -= static_cast<size_t>(r);
        p += r;
    }
    return static_cast<ssize_t>(n - left);
}
