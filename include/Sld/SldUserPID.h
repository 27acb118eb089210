// The hub's user key table: the eight-byte SldUserKey of a DOZOR or
// application user to its id in the id table.
#ifndef VORM_SLDUSERPID_H
#define VORM_SLDUSERPID_H

#include "GenPId.h"
#include "SldType.h"

GEN_PID_DECLARE(SldUserPID, xui32);

#define SLD_USER_PID_BUCKETS 50
#define SLD_USER_PID_BENTRIES 1

#endif
