// Stack-trace dumps, run against stand-in debuggers (small shell scripts) so
// that no real gdb or dbx is needed.
#include "BkStack.h"
#include "ULogFixture.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// The stand-in gdb answers "-help", prints its arguments, copies the command
// file given with -x to $FAKE_COPY and exits with $FAKE_RC.
const char* kFakeGdb =
    "#!/bin/sh\n"
    "[ \"$1\" = \"-help\" ] && exit 0\n"
    "echo \"ARGS $*\"\n"
    "echo \"to stderr\" >&2\n"
    "while [ $# -gt 0 ]; do\n"
    "  if [ \"$1\" = \"-x\" ]; then cp \"$2\" \"$FAKE_COPY\"; ls -l \"$2\" | cut -c1-10; fi\n"
    "  shift\n"
    "done\n"
    "exit ${FAKE_RC:-0}\n";

// The stand-in dbx answers "-c quit", copies its standard input to
// $FAKE_COPY and exits with $FAKE_RC.
const char* kFakeDbx = "#!/bin/sh\n"
                       "[ \"$1\" = \"-c\" ] && exit 0\n"
                       "echo \"DBX $*\"\n"
                       "cat > \"$FAKE_COPY\"\n"
                       "exit ${FAKE_RC:-0}\n";

// Expected gdb command file: three frames are skipped, then arguments and locals are printed for
// twelve frames, one before the loop and eleven in it. The closing 0x04 byte is part of the
// expected text.
std::string gdbStackText() {
    std::string t = "where\ninfo threads\nup\nup\nup\ninfo args\ninfo locals\n";
    for (int i = 0; i < 11; i++)
        t += "up\ninfo args\ninfo locals\n";
    return t + "detach\nquit\n\x04";
}

// Each test gets a trace object for /opt/app/prog and two scripts in place of the debuggers. The
// scripts report back through the log, which receives their output, and through the file named by
// FAKE_COPY.
class StackDump : public ULogFixture {
  protected:
    void SetUp() override {
        ULogFixture::SetUp();
        g_logLev = LOG_FILE | LOG_CRIT | LOG_MIN | LOG_DEB0;
        mGdb = path("fake-gdb");
        mDbx = path("fake-dbx");
        writeExec(mGdb, kFakeGdb);
        writeExec(mDbx, kFakeDbx);
        bkStackTraceSetDebuggers(mGdb.c_str(), mDbx.c_str());
        // The scripts run as child processes and inherit these variables. With FAKE_RC unset,
        // ${FAKE_RC:-0} makes them exit with 0, so a test sets it only to make a debugger fail.
        setenv("FAKE_COPY", path("copy").c_str(), 1);
        unsetenv("FAKE_RC");
        // Static storage keeps the argument strings valid after SetUp returns, and an array,
        // unlike a literal, can be passed as char*.
        static char a0[] = "/opt/app/prog";
        static char* argv[] = {a0, nullptr};
        // If this fails, gtest skips the test body but still runs TearDown, where deleting the
        // null mSt does nothing.
        ASSERT_EQ(bkStackTraceInit(1, argv, &mSt), bkRtn_SUCCESS);
    }
    void TearDown() override {
        delete mSt;
        // The debugger paths and FAKE_RC live outside the fixture object, so they are reset here
        // to keep them from leaking into the next test. FAKE_COPY may stay, since SetUp overwrites
        // it.
        bkStackTraceSetDebuggers(nullptr, nullptr);
        unsetenv("FAKE_RC");
        ULogFixture::TearDown();
    }
    static void writeExec(const std::string& p, const char* text) {
        writeFile(p, text);
        // The scripts are started by path through their #! line, so the owner needs the execute
        // bit.
        chmod(p.c_str(), 0700);
    }
    // The dump files of this process left in /tmp.
    static std::vector<std::string> leftovers() {
        std::vector<std::string> found;
        DIR* d = opendir("/tmp");
        if (d == nullptr)
            return found;
        while (dirent* e = readdir(d)) {
            // The name is copied because a later readdir may overwrite the entry.
            std::string n = e->d_name;
            // rfind with position 0 can match only at the start of the name, so this is a prefix
            // test.
            if (n.rfind("bkgdbcmd.", 0) == 0 || n.rfind("bkgdblog.", 0) == 0 ||
                n.rfind("bkdbxlog.", 0) == 0)
                found.push_back(n);
        }
        closedir(d);
        return found;
    }
    // Reads the file anew on each call, so a string saved earlier does not hold lines logged
    // later.
    std::string log() { return readFile(g_destFile); }

    BkStackTrace* mSt = nullptr;
    std::string mGdb, mDbx;
};

TEST_F(StackDump, ExecutablePathFromTheCommandLine) {
    EXPECT_STREQ(mSt->mExecutableFileName, "/opt/app/prog");
    EXPECT_NE(log().find("BkStackTrace::create: initialize OK! exec[/opt/app/prog]"),
              std::string::npos);

    // The working directory belongs to the whole process, so it is saved here and restored once
    // the relative path has been checked.
    char cwd[256];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(mDir.c_str()), 0);
    char rel[] = "prog";
    char* relArgv[] = {rel, nullptr};
    BkStackTrace relSt(1, relArgv);
    // The test creates no file called prog: the relative name is joined to the working directory
    // whether or not it exists.
    EXPECT_EQ(std::string(relSt.mExecutableFileName), mDir + "/prog");
    ASSERT_EQ(chdir(cwd), 0);

    char empty[] = "";
    char* emptyArgv[] = {empty, nullptr};
    // A marker that is never dereferenced. It must survive the failed calls below, which shows
    // that a failing init leaves the caller's pointer untouched.
    BkStackTrace* st = reinterpret_cast<BkStackTrace*>(0x1);
    EXPECT_EQ(bkStackTraceInit(1, emptyArgv, &st), bkRtn_BADVAL);
    EXPECT_EQ(st, reinterpret_cast<BkStackTrace*>(0x1));
    EXPECT_EQ(bkStackTraceInit(0, nullptr, &st), bkRtn_BADVAL);
    EXPECT_NE(log().find("bkStackTrace: argc & argv should be given at first time"),
              std::string::npos);
    // A path that does not fit the record is not cut into another name.
    std::string longPath = "/" + std::string(300, 'a');
    char* longArgv[] = {&longPath[0], nullptr};
    EXPECT_EQ(bkStackTraceInit(1, longArgv, &st), bkRtn_BADVAL);
    // Both arguments are bad here, and the missing output pointer decides the result: BADARG, not
    // the BADVAL that the empty path gives.
    EXPECT_EQ(bkStackTraceInit(1, emptyArgv, nullptr), bkRtn_BADARG);
}

TEST_F(StackDump, GdbDumpRunsTheDebuggerAndCopiesItsOutput) {
    ASSERT_EQ(bkStackTraceDumpLogWtGDB(mSt), bkRtn_SUCCESS);
    // The script copied the command file while it ran. The original is gone by the time the dump
    // returns, as the leftovers check below confirms.
    std::string cmd = readFile(path("copy"));
    EXPECT_EQ(cmd, gdbStackText());
    // 50 bytes up to the first frame's locals, 11 * 25 for the loop and 13 for the ending make
    // 338.
    EXPECT_EQ(cmd.size(), 338u);
    std::string l = log();
    std::string args = "ARGS -batch -x /tmp/bkgdbcmd." + std::to_string(getpid());
    EXPECT_NE(l.find(args), std::string::npos);
    EXPECT_NE(l.find("-q /opt/app/prog " + std::to_string(getpid())), std::string::npos);
    // The script writes this line to descriptor 2, so the dump must capture standard error along
    // with standard output.
    EXPECT_NE(l.find("to stderr"), std::string::npos);
    // The command file was private to its owner, never world-writable.
    EXPECT_NE(l.find("-rw-------"), std::string::npos);
    EXPECT_NE(l.find("dumpLogFromLogFile: end dump logfile=/tmp/bkgdblog."), std::string::npos);
    EXPECT_TRUE(leftovers().empty());

    // The script still does all its work and only its exit status changes. The dump must report
    // that and remove its temporary files on this path too.
    setenv("FAKE_RC", "3", 1);
    EXPECT_EQ(bkStackTraceDumpLogWtGDB(mSt), bkRtn_ESYSTEM);
    EXPECT_NE(log().find("executeGDB: gdb: fail."), std::string::npos);
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(StackDump, DbxDumpFeedsTheScriptOnStandardInput) {
    ASSERT_EQ(bkStackTraceDumpLogWtDBX(mSt), bkRtn_BADSTATE); // 4 is its success
    // The same twelve frames as in the gdb script, but with dbx commands, and the text ends at
    // exit without a 0x04 byte.
    std::string script = "whereami\nwhere\nup\nup\nup\nframe\ndump\n";
    for (int i = 0; i < 11; i++)
        script += "up\nframe\ndump\n";
    script += "detach\nexit\n";
    EXPECT_EQ(readFile(path("copy")), script);
    EXPECT_NE(log().find("DBX -q /opt/app/prog " + std::to_string(getpid())), std::string::npos);
    EXPECT_TRUE(leftovers().empty());
    // A non-zero exit status is told apart from the BADSTATE that a good dbx run returns.
    setenv("FAKE_RC", "1", 1);
    EXPECT_EQ(bkStackTraceDumpLogWtDBX(mSt), bkRtn_ESYSTEM);
}

TEST_F(StackDump, DumpAllRunsBothAndReportsTheGdbSuccess) {
    // Both scripts succeed, so gdb's SUCCESS must win over dbx's BADSTATE.
    EXPECT_EQ(bkStackTraceDumpLogAll(mSt), bkRtn_SUCCESS);
    std::string l = log();
    EXPECT_NE(l.find("START STACK TRACE WITH DBX"), std::string::npos);
    EXPECT_NE(l.find("DBX -q"), std::string::npos);
    // Without gdb the dbx result stands.
    bkStackTraceSetDebuggers("/nonexistent/gdb", mDbx.c_str());
    EXPECT_EQ(bkStackTraceDumpLogAll(mSt), bkRtn_BADSTATE);
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(StackDump, WithoutDebuggersNothingRunsAndNoFileIsMade) {
    bkStackTraceSetDebuggers("/nonexistent/gdb", "/nonexistent/dbx");
    EXPECT_EQ(bkStackTraceDumpLogWtGDB(mSt), bkRtn_NOAPP);
    EXPECT_EQ(bkStackTraceDumpLogWtDBX(mSt), bkRtn_NOAPP);
    // With no gdb the core dump reports ESYSTEM, while the trace dumps report NOAPP.
    EXPECT_EQ(bkStackTraceDumpCoreFile(mSt, path("core").c_str()), bkRtn_ESYSTEM);
    EXPECT_EQ(bkStackTraceDumpLogAll(mSt), bkRtn_NOAPP);
    EXPECT_TRUE(leftovers().empty());
    std::string l = log();
    EXPECT_NE(l.find("dumpLogWtGDB: gdb not found"), std::string::npos);
    EXPECT_NE(l.find("dumpLogWtDBX: dbx not found"), std::string::npos);
}

TEST_F(StackDump, CoreFileCommandAndRemovalOfAnOldCore) {
    std::string core = path("core%s%d.1");
    writeFile(core, "old");
    ASSERT_EQ(bkStackTraceDumpCoreFile(mSt, core.c_str()), bkRtn_SUCCESS);
    // The percent signs reach gdb unchanged; the old core is gone.
    EXPECT_EQ(readFile(path("copy")), "generate-core-file " + core + "\ndetach\nquit\n\x04");
    EXPECT_FALSE(exists(core));
    EXPECT_TRUE(leftovers().empty());

    EXPECT_EQ(bkStackTraceDumpCoreFile(mSt, ""), bkRtn_BADARG);
    EXPECT_EQ(bkStackTraceDumpCoreFile(mSt, nullptr), bkRtn_BADARG);
    EXPECT_EQ(bkStackTraceDumpCoreFile(nullptr, "x"), bkRtn_BADARG);
    // A line break would smuggle further commands into gdb's command file.
    EXPECT_EQ(bkStackTraceDumpCoreFile(mSt, "core\nshell touch /tmp/pwned"), bkRtn_BADARG);
    // An overlong name is refused, not shortened, as with the executable path.
    EXPECT_EQ(bkStackTraceDumpCoreFile(mSt, std::string(300, 'c').c_str()), bkRtn_BADARG);
    EXPECT_FALSE(exists("/tmp/pwned"));
    EXPECT_NE(log().find("dumpCoreFile: invalid core file name"), std::string::npos);
}

TEST_F(StackDump, NullObjectsAndEmptyPath) {
    EXPECT_EQ(bkStackTraceDumpLogWtGDB(nullptr), bkRtn_BADARG);
    EXPECT_EQ(bkStackTraceDumpLogWtDBX(nullptr), bkRtn_BADARG);
    EXPECT_EQ(bkStackTraceDumpLogAll(nullptr), bkRtn_BADARG);
    // bkStackTraceInit refuses an empty command line, so the constructor is called directly to get
    // an object without an executable path. Its dumps return BADVAL, whereas a null object gives
    // BADARG.
    BkStackTrace none(0, nullptr);
    EXPECT_EQ(none.dumpLogWtGDB(), bkRtn_BADVAL);
    EXPECT_EQ(none.dumpLogWtDBX(), bkRtn_BADVAL);
    std::string l = log();
    EXPECT_NE(l.find("bkStackTraceDumpLogWtGDB : invalid input"), std::string::npos);
    EXPECT_NE(l.find("dumpLogWtGDB: no exefile"), std::string::npos);
    EXPECT_NE(l.find("dumpLogWtDBX: no exefile"), std::string::npos);
}

} // namespace
