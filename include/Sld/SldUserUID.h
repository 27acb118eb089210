// The hub's user id table: one SldUserInfo per registered user under ids
// from 1, 50 at a time. Entries never move, so connections may point at
// their user's record while the table grows.
#ifndef VORM_SLDUSERUID_H
#define VORM_SLDUSERUID_H

#include "GenUId.h"
#include "SldType.h"

GEN_UID_DECLARE(SldUserUID, SldUserInfo);

#define SLD_USER_UID_MIN 1
#define SLD_USER_UID_NUM 50
#define SLD_USER_UID_GROW 50

#endif
