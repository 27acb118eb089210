// Tuning constants of client connections and listeners, shared by their
// code and tests (the operations themselves are declared in BkCTCP.h).
#ifndef VORM_BKCTCPCONNECT_H
#define VORM_BKCTCPCONNECT_H

#include "BkCTCP.h"

// The waits, in milliseconds, between tests of a TCP connect that stays in
// progress; all attempts of one request share them.
extern const xui32 g_BkCTCPInprogressToutList[];
extern const xui32 g_BkCTCPInprogressToutListSize;

// How long a listener that found no free descriptor stops accepting before
// it tries again (milliseconds).
#define BK_CTCP_FDMAX_PAUSE_MSEC 100

#endif
