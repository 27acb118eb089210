// The world's wheel-timer set, made on first demand.
#include "BkTTm.h"
#include "BkWorldInt.h"

#include <new>

BkRtn bkWorldGetMTmEntity(BkWorld* world, BkMTmEntity** ppEntity) {
    if (world == nullptr || ppEntity == nullptr) {
        ULOG(LOG_MIN, LOG_APP, "bkWorldGetMTmEntity : null input[%p,%p]", (void*)world,
             (void*)ppEntity);
        return bkRtn_BADARG;
    }
    if (world->mMTmEntity == nullptr) {
        BkMTmEntity* e = new (std::nothrow) BkMTmEntity();
        if (e == nullptr) {
            ULOG(LOG_MIN, LOG_APP, "bkWorldGetMTmEntity : new BkMTmEntity() Fail");
            return bkRtn_RLIMIT;
        }
        world->mMTmEntity = e;
        ULOG(LOG_MIN, LOG_APP, "bkWorldGetMTmEntity : new BkMTmEntity(%p) in BkWorld(%p) OK",
             (void*)e, (void*)world);
    }
    *ppEntity = world->mMTmEntity;
    return bkRtn_SUCCESS;
}
