// The built program's command line and its first fatal start-up line: run
// as a child in a directory of its own, where its log file lands.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <ftw.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Starts the built vorm program once for each command line and checks its exit status, its two
// output streams and the log file it leaves or does not leave. Every test has a temporary
// directory of its own, and only the child changes into it, so the parent looks files up by their
// full path. A log file shows that the command line was accepted and the start began; a refused
// line, a version request or a help request leaves none. The program's path is also its argv[0],
// with which its messages begin.
const std::string kVorm = std::string(VORM_TEST_BINARY_DIR) + "/src/VORM/vorm";

// A status of -1 means that no pipe could be made or that the child did not exit normally; 127
// means that the child could not change directory or start the program.
struct Outcome {
    int status = -1;
    std::string out;
    std::string err; // standard error
};

class VormCmdLine : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X's, so this has to be a writable array.
        char tmpl[] = "/tmp/vormXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        mDir = tmpl;
    }
    void TearDown() override {
        // FTW_DEPTH visits a directory after its contents, so remove() finds it empty; FTW_PHYS
        // keeps the walk from following symbolic links.
        nftw(
            mDir.c_str(),
            [](const char* p, const struct stat*, int, struct FTW*) { return remove(p); }, 16,
            FTW_DEPTH | FTW_PHYS);
    }

    // The arguments are taken by value because argv needs writable strings that live until execv.
    Outcome run(std::vector<std::string> args) {
        Outcome r;
        int pfd[2], efd[2];
        if (pipe(pfd) != 0)
            return r;
        if (pipe(efd) != 0) {
            close(pfd[0]);
            close(pfd[1]);
            return r;
        }
        pid_t pid = fork();
        if (pid == 0) {
            dup2(pfd[1], 1);
            dup2(efd[1], 2);
            close(pfd[0]);
            close(pfd[1]);
            close(efd[0]);
            close(efd[1]);
            if (chdir(mDir.c_str()) != 0)
                _exit(127);
            // Settings from the environment the tests run in must not reach the program.
            unsetenv("PELO_LOG_LEVEL");
            unsetenv("PELO_HOME");
            std::vector<char*> argv;
            argv.push_back(const_cast<char*>(kVorm.c_str()));
            for (std::string& a : args)
                argv.push_back(&a[0]);
            argv.push_back(nullptr);
            execv(kVorm.c_str(), argv.data());
            _exit(127);
        }
        // While the parent held a write end open, the reads below would never see the end of the
        // output.
        close(pfd[1]);
        close(efd[1]);
        char buf[4096];
        ssize_t n;
        while ((n = read(pfd[0], buf, sizeof(buf))) > 0)
            r.out.append(buf, (size_t)n);
        close(pfd[0]);
        while ((n = read(efd[0], buf, sizeof(buf))) > 0)
            r.err.append(buf, (size_t)n);
        close(efd[0]);
        int st = 0;
        // Waited for only after the output is drained: a child blocked on a full pipe would never
        // exit.
        waitpid(pid, &st, 0);
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        return r;
    }
    bool exists(const std::string& name) {
        struct stat st;
        return stat((mDir + "/" + name).c_str(), &st) == 0;
    }
    // A missing file reads as an empty string, so callers check exists() first.
    std::string log(const std::string& name) {
        std::ifstream f(mDir + "/" + name);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }

    std::string mDir;
};

TEST_F(VormCmdLine, VersionRequestAnywhereGivesThreeLines) {
    // Letter case and position do not matter, and an unknown option in front, as in "-x -V", does
    // not get in the way.
    const std::vector<std::vector<std::string>> cases = {
        {"-v"}, {"-VER"}, {"-b", "ISLD", "-Ver"}, {"-x", "-V"}, {"-b", "ISLD", "-i", "1", "-vEr"}};
    for (const auto& c : cases) {
        Outcome r = run(c);
        SCOPED_TRACE(c.back());
        EXPECT_EQ(r.status, 0);
        EXPECT_THAT(r.out, ::testing::MatchesRegex("BUNOV_IMS_V1\\.3\\.0\n[^\n]+\n\n"));
        EXPECT_FALSE(exists("ISLD_0.log"));
    }
}

TEST_F(VormCmdLine, NoBlockNameGivesUsageWithoutLog) {
    // A name of 64 characters is refused like an empty or absent one; 63 is the longest taken, as
    // the next test shows.
    const std::vector<std::vector<std::string>> cases = {
        {}, {"-i", "0"}, {"-b", std::string(64, 'I')}, {"-b", ""}};
    for (const auto& c : cases) {
        Outcome r = run(c);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, kVorm + " : use option '-b BlkName'\n");
        EXPECT_EQ(r.err, "");
    }
    DIR* d = opendir(mDir.c_str());
    ASSERT_NE(d, nullptr);
    int entries = 0;
    while (readdir(d) != nullptr)
        entries++;
    closedir(d);
    // The two entries are "." and "..". All the runs above share the directory, so a log from any
    // of them would raise the count.
    EXPECT_EQ(entries, 2) << "no log file";
}

// Without the platform's configuration segment start-up ends at its attach,
// after the memory lock; the instance names the log file.
TEST_F(VormCmdLine, InstanceAndStartupUpToTheConfigurationSegment) {
    // Without -i the instance is 0, the order of the two options is free, and 255 is the highest
    // instance.
    const struct {
        std::vector<std::string> args;
        const char* logName;
    } cases[] = {
        {{"-b", "ISLD"}, "ISLD_0.log"},
        {{"-b", "ISLD", "-i", "2"}, "ISLD_2.log"},
        {{"-i", "1", "-b", "ISLD"}, "ISLD_1.log"},
        {{"-b", "ISLD", "-i", "255"}, "ISLD_255.log"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.logName);
        Outcome r = run(c.args);
        EXPECT_EQ(r.status, 1);
        ASSERT_TRUE(exists(c.logName));
        std::string l = log(c.logName);
        size_t lock = l.find("CRI OK! mlockall(MCL_CURRENT | MCL_FUTURE)");
        size_t fail = l.find("CRI FAIL! scfgOpen()");
        EXPECT_NE(lock, std::string::npos);
        EXPECT_NE(fail, std::string::npos);
        // find() gives the position in the log, so the smaller value is the line written first.
        EXPECT_LT(lock, fail);
        EXPECT_THAT(l, Not(HasSubstr("getBlkInfo")));
        unlink((mDir + "/" + c.logName).c_str());
    }
    // A name of 63 characters is a name.
    std::string longName = "S" + std::string(62, 'x');
    Outcome r = run({"-b", longName});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(exists(longName + "_0.log"));
}

// A bad command line stops the start before the log is opened: one line
// that names what is wrong and one that points to the help, on standard
// output (the C library's own complaint stays off standard error), status
// 1, whatever else the line holds.
TEST_F(VormCmdLine, BadOptionsAreRefusedWithoutStarting) {
    // Only the offending letter is named, so "-qx" gives '-q', and a long option is cut at its
    // '='. An option that needs a value takes the next word even if it starts with a dash: in "-i
    // -b ISLD" the value is '-b'. "-vers" is no version request and falls through to the option
    // letters. A lone "-i" reports its own error, not the missing block name.
    const struct {
        std::vector<std::string> args;
        std::string line;
    } cases[] = {
        {{"-q", "-b", "ISLD"}, "unknown option '-q'"},
        {{"-b", "ISLD", "-qx"}, "unknown option '-q'"},
        {{"-b", "ISLD", "--instance=1"}, "unknown option '--instance'"},
        {{"-b", "ISLD", "-i"}, "option '-i' requires an argument"},
        {{"-i"}, "option '-i' requires an argument"},
        {{"-b"}, "option '-b' requires an argument"},
        {{"-b", "ISLD", "-i", "abc"},
         "option '-i' takes an instance number from 0 to 255, not 'abc'"},
        {{"-b", "ISLD", "-i", ""}, "option '-i' takes an instance number from 0 to 255, not ''"},
        {{"-b", "ISLD", "-i", "1x"},
         "option '-i' takes an instance number from 0 to 255, not '1x'"},
        {{"-b", "ISLD", "-i", "-1"},
         "option '-i' takes an instance number from 0 to 255, not '-1'"},
        {{"-i", "256", "-b", "ISLD"},
         "option '-i' takes an instance number from 0 to 255, not '256'"},
        {{"-i", "-b", "ISLD"}, "option '-i' takes an instance number from 0 to 255, not '-b'"},
        {{"-vers"}, "unknown option '-v'"},
        {{"-b", "ISLD", "extra"}, "unexpected argument 'extra'"},
    };
    for (const auto& c : cases) {
        // Names the failing case by its arguments in the test output.
        std::string shown;
        for (const std::string& a : c.args)
            shown += a + " ";
        SCOPED_TRACE(shown);
        Outcome r = run(c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, kVorm + " : " + c.line + "\n" + kVorm + " : see '" + kVorm + " --help'\n");
        EXPECT_EQ(r.err, "");
        EXPECT_FALSE(exists("ISLD_0.log"));
        // Both names are checked because a lenient number parser would read 'abc' as 0 and '1x' as
        // 1, and the start would open one of these logs.
        EXPECT_FALSE(exists("ISLD_1.log"));
    }
}

// The help says how to start the program and starts nothing.
TEST_F(VormCmdLine, HelpPrintsTheOptionsAndExits) {
    // The block name given along with it would be enough for a start, so the missing log shows
    // that help wins.
    for (const char* ask : {"--help", "-h"}) {
        SCOPED_TRACE(ask);
        Outcome r = run({"-b", "ISLD", ask});
        EXPECT_EQ(r.status, 0);
        EXPECT_THAT(r.out, ::testing::StartsWith("usage: " + kVorm + " -b BlkName [-i InstId]\n"));
        EXPECT_THAT(r.out, HasSubstr("-v, -ver"));
        EXPECT_EQ(r.err, "");
        EXPECT_FALSE(exists("ISLD_0.log"));
    }
}

} // namespace
