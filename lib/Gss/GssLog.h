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

#endif
