// The application interface: ipcInit and ipcTerm, handler rows, monitors,
// user pointers, and the dispatch of a received message.
#include "IpcApp.h"
#include "IpcEntity.h"
#include "IpcInternal.h"
#include "IpcLog.h"
#include "IpcUtil.h"

#include "ULog.h"

#include <new>

// The entity used by every call here that accepts a null pEntity. A successful init replaces it,
// so a program with several entities should pass the one it means.
IpcEntity* g_IpcEntity = nullptr;
// Allocated by the first successful init and kept for later ones; ipcTerm does not free it.
IpcMsg* g_IpcMsg = nullptr;

// Fills in each option that ipcInitWith reads. A caller of the ipcInit overload that takes options
// can start from these values and change single fields.
IpcRtn ipcInitOptSetDefault(IpcInitOpt* opt) {
    if (opt == nullptr) {
        IPCLOG(LOG_MIN, "ipcInit : null input(%p)", (void*)opt);
        return ipcRtn_BADVAL;
    }
    opt->mConnQLen = IPC_DEF_CONN_QLEN;
    opt->mLoopConnQLen = IPC_DEF_CONN_QLEN;
    opt->mInterConnNum = 1;
    opt->mIntraConnNum = 4;
    opt->mOpRcvNum = 1;
    opt->mOutBuffSize = IPC_DEF_CONN_QLEN;
    return ipcRtn_SUCCESS;
}

// Shared end of both ipcInit overloads. They have already checked the choice and the pointers, so
// opt is read here without a test; only ppEntity and userPtr may be null.
static IpcRtn ipcInitWith(BkWorld* world, xc8* blkName, xInstID instID, IpcMsgHandler* msgHandler,
                          void* userPtr, IpcInitOpt* opt, IpcEntityChoice choice,
                          IpcEntity** ppEntity) {
    IPCLOG(LOG_DEB3, "ConnQLen(%u) InterConnNum(%u) IntraConnNum(%u) OpRcvNum(%u) LoopConnQLen(%u)",
           (unsigned)opt->mConnQLen, (unsigned)opt->mInterConnNum, (unsigned)opt->mIntraConnNum,
           (unsigned)opt->mOpRcvNum, (unsigned)opt->mLoopConnQLen);
    // With nothrow a lack of memory gives null instead of an exception. A constructor has no
    // return value, so its own failure is read from mIsValid.
    IpcEntity* e =
        new (std::nothrow) IpcEntity(world, blkName, instID, msgHandler, userPtr, choice, uFalse,
                                     opt->mConnQLen, opt->mInterConnNum, opt->mIntraConnNum,
                                     opt->mOpRcvNum, opt->mLoopConnQLen, opt->mOutBuffSize);
    g_IpcEntity = e;
    if (e == nullptr || !e->mIsValid) {
        IPCLOG(LOG_MIN, "entity = new IpcEntity(%s,%s_%d) Fail", ipcUtilEntityChoice2Str(choice),
               blkName, (int)instID);
        // Deleting null does nothing, so one path serves both a failed allocation and an invalid
        // entity. *ppEntity is not written on this path.
        delete e;
        g_IpcEntity = nullptr;
        return ipcRtn_BADVAL;
    }
    if (ppEntity != nullptr)
        *ppEntity = e;
    if (g_IpcMsg == nullptr)
        g_IpcMsg = new (std::nothrow) IpcMsg;
    return ipcRtn_SUCCESS;
}

// This overload uses the caller's options exactly as given; the larger connection counts for
// IpcEntityChoice_IPCRDM are set only in the overload without options.
IpcRtn ipcInit(BkWorld* world, xc8* blkName, xInstID instID, IpcMsgHandler* msgHandler,
               void* userPtr, IpcInitOpt* opt, IpcEntityChoice choice, IpcEntity** ppEntity) {
    // The cast makes a negative choice a large number, so one comparison covers both ends. It
    // relies on IpcEntityChoice_App being the highest choice: a new one placed after it would be
    // refused here and in the other overload.
    if ((xui32)choice > (xui32)IpcEntityChoice_App) {
        IPCLOG(LOG_MIN, "ipcInit : invalid choice [%u]", (unsigned)choice);
        return ipcRtn_BADVAL;
    }
    if (world == nullptr || blkName == nullptr || msgHandler == nullptr || opt == nullptr) {
        IPCLOG(LOG_MIN, "ipcInit : null input(%p,%p,%p, %p)", (void*)world, (void*)blkName,
               (void*)msgHandler, (void*)opt);
        return ipcRtn_BADVAL;
    }
    return ipcInitWith(world, blkName, instID, msgHandler, userPtr, opt, choice, ppEntity);
}

IpcRtn ipcInit(BkWorld* world, xc8* blkName, xInstID instID, IpcMsgHandler* msgHandler,
               void* userPtr, IpcEntityChoice choice, IpcEntity** ppEntity) {
    if ((xui32)choice > (xui32)IpcEntityChoice_App) {
        IPCLOG(LOG_MIN, "ipcInit : invalid choice [%u]", (unsigned)choice);
        return ipcRtn_BADVAL;
    }
    if (world == nullptr || blkName == nullptr || msgHandler == nullptr) {
        IPCLOG(LOG_MIN, "ipcInit : null input(%p,%p,%p, %p)", (void*)world, (void*)blkName,
               (void*)msgHandler, (void*)nullptr);
        return ipcRtn_BADVAL;
    }
    IpcInitOpt opt;
    ipcInitOptSetDefault(&opt);
    // This choice raises the defaults from 1 to 4 inter connections and from 4 to 80 intra
    // connections. The other choices keep what ipcInitOptSetDefault set.
    if (choice == IpcEntityChoice_IPCRDM) {
        opt.mInterConnNum = 4;
        opt.mIntraConnNum = 80;
    }
    return ipcInitWith(world, blkName, instID, msgHandler, userPtr, &opt, choice, ppEntity);
}

// Null means the current g_IpcEntity. The entity is deleted here, so copies of its pointer, such
// as the one ipcInit stored through ppEntity, must not be used afterwards.
IpcRtn ipcTerm(IpcEntity* pEntity) {
    IpcEntity* e = pEntity != nullptr ? pEntity : g_IpcEntity;
    if (e == nullptr) {
        IPCLOG(LOG_MIN, "Invalid NULL for ipcTerm()");
        return ipcRtn_BADVAL;
    }
    delete e;
    g_IpcEntity = nullptr;
    return ipcRtn_SUCCESS;
}

// ---------------------------------------------------------------- handler rows

static const char* rowName(const IpcMsgHandler* h) {
    // Gives printf a printable text for a null or empty name. In mRegisterMsgHandler the loop has
    // already excluded null, so there only the empty name is replaced.
    return (h->mMsgName != nullptr && h->mMsgName[0] != 0) ? h->mMsgName : "NULL";
}

// Adds a single row to an entity that already exists, so ipcInit must have succeeded first. Unlike
// mRegisterMsgHandler, it looks for the message ID beforehand and refuses a second row for it.
IpcRtn ipcRegMsgHandler(IpcMsgHandler* handler, IpcEntity* pEntity) {
    IpcEntity* e = pEntity != nullptr ? pEntity : g_IpcEntity;
    if (e == nullptr) {
        IPCLOG(LOG_MIN, "ipcRegMsgHandler : have no IpcEntity object. First call ipcInit()");
        return ipcRtn_BADVAL;
    }
    if (handler == nullptr) {
        IPCLOG(LOG_MIN, "ipcRegMsgHandler : msgHandler is null(%p)", (void*)handler);
        return ipcRtn_BADVAL;
    }
    if (e->mMsgHandlerArray == nullptr) {
        IPCLOG(LOG_MIN, "ipcRegMsgHandler : invalid IpcEntity(%p)", (void*)e);
        return ipcRtn_BADVAL;
    }
    IpcMsgHandler* old = nullptr;
    // old is set only when a row is found, and serves to log the name of the row that holds the
    // ID.
    if (e->mFindMsgHandleFnFromHandleArray(handler->mMsgID, &old)) {
        IPCLOG(LOG_MIN, "ipcRegMsgHandler : already registered %s",
               old->mMsgName != nullptr ? old->mMsgName : "NULL");
        return ipcRtn_ALREADY;
    }
    // A failed mSet returns the same code as a duplicate ID; only the log line tells the two
    // apart.
    if (e->mMsgHandlerArray->mSet(handler) == nullptr) {
        IPCLOG(LOG_MIN, "ipcRegMsgHandler : Array->mSet fail . err(%s)", errorData.string);
        return ipcRtn_ALREADY;
    }
    IPCLOG(LOG_INFO, "ipcRegMsgHandler : mMsgHandlerArray->Set(0x%x) OK, msg(%s)",
           (unsigned)handler->mMsgID, handler->mMsgName != nullptr ? handler->mMsgName : "NULL");
    return ipcRtn_SUCCESS;
}

// Walks a table that must end with a row whose mMsgName is null. An empty name does not end it,
// but a null name in the middle would hide the rows after it. A null table counts as empty. Rows
// set before a failure are not taken out again.
Boolean IpcEntity::mRegisterMsgHandler(IpcMsgHandler* msgHandler) {
    for (IpcMsgHandler* h = msgHandler; h != nullptr && h->mMsgName != nullptr; h++) {
        if (mMsgHandlerArray->mSet(h) == nullptr) {
            IPCLOG(LOG_MIN, "mMsgHandlerArray->mSet(0x%x) name(%s) Fail. err (%s)",
                   (unsigned)h->mMsgID, h->mMsgName, errorData.string);
            return uFalse;
        }
        IPCLOG(LOG_INFO, "<IpcEntity::mRegisterMsgHandler> mMsgHandlerHash->mSet(0x%x) OK, msg(%s)",
               (unsigned)h->mMsgID, rowName(h));
    }
    // The internal handlers are added for the App choice only, and after the caller's rows, which
    // are therefore already in the array.
    if (mChoice == IpcEntityChoice_App && !ipcInternalAddInternalAppMsgHandler(this)) {
        IPCLOG(LOG_MIN,
               "<IpcEntity::mRegisterMsgHandler> ipcInternalAddInternalAppMsgHandler() Fail");
        return uFalse;
    }
    return uTrue;
}

// Searches the slots in order and returns the first used row with this ID. The result points into
// the array itself, not to a copy, so a change made through it changes the registered row. When
// nothing matches, *handler is left as it was.
Boolean IpcEntity::mFindMsgHandleFnFromHandleArray(xui32 msgID, IpcMsgHandler** handler) {
    if (mMsgHandlerArray == nullptr)
        return uFalse;
    // Both limits must hold before a slot is read, and a slot within them may still be null or
    // unused, so each is tested before its ID is compared.
    for (xui32 i = 0; i < mMsgHandlerArray->mMaxEleId && i < mMsgHandlerArray->mMaxEleNum; i++) {
        auto* ele = mMsgHandlerArray->mArray[i];
        if (ele != nullptr && ele->mIsUsed && ele->mObj.mMsgID == msgID) {
            *handler = &ele->mObj;
            return uTrue;
        }
    }
    return uFalse;
}

// ---------------------------------------------------------------- monitors

#define IPC_SET_MON(fnName, field, value)                                                          \
    IpcEntity* e = pEntity != nullptr ? pEntity : g_IpcEntity;                                     \
    if (e == nullptr) {                                                                            \
        IPCLOG(LOG_MIN, fnName " : null inpu(%p)", (void*)e);                                      \
        return ipcRtn_BADVAL;                                                                      \
    }                                                                                              \
    IPCLOG(LOG_DEB0, fnName " : old(%p) => new(%p)", (void*)e->field, (void*)value);               \
    e->field = value;                                                                              \
    return ipcRtn_SUCCESS

// IPC_SET_MON declares e and returns on every path, so it has to be the whole body of a setter.
// Its first argument must be a string literal, since it is joined to the log format. The new
// function is stored untested, so null removes the monitor.
IpcRtn ipcSetEventMon(IpcEventHandlerFn eventHandlerFn, IpcEntity* pEntity) {
    IPC_SET_MON("ipcSetEventMon", mEventHandlerFn, eventHandlerFn);
}
// The function set here gets the messages that mMsgHandle finds no row for. Setting null brings
// back the plain log line.
IpcRtn ipcSetUnknownMsgMon(IpcMsgHandleFn unknownMsgHandleFn, IpcEntity* pEntity) {
    IPC_SET_MON("ipcSetUnknownMsgMon", mUnknownMsgHandleFn, unknownMsgHandleFn);
}
IpcRtn ipcSetHostStateMon(IpcNotifyHostStateFn notifyHostStateFn, IpcEntity* pEntity) {
    IPC_SET_MON("ipcSetHostStateMon", mNotifyHostStateFn, notifyHostStateFn);
}
IpcRtn ipcSetInitCompleteMon(IpcNotifyInitCompleteFn notifyInitCompeteFn, IpcEntity* pEntity) {
    IPC_SET_MON("ipcSetInitCompleteMon", mNotifyInitCompleteFn, notifyInitCompeteFn);
}

// This overload reads the entity's pointer and the next one the connection's; they differ only in
// argument types and order. A row has a pointer of its own, which mMsgHandle passes to the row's
// handler.
IpcRtn ipcGetUserPtr(void** ppUserPtr, IpcEntity* pEntity) {
    IpcEntity* e = pEntity != nullptr ? pEntity : g_IpcEntity;
    if (e == nullptr || ppUserPtr == nullptr) {
        IPCLOG(LOG_MIN, "ipcGetUserPtr : null input(%p,%p)", (void*)ppUserPtr, (void*)e);
        return ipcRtn_BADVAL;
    }
    *ppUserPtr = e->mUserPtr;
    return ipcRtn_SUCCESS;
}

IpcRtn ipcGetUserPtr(IpcConn* pConn, void** ppUserPtr) {
    if (pConn == nullptr || ppUserPtr == nullptr) {
        IPCLOG(LOG_MIN, "ipcGetUserPtr : null input(%p:%p)", (void*)pConn, (void*)ppUserPtr);
        return ipcRtn_BADVAL;
    }
    *ppUserPtr = pConn->mUserPtr;
    return ipcRtn_SUCCESS;
}

// ---------------------------------------------------------------- dispatch

void IpcMsg::mMsgHandle(IpcEntity* entity, IpcConn* conn) {
    if (entity == nullptr || conn == nullptr) {
        IPCLOG(LOG_MIN, "<IpcMsg::mMsgHandle> Invalid NULL Input");
        return;
    }
    // A message handled internally stops here, so an application row with the same ID would not be
    // called for it.
    if (ipcInternalMsgHandle(entity, conn, this)) {
        IPCLOG(LOG_INFO, "<IpcMsg::mMsgHandle> internal message handled msg(0x%x)",
               (unsigned)mHead.mMsgID);
        return;
    }
    IpcMsgHandler* row = nullptr;
    if (entity->mFindMsgHandleFnFromHandleArray(mHead.mMsgID, &row)) {
        // A row without a function still counts as a match: the message is logged and dropped, and
        // the unknown-message monitor is not asked.
        if (row->mMsgHandleFn == nullptr) {
            xc8 head[IPC_HEAD_STR_LEN];
            // The header text is copied before conn->mPrintInfo runs, so that call cannot change
            // what gets logged.
            snprintf(head, sizeof head, "%s", ipcUtilMsgHead2Str(&mHead));
            IPCLOG(LOG_MIN, "<IpcMsg::mMsgHandle> recv header(%s) conn(%s) msghandler = NULL", head,
                   conn->mPrintInfo());
            return;
        }
        // Testing the level first spares the formatting of both texts for each message when this
        // logging is off.
        if (g_logLev & LOG_INFO) {
            xc8 head[IPC_HEAD_STR_LEN];
            snprintf(head, sizeof head, "%s", ipcUtilMsgHead2Str(&mHead));
            IPCLOG(LOG_INFO, "<IpcMsg::mMsgHandle> recv header(%s) conn(%s) CB(%x)", head,
                   conn->mPrintInfo(), (unsigned)(uintptr_t)row->mMsgHandleFn);
        }
        // The handler receives its row's user pointer, not the entity's. Nothing of the row,
        // entity, connection or message is touched after it returns.
        row->mMsgHandleFn(entity, conn, this, row->mUserPtr);
        return;
    }
    if (entity->mUnknownMsgHandleFn != nullptr) {
        xc8 head[IPC_HEAD_STR_LEN];
        snprintf(head, sizeof head, "%s", ipcUtilMsgHead2Str(&mHead));
        IPCLOG(LOG_INFO, "<IpcMsg::mMsgHandle> recv unknown msg header(%s) conn(%s)", head,
               conn->mPrintInfo());
        // No row exists here to supply a user pointer, so the monitor gets the entity's.
        entity->mUnknownMsgHandleFn(entity, conn, this, entity->mUserPtr);
        return;
    }
    // With neither a row nor a monitor, the message is dropped and this line is its only trace.
    IPCLOG(LOG_MIN, "mEntity->mMsgHandlerHash->lookup(0x%08x) Fail. err(%s)",
           (unsigned)mHead.mMsgID, errorData.string);
}
