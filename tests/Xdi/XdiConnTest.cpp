// Settings, the main connection with its start-up retry, reconnect, the
// replication connections and closing, against the embedded-SQL stand-in.
#include "XdiFixture.h"

#include <gtest/gtest.h>

using namespace xditest;
using scfgtest::LogCapture;

namespace {

struct SettingsCase {
    const char* name;
    // Laid over the fixture's parameters, so a row names just the entries in which it differs.
    std::map<std::string, std::string> change;
    bool ok;
    const char* line; // expected in the log
};

class XdiConnSettings : public XdiFixture {};

// A row passes or fails as a whole: the result of mSetup, the mIsValid flag and the log must
// agree, and a refused setup must also keep a later connect from sending anything.
TEST_F(XdiConnSettings, ReadsOrRefusesTheSettings) {
    const SettingsCase cases[] = {
        {"ipv6 in lower case",
         {{"DB_IP_VERSION", "ipv6"},
          {"DB_HOST1", "::1"},
          {"DB_HOST2", "::2"},
          {"DB_REP_HOST1", "::1"},
          {"DB_REP_HOST2", "::2"}},
         true,
         ""},
        {"IPV4 in upper case", {{"DB_IP_VERSION", "IPV4"}}, true, ""},
        {"unknown version",
         {{"DB_IP_VERSION", "IPv5"}},
         false,
         "mReadConf> INVALID SYS_PARAM: DB_IP_VERSION IPv4 | IPv6"},
        {"duplicate replication hosts",
         {{"DB_REP_HOST2", kH1}},
         false,
         "mReadConf> DUPLICATE REP_HOST ERROR! DB_REP_HOST1(127.0.0.1) == DB_REP_HOST2(127.0.0.1)"},
        {"two names of one machine", {{"DB_REP_HOST1", "localhost"}}, true, ""},
        {"null database address",
         {{"DB_HOST2", "0.0.0.0"}},
         false,
         "mReadConf> bkUtilSetAddrFromHostName return null addr(0): ipmode(2) host(0.0.0.0)"},
        {"no password",
         {{"DB_USER_PASSWD", ""}},
         false,
         "mReadConf> scfgGetSysParamValue failed(5): DB_USER_PASSWD password"},
        {"no port",
         {{"DB_PORT", ""}},
         false,
         "mReadConf> scfgGetSysParamValue failed(5): DB_PORT port"},
    };
    for (const SettingsCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The framework has already run SetUp once for the whole test, so each row first undoes
        // that state and then builds a new one. Without this, gXdiConn and the records would carry
        // over from the row before. The framework's own TearDown then matches the last SetUp.
        TearDown();
        SetUp();
        auto p = params();
        for (auto& kv : c.change)
            p[kv.first] = kv.second;
        setParams(p);
        LogCapture cap;
        Boolean ok = gXdiConn.mSetup();
        std::string log = cap.stop();
        EXPECT_EQ(ok, c.ok ? uTrue : uFalse);
        EXPECT_EQ(gXdiConn.mIsValid, ok);
        // Rows without an expected line skip the log check; they are judged by the result alone.
        if (c.line[0] != '\0') {
            EXPECT_HAS(log, c.line);
        }
        if (!ok) {
            EXPECT_HAS(log, "mSetup> mReadConf failed(0)");
            // The connect call must give up by itself here. With uTrue it would otherwise enter
            // the start-up retry, which goes on until a host accepts.
            EXPECT_EQ(xdiAltibaseConnect(uTrue), xdiRtn_SQL_ERROR);
            EXPECT_TRUE(recs().empty()) << "no attempt after a failed setup";
        }
    }
}

// User names and passwords are compared in upper case because they are stored that way, while the
// replication name must stay as written.
TEST_F(XdiConnSettings, StoresCredentialsUpperCasedAndMasksPasswords) {
    setParams();
    LogCapture cap;
    ASSERT_TRUE(gXdiConn.mSetup());
    std::string log = cap.stop();
    const XdiConnScfg& c = gXdiConn.mConnScfg;
    EXPECT_EQ(c.mIpMode, bkIPvModeV4);
    EXPECT_STREQ(c.mUserId, "VORM");
    EXPECT_STREQ(c.mUserPasswd, "VORMPW");
    EXPECT_STREQ(c.mSysId, "SYS");
    EXPECT_STREQ(c.mSysPasswd, "MANAGER");
    EXPECT_STREQ(c.mRepName, "Rep_Sld"); // keeps its case
    EXPECT_EQ(c.mDbPort, 20300);
    EXPECT_EQ(c.mRepPort, 20301);
    EXPECT_STREQ(c.mDbAddr[1], kH2);
    // Replication addresses are kept with a "/0" tail, unlike the plain database address checked
    // just above.
    EXPECT_STREQ(c.mRepAddr[0], "127.0.0.1/0");
    EXPECT_EQ(gXdiConn.mRepCnt, 2);
    EXPECT_HAS(log,
               "mReadConf> DB_IP_VERSION(2) DB_USER_ID(VORM) DB_USER_PASSWD(****) DB_SYS_ID(SYS) "
               "DB_SYS_PASSWD(****)");
    // The masks in one line do not rule out another line printing a password, so the whole log is
    // searched for the stored forms.
    EXPECT_HASNT(log, "VORMPW");
    EXPECT_HASNT(log, "MANAGER");
}

// The replication name is optional: leaving it out logs a line but setup still succeeds, with one
// entry on the first host and a replication port of 0.
TEST_F(XdiConnSettings, WithoutReplicationNameOneEntryPointsAtTheFirstHost) {
    auto p = params();
    p["DB_REP_NAME"] = "";
    setParams(p);
    LogCapture cap;
    ASSERT_TRUE(gXdiConn.mSetup());
    EXPECT_HAS(cap.stop(), "mReadConf> OPTIONAL SYS_PARAM NOT EXIST(5): DB_REP_NAME repname");
    EXPECT_EQ(gXdiConn.mRepCnt, 1);
    EXPECT_STREQ(gXdiConn.mConnScfg.mRepName, "");
    EXPECT_STREQ(gXdiConn.mConnScfg.mRepHost[0], kH1);
    EXPECT_EQ(gXdiConn.mConnScfg.mRepPort, 0);
    EXPECT_STREQ(gXdiConn.mRepConn[0].mConnName, "REP_C0");
    // With one replication host both changes succeed at once, sending nothing.
    EXPECT_EQ(xdiAddReplication("T", 0), xdiRtn_SUCCESS);
    EXPECT_EQ(xdiDelReplication("T", 0), xdiRtn_SUCCESS);
    EXPECT_TRUE(recs().empty());
}

// mRepCnt must start again at each reading. If the second mSetup counted on from 2, it would reach
// 4 and write behind the two entries.
TEST_F(XdiConnSettings, ASecondReadingDoesNotAppendPastTheTwoEntries) {
    setParams();
    ASSERT_TRUE(gXdiConn.mSetup());
    ASSERT_TRUE(gXdiConn.mSetup());
    EXPECT_EQ(gXdiConn.mRepCnt, 2);
}

class XdiConnMain : public XdiFixture {};

TEST_F(XdiConnMain, ConnectSendsTheConfiguredHostTextAndUpperCasedUser) {
    setParams();
    LogCapture cap;
    ASSERT_EQ(xdiAltibaseConnect(uTrue), xdiRtn_SUCCESS); // index 0: the first try goes to HOST2
    std::string log = cap.stop();
    auto all = recs();
    // A successful connect is two statements, CONNECT and then AUTOCOMMIT, in this order.
    ASSERT_EQ(all.size(), 2u);
    const EsqlStmtRecord& c = all[0];
    EXPECT_EQ(c.kind, ulpStmt_CONNECT);
    EXPECT_EQ(c.conn, "DB_C0");
    ASSERT_EQ(c.hostVars.size(), 3u);
    EXPECT_EQ(c.hostVars[0].value, "VORM");
    // The connection string carries the host text from the settings and DB_PORT; it travels as the
    // third host variable, after the user in the first.
    EXPECT_EQ(c.hostVars[2].value,
              "DSN=127.0.0.2;CONNTYPE=1;PORT_NO=20300;TIMEOUT=1;CONNECTION_TIMEOUT=2");
    EXPECT_EQ(c.cursorSensitivity, 0);
    EXPECT_TRUE(c.statusAreasGiven);
    EXPECT_EQ(all[1].kind, ulpStmt_AUTOCOMMIT);
    EXPECT_EQ(all[1].sqlinfo, 1);
    EXPECT_EQ(all[1].cursorSensitivity, 1);
    EXPECT_EQ(gXdiConn.mDbConn.mConnStatus, 1);
    EXPECT_EQ(gXdiConn.mConnScfg.mDbHostIdx, 1);
    EXPECT_HAS(log, "xdiAltibaseConnect> called by (DB_C0, 127.0.0.2, 20300, VORM, ****)");
    EXPECT_HASNT(log, "VORMPW");
    // A pause belongs between two attempts, so a first try that succeeds has none.
    EXPECT_EQ(pauseCount(), 0);
}

TEST_F(XdiConnMain, StartUpAlternatesHostsOneSecondApartUntilOneAccepts) {
    setParams();
    esqlCtlSetHostDown(kH1, kPort, true);
    esqlCtlSetHostDown(kH2, kPort, true);
    // The hook runs inside the pause and gets its number, counted from 1. Both hosts come up
    // during the fifth pause, after five failed attempts, so the sixth attempt is accepted.
    pauseHook() = [](int n) {
        if (n == 5) {
            esqlCtlSetHostDown(kH1, kPort, false);
            esqlCtlSetHostDown(kH2, kPort, false);
        }
    };
    ASSERT_EQ(xdiAltibaseConnect(uTrue), xdiRtn_SUCCESS);
    std::vector<std::string> dsn;
    for (auto& r : recs(ulpStmt_CONNECT))
        dsn.push_back(r.hostVars[2].value.substr(4, 9));
    // The second host is tried twice before the alternation sets in: six attempts with five pauses
    // between them, ending on index 1.
    EXPECT_EQ(dsn, (std::vector<std::string>{kH2, kH2, kH1, kH2, kH1, kH2}));
    EXPECT_EQ(pauseCount(), 5);
    EXPECT_EQ(gXdiConn.mConnScfg.mDbHostIdx, 1) << "left on the host that accepted";
}

// Unlike the start-up connect, a reconnect with uFalse neither waits nor moves to the other host;
// the caller picks the host with xdiChgDbHost.
TEST_F(XdiConnMain, ReconnectMakesOneAttemptOnTheChosenHostOrNoneWhenOpen) {
    EXPECT_EQ(xdiAltibaseReconnect(uFalse), xdiRtn_INVALID_VALUE) << "settings never read";
    connectMain();
    EXPECT_EQ(xdiAltibaseReconnect(uFalse), xdiRtn_SUCCESS);
    EXPECT_TRUE(recs().empty()) << "already open: nothing sent";

    xdiAltibaseImmediDisconnect();
    EXPECT_EQ(gXdiConn.mDbConn.mConnStatus, 0);
    EXPECT_TRUE(recs().empty()) << "an immediate close sends nothing";
    ASSERT_TRUE(xdiChgDbHost(1));
    // Starts at a value that is no host index, so reading 1 proves that the call wrote it.
    xui16 idx = 9;
    ASSERT_TRUE(xdiGetDbHostIdx(&idx));
    EXPECT_EQ(idx, 1);
    EXPECT_FALSE(xdiChgDbHost(2)) << "there are two hosts";
    // The first host is still up, so an error together with a single CONNECT to the second shows
    // that there is no fallback.
    esqlCtlSetHostDown(kH2, kPort, true);
    EXPECT_EQ(xdiAltibaseReconnect(uFalse), xdiRtn_SQL_ERROR);
    auto c = recs(ulpStmt_CONNECT);
    ASSERT_EQ(c.size(), 1u);
    EXPECT_NE(c[0].hostVars[2].value.find("DSN=127.0.0.2;"), std::string::npos);
    EXPECT_EQ(pauseCount(), 0);
    EXPECT_EQ(gXdiConn.mConnScfg.mDbHostIdx, 1);

    esqlCtlSetHostDown(kH2, kPort, false);
    EXPECT_EQ(xdiAltibaseReconnect(uFalse), xdiRtn_SUCCESS);
    EXPECT_EQ(gXdiConn.mDbConn.mConnStatus, 1);
}

// The argument of mEstablishRepConn selects the user, 0 for VORM and 1 for SYS, and its result is
// the number of replication connections that are open.
TEST_F(XdiConnMain, ReplicationConnectionsReopenOnlyForAnotherUser) {
    connectMain();
    EXPECT_EQ(gXdiConn.mEstablishRepConn(0), 2);
    auto c = recs(ulpStmt_CONNECT);
    ASSERT_EQ(c.size(), 2u);
    EXPECT_EQ(c[0].conn, "REP_C0");
    EXPECT_EQ(c[0].hostVars[0].value, "VORM");
    EXPECT_EQ(c[1].conn, "REP_C1");
    // DB_PORT, not DB_REP_PORT.
    EXPECT_EQ(c[1].hostVars[2].value,
              "DSN=127.0.0.2;CONNTYPE=1;PORT_NO=20300;TIMEOUT=1;CONNECTION_TIMEOUT=2");

    esqlCtlClearRecords();
    EXPECT_EQ(gXdiConn.mEstablishRepConn(1), 2);
    // In the trace 2 is a DISCONNECT and 1 a CONNECT. Each connection is closed and reopened
    // before the next one is touched.
    EXPECT_EQ(trace(),
              (std::vector<std::string>{"2 REP_C0 ", "1 REP_C0 ", "2 REP_C1 ", "1 REP_C1 "}));
    EXPECT_EQ(recs(ulpStmt_CONNECT)[0].hostVars[0].value, "SYS");
    EXPECT_EQ(gXdiConn.mRepConn[1].mConnMode, 1);

    // Asking again for the same user keeps both connections and sends nothing.
    esqlCtlClearRecords();
    EXPECT_EQ(gXdiConn.mEstablishRepConn(1), 2);
    EXPECT_TRUE(recs().empty());

    esqlCtlSetHostDown(kH2, kPort, true);
    // The close is needed first: connections already open for this user would be kept, and the
    // host being down would go unnoticed.
    gXdiConn.mCloseRepConn();
    EXPECT_EQ(gXdiConn.mEstablishRepConn(1), 1);
    // An entry that failed to open has no name to give, so callers must expect null even when the
    // other entry works.
    EXPECT_EQ(gXdiConn.mGetRepConnName(1), nullptr);
    EXPECT_STREQ(gXdiConn.mGetRepConnName(0), "REP_C0");
}

// A null, an empty and an unknown name must all leave the main connection open and send nothing.
TEST_F(XdiConnMain, ClosingByNameClosesOnlyAKnownConnection) {
    connectMain();
    LogCapture cap;
    gXdiConn.mCloseConn(static_cast<const xc8*>(nullptr));
    gXdiConn.mCloseConn("");
    gXdiConn.mCloseConn("NOPE");
    EXPECT_HAS(cap.stop(), "mCloseConn> CLOSE CONNECT ERROR: invalid connName");
    EXPECT_TRUE(recs().empty());
    EXPECT_EQ(gXdiConn.mDbConn.mConnStatus, 1);

    gXdiConn.mCloseConn("DB_C0");
    EXPECT_EQ(gXdiConn.mDbConn.mConnStatus, 0);
    gXdiConn.mCloseDbConn(); // closed already: DISCONNECT all the same
    EXPECT_EQ(trace(), (std::vector<std::string>{"2 DB_C0 ", "2 DB_C0 "}));
    EXPECT_EQ(gXdiConn.mGetDbConnName(), nullptr);
}

} // namespace
