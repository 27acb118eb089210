// Logging of the database layer: its own lines under the database module
// bit and those of the application's side of it under the application's,
// each starting with "<operation>> "; a row table's lines under the bit of
// the class that owns the table.
#ifndef VORM_XDILOG_H
#define VORM_XDILOG_H

#include "ULog.h"

#define XDILOG(lev, who, fmt, ...) ULOG((lev), LOG_LIBXDI, "%s> " fmt, (who), ##__VA_ARGS__)
#define XDIAPPLOG(lev, who, fmt, ...) ULOG((lev), LOG_APP, "%s> " fmt, (who), ##__VA_ARGS__)

// A line of a row table, under the module bit of the class that owns it.
#define XDIROWLOG(t, lev, ...) ULOG((lev), (t).logModule, __VA_ARGS__)

#endif
