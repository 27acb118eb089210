// Log helper of the database status client: every line goes through
// dbmLogMsg under the application bit, headed by the operation's name.
#ifndef VORM_DBMINTERNAL_H
#define VORM_DBMINTERNAL_H

#include "DbmLog.h"
#include "ULog.h"

#endif
