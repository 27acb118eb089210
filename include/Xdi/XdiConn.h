// The process's connections to the replicated database: one object, gXdiConn,
// reads the settings from the system parameters and holds the main connection
// "DB_C0" to one of two database hosts and up to two replication connections
// "REP_C0"/"REP_C1" to the replication hosts.
//
// The main connection at start-up is retried without bound, alternating
// between the hosts one second apart (the pause goes through
// xdiSetConnPause so that tests can shorten it). Every statement goes to the
// database client's embedded-SQL runtime (XdiEsql.h). One thread; nothing
// here is re-entrant.
#ifndef VORM_XDICONN_H
#define VORM_XDICONN_H

#include "BkType.h"
#include "XdiType.h"

#define XDI_CONF_LEN 64
#define XDI_ADDR_LEN 47
#define XDI_DB_HOST_NUM 2
#define XDI_REP_HOST_NUM 2

// Settings from the twelve system parameters (texts NUL-terminated).
struct XdiConnScfg {
    BkIPvMode mIpMode;             // DB_IP_VERSION
    xc8 mUserId[XDI_CONF_LEN];     // DB_USER_ID, upper-cased
    xc8 mUserPasswd[XDI_CONF_LEN]; // DB_USER_PASSWD, upper-cased
    xc8 mSysId[XDI_CONF_LEN];      // DB_SYS_ID, upper-cased
    xc8 mSysPasswd[XDI_CONF_LEN];  // DB_SYS_PASSWD, upper-cased
    xui16 mDbHostIdx;              // 0 DB_HOST1, 1 DB_HOST2
    xc8 mDbHost[XDI_DB_HOST_NUM][XDI_CONF_LEN];
    xc8 mDbAddr[XDI_DB_HOST_NUM][XDI_ADDR_LEN]; // for log lines only
    xui16 mDbPort;                              // DB_PORT, used by every connection
    xc8 mRepName[XDI_CONF_LEN];                 // DB_REP_NAME as configured; may be empty
    xc8 mRepHost[XDI_REP_HOST_NUM][XDI_CONF_LEN];
    xc8 mRepAddr[XDI_REP_HOST_NUM][XDI_ADDR_LEN];
    xui16 mRepPort; // DB_REP_PORT: read and logged only
};

// One connection as this layer records it.
struct XdiConnElem {
    xc8 mConnName[XDI_CONF_LEN];
    xi32 mConnMode;   // 0 the database user, 1 the administrative user
    xi32 mConnStatus; // 1 open, 0 closed
};

class XdiConn {
  public:
    XdiConn();
    ~XdiConn() {}

    Boolean mSetup();
    Boolean mReadConf();
    // 1 when the main connection was opened, else 0.
    xi32 mEstablishDbConn(Boolean iteration);
    // The number of replication connections open in connMode afterwards.
    xi32 mEstablishRepConn(int connMode);
    void mCloseConn();
    void mCloseConn(const xc8* connName);
    void mCloseDbConn();
    void mCloseImmediConn();
    void mCloseRepConn();
    void mCloseRepConn(xi32 repNo);
    xc8* mGetDbConnName();
    xc8* mGetRepConnName(xi32 repConnNo);

    Boolean mIsValid;
    XdiConnScfg mConnScfg;
    XdiConnElem mDbConn;
    // The host index the main connection was opened on: the index may move
    // while it stays open (xdiChgDbHost).
    xui16 mDbConnIdx = 0;
    xi32 mRepCnt;
    XdiConnElem mRepConn[XDI_REP_HOST_NUM];

  private:
    void mSwitchHost();
    void mCloseElem(XdiConnElem* elem, const xc8* who, const xc8* what);
};

extern XdiConn gXdiConn;

// The pause between two attempts of the main connection; by default a
// select of 1 s with no descriptors. Answers the previous function.
typedef void (*XdiConnPauseFn)();
XdiConnPauseFn xdiSetConnPause(XdiConnPauseFn fn);

// Connection functions (their statements are sent from XdiAltibase).
XdiRtn xdiAltibaseConnect(Boolean iteration);
XdiRtn xdiAltibaseConnect(const xc8* connName, const xc8* hostname, xui16 port, const xc8* userid,
                          const xc8* passwd, Boolean iteration);
XdiRtn xdiAltibaseReconnect(Boolean iteration);
void xdiAltibaseDisconnect();
void xdiAltibaseDisconnect(const xc8* connName);
void xdiAltibaseImmediDisconnect();
// uFalse, index unchanged, for an index other than 0 or 1.
Boolean xdiChgDbHost(xui16 dbHostIdx);
Boolean xdiGetDbHostIdx(xui16* dbHostIdx);

#endif
