// The spoke peer lives with the spoke simulator; tests include it from here.
#include "../../platform/peers/spoke/BkSpokePeer.h"
