// Logging: one function, uLogGen, writes every line. g_logLev holds the level,
// line-format and destination bits, g_procMask one bit per library. uLogGen
// does not filter: call sites test both words first (see ULOG below).
#ifndef VORM_ULOG_H
#define VORM_ULOG_H

#include "ComType.h"

// Destinations.
#define LOG_FILE 0x1
#define LOG_NET 0x2
#define LOG_TTY 0x4
// Line format.
#define LOG_SEQNO 0x10
#define LOG_YEAR 0x20
#define LOG_DATE 0x40
#define LOG_ONCEOPEN 0x80
// Levels.
#define LOG_INFO 0x100
#define LOG_WARN 0x200
#define LOG_MIN 0x400
#define LOG_MAJ 0x800
#define LOG_CRIT 0x1000
#define LOG_DEB0 0x10000
#define LOG_DEB1 0x20000
#define LOG_DEB2 0x40000
#define LOG_DEB3 0x80000
#define LOG_MSGHD 0x100000
#define LOG_MSGBD 0x200000

// Module bits of this system's libraries.
#define LOG_APP 0x1
#define LOG_LIBIPCA 0x8
#define LOG_LIBBK 0x10
#define LOG_LIBHA 0x20
#define LOG_LIBNCFG 0x80
#define LOG_LIBCFG 0x1000
#define LOG_LIBGS 0x4000
#define LOG_LIBXDI 0x40000

extern xui32 g_logLev;
extern xui32 g_procMask;

xi32 uLogGen(xui32 lev, const xc8* pFile, xi32 line, const xc8* format, ...)
    __attribute__((format(printf, 4, 5)));

// The call-site rule: the level bit and the module bit must both be set.
#define ULOG(lev, mod, ...)                                                    \
    do {                                                                       \
        if ((g_logLev & (lev)) && (g_procMask & (mod)))                        \
            uLogGen((lev), __FILE_NAME__, __LINE__, __VA_ARGS__);              \
    } while (0)

#endif
