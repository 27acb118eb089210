// The world's wheel-timer set, made on first demand.
#include "BkLog.h"
#include "BkTTm.h"
#include "BkWorldInt.h"

#include <new>

// Hands out the world's timer entity, creating it on the first successful call and keeping it in
// the world so that later calls give the same pointer; a null argument or a failed allocation
// leaves *ppEntity unwritten.
BkRtn bkWorldGetMTmEntity(BkWorld* world, BkMTmEntity** ppEntity) {
    if (world == nullptr || ppEntity == nullptr) {
        BKAPPLOG(LOG_MIN, "bkWorldGetMTmEntity : null input[%p,%p]", (void*)world, (void*)ppEntity);
        return bkRtn_BADARG;
    }
    if (world->mMTmEntity == nullptr) {
        BkMTmEntity* e = new (std::nothrow) BkMTmEntity();
        if (e == nullptr) {
            BKAPPLOG(LOG_MIN, "bkWorldGetMTmEntity : new BkMTmEntity() Fail");
            return bkRtn_RLIMIT;
        }
        world->mMTmEntity = e;
        BKAPPLOG(LOG_MIN, "bkWorldGetMTmEntity : new BkMTmEntity(%p) in BkWorld(%p) OK", (void*)e,
                 (void*)world);
    }
    *ppEntity = world->mMTmEntity;
    return bkRtn_SUCCESS;
}
