// The status library's log wrappers, descriptor functions and look-ups.
#include "DbmLog.h"
#include "DbmUtil.h"
#include "ScfgTestSeg.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <unistd.h>

using scfgtest::LogCapture;

namespace {

TEST(DbmLog, WritesOnlyWhenLevelAndModuleAreOn) {
    {
        // Each call fails just one of the two conditions: the first has its module on but not its
        // level, the second its level on but not its module.
        LogCapture cap(LOG_MAJ, LOG_APP);
        dbmLogMsg("DbmApp", 1, "fn", LOG_APP, LOG_DEB0, "hidden %d", 1);
        dbmLogMsg("DbmApp", 1, "fn", 0x40000, LOG_MAJ, "hidden %d", 2);
        EXPECT_EQ(cap.stop(), "");
    }
    LogCapture cap(LOG_MAJ, LOG_APP);
    // The argument holds conversions of its own. If the finished text were used as a format again,
    // they would read arguments nobody passed.
    dbmLogMsg("DbmApp", 1, "fn", LOG_APP, LOG_MAJ, "rate %s of %d", "100%d %s", 3);
    std::string log = cap.stop();
    EXPECT_HAS(log, "fn> rate 100%d %s of 3"); // a percent sign in the text stays as it is
}

TEST(DbmLog, SystemErrorTextAndThreadId) {
    LogCapture cap(LOG_CRIT, LOG_APP);
    // Set right before the call, since the wrapper takes its error text from errno and other calls
    // in between could change it.
    errno = ENOENT;
    dbmLogSys("DbmApp", 1, "fs", LOG_APP, LOG_CRIT, "open(%s)", "x");
    g_DbmThrIdPrn = uTrue;
    dbmLogMsg("DbmApp", 1, "ft", LOG_APP, LOG_CRIT, "one");
    errno = EACCES;
    dbmLogSys("DbmApp", 1, "fu", LOG_APP, LOG_CRIT, "two");
    // The flag is global to the process; left on, it would add the thread suffix to the lines of
    // later tests.
    g_DbmThrIdPrn = uFalse;
    std::string log = cap.stop();
    EXPECT_HAS(log, std::string("fs> open(x): ") + strerror(ENOENT));
    EXPECT_HAS(log, "ft> one [thr#");
    EXPECT_HAS(log, std::string("fu> two: ") + strerror(EACCES) + " [thr#");
}

TEST(DbmLog, ALongMessageIsCutToTheBuffer) {
    LogCapture cap(LOG_CRIT, LOG_APP);
    // The text must be at least DBM_LOG_BUF_SIZE long, or the check for a missing run of that
    // length would pass without any cut.
    std::string big(20000, 'z');
    dbmLogMsg("DbmApp", 1, "fl", LOG_APP, LOG_CRIT, "%s", big.c_str());
    std::string log = cap.stop();
    EXPECT_HAS(log, "fl> zzz");
    EXPECT_HASNT(log, std::string(DBM_LOG_BUF_SIZE, 'z'));
}

TEST(DbmIo, ReadStopsAtEndOfFileAndWriteSendsAll) {
    int fd[2];
    ASSERT_EQ(pipe(fd), 0);
    const char ten[] = "0123456789";
    ASSERT_EQ(dbmWriten(fd[1], ten, 10), 10);
    // With the write end closed, the reader gets end of file after 10 bytes; left open, the
    // request for 32 would block waiting for the rest.
    close(fd[1]);
    char buf[32];
    EXPECT_EQ(dbmReadn(fd[0], buf, 32), 10);
    EXPECT_EQ(std::string(buf, 10), ten);
    close(fd[0]);

    // Descriptor -1 makes a real write fail, so a result of 0 shows that none was tried.
    EXPECT_EQ(dbmWriten(-1, ten, 0), 0) << "no write call for 0 bytes";
    LogCapture cap(LOG_CRIT, LOG_APP);
    EXPECT_EQ(dbmWriten(-1, ten, 10), -1);
    EXPECT_EQ(dbmReadn(-1, buf, 10), -1);
    std::string log = cap.stop();
    EXPECT_HAS(log, "dbmWriten> write error on sfd(-1)");
    EXPECT_HAS(log, "dbmReadn> read error(9) on sfd(-1)");
}

class DbmUtilTest : public scfgtest::ScfgSeg {};

TEST_F(DbmUtilTest, ConnInfoFallsBackToTheDefaultPort) {
    BkIPvMode mode = bkIPvModeAll;
    xc8 host[DBM_HOST_LEN];
    xui16 port = 0;
    xui32 conns = 0;
    LogCapture cap(LOG_MIN | LOG_DEB0, LOG_APP);
    // The segment is not open yet, so the call has to open it and close it again by itself.
    ASSERT_TRUE(dbmUtilGetConnInfo(&mode, host, &port, &conns));
    std::string log = cap.stop();
    EXPECT_EQ(port, DBM_DEFAULT_PORT);
    EXPECT_EQ(conns, 32u);
    EXPECT_TRUE(std::string(host) == "localhost6" || std::string(host) == "localhost") << host;
    EXPECT_HAS(log, "mGetSysParam DBM_PORT_NAME(DMB_PORT) failed, so use DBM_DEFAULT_PORT(11245)");
    EXPECT_FALSE(scfgIsOpen()) << "opened here, closed here";

    addParam("DMB_PORT", "12345");
    open();
    // The connection count is optional: a null pointer is accepted.
    ASSERT_TRUE(dbmUtilGetConnInfo(&mode, host, &port, nullptr));
    EXPECT_EQ(port, 12345);
    EXPECT_TRUE(scfgIsOpen()) << "left open for whoever opened it";
}

TEST_F(DbmUtilTest, BlockInfoStopsAtTheFirstFailedLookUp) {
    open();
    DbmBlkInfo info;
    memset(&info, 0, sizeof info);
    // A marker value: still 77 after the call, it shows that the failed look-up left the port
    // alone, while the block name was already filled in.
    info.mPort = 77;
    LogCapture cap(LOG_MAJ, LOG_APP);
    EXPECT_FALSE(dbmGetBlkInfo("NOPE", 0, &info));
    EXPECT_HAS(cap.stop(), "dbmGetBlkInfo> scfgGetBlkID failed: blkName(NOPE)");
    EXPECT_STREQ(info.mBlkName, "NOPE");
    EXPECT_EQ(info.mPort, 77);
}

} // namespace
