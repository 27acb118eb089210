// Placeholder writer until the full logging library lands: TTY only.
#include "ULog.h"

#include <cstdarg>
#include <cstdio>

xui32 g_logLev = 0;
xui32 g_procMask = 0xFFFFFFFF;

xi32 uLogGen(xui32 lev, const xc8* pFile, xi32 line, const xc8* format, ...)
{
    if (!(g_logLev & LOG_TTY))
        return 1;
    va_list ap;
    va_start(ap, format);
    printf("(%-14s, %4d) %x ", pFile, line, lev);
    vprintf(format, ap);
    printf("\n");
    va_end(ap);
    return 1;
}
