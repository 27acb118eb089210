// The hub's external SIP transports. A TCP transport is a listener in one
// raw-framing connection service; every connection it accepts is checked
// against the white list (unless the transport allows every peer) and handed
// to a spoke with its connection record. The hub never reads from an
// accepted connection: it closes its own copy inside the accept event. A UDP
// transport is only recorded in the segment's transport table; TLS is
// accepted as a request and opens nothing.
#ifndef VORM_SLDTRSP_H
#define VORM_SLDTRSP_H

#include "BkCTCP.h"
#include "BkType.h"
#include "DhType.h"
#include "ZurOra.h"

class SldApp;

class SldTrsp {
  public:
    // Creates the connection service on the application's world; a failure
    // ends the process with status 1.
    explicit SldTrsp(SldApp* app);
    // Listeners stay open: the process ends with them.
    ~SldTrsp();
    SldTrsp(const SldTrsp&) = delete;
    SldTrsp& operator=(const SldTrsp&) = delete;

    // Opens, or updates when it already exists, one transport. uFalse for a
    // TCP listener that cannot be opened without a record, a failed insert,
    // and a protocol the hub does not know.
    Boolean mActTrspService(SldTpProt prot, BkIPvMode ipver, SldTpAddr* sAddr,
                            TrspServiceInfo* info, Boolean allow);
    // Closes the transport's listener (TCP) and removes its record; uTrue
    // when a record existed.
    Boolean mDeactTrspService(SldTpProt prot, SldTpAddr* sAddr);
    // Every transport of the own virtual cluster closed and removed.
    Boolean mDeactAllTrspService();

    static void sTCPHandleRead(BkCTCPEntity* entity, BkCTCPConn* conn, xc8* data, xui32 len);
    static void sTCPHandleEvent(BkCTCPEntity* entity, BkCTCPConn* conn, BkCTCPState state);

    SldApp* mSldApp;
    BkCTCPEntity* mTcpTrsp;

  private:
    // The record's listener, when it is still the live listener of that
    // record, is closed and forgotten.
    void mCloseListener(SldTrspSvr* rec);
    // An accepted connection: checked, handed over, the hub's copy closed.
    void mHandleAccepted(BkCTCPConn* conn, SldTrspSvr* rec);
    // The hub's copy of an accepted connection closed without a reset.
    void mReleaseConn(BkCTCPConn* conn);
};

#endif
