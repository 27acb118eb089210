// Logging of the HA library: its own lines under its module bit, and the
// lines it writes on behalf of the application under the application's.
#ifndef VORM_HALOG_H
#define VORM_HALOG_H

#include "ULog.h"

#define HALOG(lev, ...) ULOG(lev, LOG_LIBHA, __VA_ARGS__)
#define HAAPPLOG(lev, ...) ULOG(lev, LOG_APP, __VA_ARGS__)

#endif
