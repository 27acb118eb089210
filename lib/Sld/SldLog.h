// Logging of the application: every line under the application's module bit.
#ifndef VORM_SLDLOG_H
#define VORM_SLDLOG_H

#include "ULog.h"

#define SLD_ON(lev) ((g_logLev & (lev)) && (g_procMask & LOG_APP))
#define SLDLOG(lev, ...) ULOG(lev, LOG_APP, __VA_ARGS__)

#endif
