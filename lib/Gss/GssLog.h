// Logging of the synchronisation client: every line under its module bit,
// with the source name operators know each file by.
#ifndef VORM_GSSLOG_H
#define VORM_GSSLOG_H

#include "ULog.h"

#define GSS_LOG_AT(src, lev, ...)                                                                  \
    do {                                                                                           \
        if ((g_logLev & (lev)) && (g_procMask & LOG_LIBGS))                                        \
            uLogGen((lev), (src), __LINE__, __VA_ARGS__);                                          \
    } while (0)

#define GSS_ON(lev) ((g_logLev & (lev)) && (g_procMask & LOG_LIBGS))

// A line of this library from a file that names its source in kGssLogSrc,
// and the traces of a call's begin and end.
#define GSSLOG(lev, ...) GSS_LOG_AT(kGssLogSrc, lev, __VA_ARGS__)
#define GSS_TRACE_BEGIN(fn) GSSLOG(LOG_DEB2, "<%s> begin", fn)
#define GSS_TRACE_END(fn) GSSLOG(LOG_DEB2, "<%s> end", fn)

#endif
