// Logging of the event world and its connections: their own lines under the
// library's module bit, and the lines the application must see (its errors
// above all) under the application's. Each call site tests the level and the
// module bit before anything else is done for the line.
#ifndef VORM_BKLOG_H
#define VORM_BKLOG_H

#include "ULog.h"

#define BK_ON(lev) ((g_logLev & (lev)) && (g_procMask & LOG_LIBBK))
#define BKAPP_ON(lev) ((g_logLev & (lev)) && (g_procMask & LOG_APP))

#define BKLOG(lev, ...) ULOG(lev, LOG_LIBBK, __VA_ARGS__)
#define BKAPPLOG(lev, ...) ULOG(lev, LOG_APP, __VA_ARGS__)

// A line of a helper that speaks for its caller: written under the caller's
// source name and line.
#define BKAPPLOG_AT(file, line, lev, ...)                                                          \
    do {                                                                                           \
        if (BKAPP_ON(lev))                                                                         \
            uLogGen((lev), (file), (line), __VA_ARGS__);                                           \
    } while (0)

#endif
