// The program's own lines: under the application's module bit.
#ifndef VORM_VORMLOG_H
#define VORM_VORMLOG_H

#include "ULog.h"

#define VLOG(lev, ...) ULOG(lev, LOG_APP, __VA_ARGS__)

#endif
