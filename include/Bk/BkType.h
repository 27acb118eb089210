// Result codes and basic types of the event world and the connection layer.
#ifndef VORM_BKTYPE_H
#define VORM_BKTYPE_H

#include "ComType.h"

enum BkRtn : xi32 {
    bkRtn_SUCCESS = 0,
    bkRtn_BADARG = 1,
    bkRtn_BADVAL = 2,
    bkRtn_RLIMIT = 3,
    bkRtn_BADSTATE = 4,
    bkRtn_ESYSTEM = 5,
    bkRtn_NOAPP = 6,
    bkRtn_NOTALLOC = 7,
};

enum BkIPvMode : xi32 {
    bkIPvModeAll = 0, // either version; where both are tried, IPv6 first
    bkIPvModeV6 = 1,
    bkIPvModeV4 = 2,
    bkIPvModeMax = 3,
};

#endif
