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

const std::string kVorm = std::string(VORM_TEST_BINARY_DIR) + "/src/VORM/vorm";

struct Outcome {
    int status = -1;
    std::string out;
    std::string err; // standard error
};

class VormCmdLine : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/vormXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        mDir = tmpl;
    }
    void TearDown() override {
        nftw(
            mDir.c_str(),
            [](const char* p, const struct stat*, int, struct FTW*) { return remove(p); }, 16,
            FTW_DEPTH | FTW_PHYS);
    }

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
        waitpid(pid, &st, 0);
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        return r;
    }
    bool exists(const std::string& name) {
        struct stat st;
        return stat((mDir + "/" + name).c_str(), &st) == 0;
    }
    std::string log(const std::string& name) {
        std::ifstream f(mDir + "/" + name);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }

    std::string mDir;
};

TEST_F(VormCmdLine, VersionRequestAnywhereGivesThreeLines) {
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
    const std::vector<std::vector<std::string>> cases = {
        {}, {"-i", "0"}, {"-vers"}, {"-b", std::string(64, 'I')}};
    for (const auto& c : cases) {
        Outcome r = run(c);
        EXPECT_EQ(r.status, 1);
        EXPECT_THAT(r.out, HasSubstr(kVorm + " : use option '-b BlkName'"));
        EXPECT_THAT(r.out, Not(HasSubstr("BUNOV")));
    }
    DIR* d = opendir(mDir.c_str());
    ASSERT_NE(d, nullptr);
    int entries = 0;
    while (readdir(d) != nullptr)
        entries++;
    closedir(d);
    EXPECT_EQ(entries, 2) << "no log file";
}

// Without the platform's configuration segment start-up ends at its attach,
// after the memory lock; the instance names the log file.
TEST_F(VormCmdLine, InstanceAndStartupUpToTheConfigurationSegment) {
    const struct {
        std::vector<std::string> args;
        const char* logName;
    } cases[] = {
        {{"-b", "ISLD"}, "ISLD_0.log"},
        {{"-b", "ISLD", "-i", "2"}, "ISLD_2.log"},
        {{"-i", "257", "-b", "ISLD"}, "ISLD_1.log"},
        {{"-b", "ISLD", "-i", "abc"}, "ISLD_0.log"},
        {{"-q", "-b", "ISLD"}, "ISLD_0.log"},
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
        EXPECT_LT(lock, fail);
        EXPECT_THAT(l, Not(HasSubstr("getBlkInfo")));
        unlink((mDir + "/" + c.logName).c_str());
    }
    // A bad option: only our own line, on standard output; the C library's
    // own complaint stays off standard error.
    for (std::vector<std::string> args : {std::vector<std::string>{"-q", "-b", "ISLD"},
                                          std::vector<std::string>{"-b", "ISLD", "-i"}}) {
        Outcome r = run(args);
        const char letter = args[0] == "-q" ? 'q' : 'i';
        EXPECT_THAT(r.out, HasSubstr(kVorm + " : option '-" + letter + "' requires an argument\n"));
        EXPECT_EQ(r.err, "");
    }
    Outcome r = run({"-i"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, kVorm + " : option '-i' requires an argument\n" + kVorm +
                         " : use option '-b BlkName'");
    EXPECT_EQ(r.err, "");
    // A name of 63 characters is a name.
    std::string longName = "S" + std::string(62, 'x');
    r = run({"-b", longName});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(exists(longName + "_0.log"));
}

} // namespace
