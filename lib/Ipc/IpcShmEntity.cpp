// The entity-based forms of the segment view and its list printers.
#include "IpcEntity.h"
#include "IpcShm.h"

// Builds a segment view from an entity's mChoice and host id, and lets the list printers be called
// with an entity; a null entity gives IpcEntityChoice_LAST_VAL and host 0, and a printer without
// entity or mShm does nothing.
IpcShm::IpcShm(IpcEntity* entity)
    : IpcShm(entity, entity != nullptr ? entity->mChoice : IpcEntityChoice_LAST_VAL,
             entity != nullptr ? (xHostID)entity->mMyPhID.u.mHostID : 0) {}

void ipcUtilPrintShmHostInfoArray(IpcEntity* entity) {
    if (entity != nullptr && entity->mShm != nullptr)
        ipcUtilPrintShmHostInfoArray(entity->mShm);
}

void ipcUtilPrintShmRdmInfoArray(IpcEntity* entity) {
    if (entity != nullptr && entity->mShm != nullptr)
        ipcUtilPrintShmRdmInfoArray(entity->mShm);
}

void ipcUtilPrintShmLBlkInfoHash(IpcEntity* entity) {
    if (entity != nullptr && entity->mShm != nullptr)
        ipcUtilPrintShmLBlkInfoHash(entity->mShm);
}
