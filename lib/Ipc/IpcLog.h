// Logging of the IPC library: its own lines under its module bit, and the
// lines it writes on behalf of the application under the application's.
#ifndef VORM_IPCLOG_H
#define VORM_IPCLOG_H

#include "ULog.h"

#define IPCLOG(lev, ...) ULOG(lev, LOG_LIBIPCA, __VA_ARGS__)
#define IPCAPPLOG(lev, ...) ULOG(lev, LOG_APP, __VA_ARGS__)

#endif
