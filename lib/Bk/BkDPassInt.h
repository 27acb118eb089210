// Internal pieces of descriptor passing shared by its files: the service and
// its slot table (BkDPass.cpp), listeners and accepting (BkDPassListen.cpp),
// client connects with retries (BkDPassConnect.cpp) and the transfers
// (BkDPassXfer.cpp).
#ifndef VORM_BKDPASSINT_H
#define VORM_BKDPASSINT_H

#include "BkDPass.h"
#include "BkLog.h"
#include "BkLogGate.h"
#include "ULog.h"

#include <sys/stat.h>
#include <sys/types.h>

#define DP_TRACE_START(name) BKLOG(LOG_DEB3, "[START] %s", name)
#define DP_TRACE_END(name) BKLOG(LOG_DEB3, "[END] %s", name)

namespace bkdp {

// A queued transfer: the service's duplicate, the caller's number, then the
// argument bytes.
struct DPassQueueHead {
    xi32 mDupFd;
    xi32 mOrigFd;
};
inline constexpr xui32 kQueueHeadLen = sizeof(DPassQueueHead);

// The lines a burst of transfers would repeat for each one (a refusal, a
// wait in the pending slot or the queue, each run of the write handler):
// each is written for the first transfer of a burst, then counted, with a
// gate per line and service.
enum DPassLine : xui32 {
    dpLineRefused,  // the queue has no room
    dpLineNoDup,    // no descriptor of its own to wait with
    dpLineToSlot,   // waits in the pending slot
    dpLineQueued,   // its record (INFO, with the argument)
    dpLineToQueue,  // waits in the queue
    dpLineRunStart, // a run of the write handler
    dpLineTaken,    // taken from the queue (INFO, with the argument)
    dpLineSent,     // a waiting transfer left
    dpLineNum
};

class DPassLineGates {
  public:
    DPassLineGates();
    void mSetWorld(BkWorld* world);
    BkLogGate& operator[](DPassLine line) { return mGate[line]; }

  private:
    BkLogGate mGate[dpLineNum];
};

// uTrue when the line goes to the log for this transfer.
inline Boolean dpLineDue(BkDPassEntity* ent, DPassLine line) {
    return ent == nullptr || ent->mLineGates == nullptr || (*ent->mLineGates)[line].mPass() == uTrue
               ? uTrue
               : uFalse;
}

// Socket modes of a listener's file: owner only, or owner and group.
inline constexpr mode_t kOwnerMode = 0600;
inline constexpr mode_t kGroupMode = 0660;

// Closes a socket at once (no lingering).
void dpMakeClose(xi32 fd);
// Non-blocking and close-on-exec; nbText is the line for a failed O_NONBLOCK.
Boolean dpSetNonBlockCloExec(xi32 fd, const char* nbText);
// Whether a path fits the connection's name record (what: "local"/"peer").
Boolean dpPathFits(const xc8* path, const char* what);
// The local path may be taken (nothing there, or a socket file to replace).
Boolean dpPathCheck(BkDPassConn* conn);
// Binds to the local path with the mode, and the group when it is >= 0.
Boolean dpBindLocal(BkDPassConn* conn, mode_t mode, xi32 group);
// The outgoing queue of a connection.
Boolean dpNewQueue(BkDPassConn* conn);
// Takes a connection out with its sensors, queue and socket.
void dpRemove(BkDPassConn* conn);
// Reports the state to the owner, then removes the connection.
void dpAbort(BkDPassConn* conn, BkDPassState state);
// A slot of the table, filled from base.
BkDPassConn* dpTakeSlot(BkDPassEntity* ent, BkDPassConn* base);
// The connection's read and write sensors, CONNECTED reported.
void dpMakeConnected(BkDPassConn* conn);
// Sends a descriptor with its argument bytes, or queues it.
BkRtn dpSendFd(BkDPassConn* conn, xi32 objFd, BkDPassSendFdOpt* opt);
// Receives a descriptor with its argument bytes and hands both over.
void dpReadFd(BkDPassConn* conn);

} // namespace bkdp

#endif
