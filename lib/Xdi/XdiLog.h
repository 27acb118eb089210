// Logging of the database layer: its own lines under the database module
// bit and those of the application's side of it under the application's,
// each starting with "<operation>> "; a row table's lines under the bit of
// the class that owns the table.
#ifndef VORM_XDILOG_H
#define VORM_XDILOG_H

#include "ULog.h"

#define XDILOG(lev, who, fmt, ...) ULOG((lev), LOG_LIBXDI, "%s> " fmt, (who), ##__VA_ARGS__)
#define XDIAPPLOG(lev, who, fmt, ...) ULOG((lev), LOG_APP, "%s> " fmt, (who), ##__VA_ARGS__)

// A line of a row table, under the module bit of the class that owns it;
// its table and index lines name the class's source file too.
#define XDIROWLOG(t, lev, ...) ULOG((lev), (t).logModule, __VA_ARGS__)
#define XDIROWDDLLOG(t, lev, ...)                                                                  \
    do {                                                                                           \
        if ((g_logLev & (lev)) && (g_procMask & (t).logModule))                                    \
            uLogGen((lev), (t).srcName, __LINE__, __VA_ARGS__);                                    \
    } while (0)

#endif
