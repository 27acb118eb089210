// Logging of the utility library: the lines of its shared-memory and
// scheduling helpers under the application's module bit, those of the
// configuration-file reader under the configuration library's. Each call
// site tests the level and the module bit before anything else is done for
// the line. (The log itself, ULog*.cpp, writes its own lines unfiltered.)
#ifndef VORM_UTILLOG_H
#define VORM_UTILLOG_H

#include "ULog.h"

#define UAPP_ON(lev) ((g_logLev & (lev)) && (g_procMask & LOG_APP))

#define UAPPLOG(lev, ...) ULOG(lev, LOG_APP, __VA_ARGS__)
#define UCFGLOG(lev, ...) ULOG(lev, LOG_LIBCFG, __VA_ARGS__)

#endif
