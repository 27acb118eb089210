// The built program run against the local platform's segments: the sample
// configuration with this machine's host name, the HA segment from its
// stand-in. Each test gets a directory of its own, where the program's log
// file lands; the segments and the directory are removed after it.
#ifndef VORM_TEST_VORMRUNKIT_H
#define VORM_TEST_VORMRUNKIT_H

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <ftw.h>
#include <regex>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace vormrun {

const std::string kBin = VORM_TEST_BINARY_DIR;
const std::string kVorm = kBin + "/src/VORM/vorm";
const std::string kCfgTool = kBin + "/platform/cfgseg/vorm-cfgseg";
const std::string kHaTool = kBin + "/platform/ha/vorm-hashm";
const std::string kSample =
    std::string(VORM_TEST_SOURCE_DIR) + "/platform/cfgseg/cfgseg-sample.txt";

inline std::string readAll(const std::string& path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// The program's own lines (its entry point and its callbacks), to show
// what start-up did.
inline std::string mainLines(const std::string& log) {
    std::istringstream in(log);
    std::string out;
    for (std::string l; std::getline(in, l);)
        if (l.find("VormMain.cpp") != std::string::npos ||
            l.find("VormHandlers.cpp") != std::string::npos)
            out += l + "\n";
    return out;
}

// Every entry of `lines` in `log`, in this order.
inline void expectInOrder(const std::string& log, const std::vector<std::string>& lines) {
    size_t at = 0;
    for (const std::string& l : lines) {
        size_t p = log.find(l, at);
        EXPECT_NE(p, std::string::npos) << l << "\n" << mainLines(log);
        if (p != std::string::npos)
            at = p + l.size();
    }
}

// (regex, replacement) pairs applied to the sample.
using Edits = std::vector<std::pair<std::string, std::string>>;

class VormRun : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const std::string& t : {kVorm, kCfgTool, kHaTool}) {
            struct stat st;
            ASSERT_EQ(stat(t.c_str(), &st), 0) << "not built: " << t;
        }
        char tmpl[] = "/tmp/vormrXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        mDir = tmpl;
    }
    void TearDown() override {
        unload();
        nftw(
            mDir.c_str(),
            [](const char* p, const struct stat*, int, struct FTW*) { return remove(p); }, 16,
            FTW_DEPTH | FTW_PHYS);
    }

    static int tool(const std::string& cmd) {
        int st = system((cmd + " >/dev/null 2>&1").c_str());
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    static void unload() {
        tool(kHaTool + " remove");
        tool(kCfgTool + " remove");
    }

    // The sample for this machine with `edits` applied; each edit must
    // change something unless `mayMiss`.
    static std::string sample(const Edits& edits, bool mayMiss = false) {
        // Its host, "@HOSTNAME", is this machine when vorm-cfgseg loads it.
        std::string cfg = readAll(kSample);
        for (const auto& e : edits) {
            std::string before = cfg;
            cfg = std::regex_replace(cfg, std::regex(e.first), e.second);
            EXPECT_TRUE(mayMiss || cfg != before) << "the sample has no " << e.first;
        }
        return cfg;
    }
    // Loads `cfg` into the configuration segment and, when withHa, creates
    // the HA segment from it.
    void load(const std::string& cfg, bool withHa = true) {
        std::ofstream(mDir + "/cfg.txt") << cfg;
        ASSERT_EQ(tool(kCfgTool + " load " + mDir + "/cfg.txt"), 0);
        if (withHa) {
            ASSERT_EQ(tool(kHaTool + " create"), 0);
        }
    }

    // Starts `vorm -b blk -i inst` in the test's directory, its output
    // thrown away.
    pid_t start(const std::string& blk, const char* inst = "0") {
        pid_t pid = fork();
        if (pid == 0) {
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
            if (chdir(mDir.c_str()) != 0)
                _exit(127);
            unsetenv("PELO_LOG_LEVEL");
            unsetenv("PELO_HOME");
            execl(kVorm.c_str(), kVorm.c_str(), "-b", blk.c_str(), "-i", inst, (char*)nullptr);
            _exit(127);
        }
        return pid;
    }
    static int wait(pid_t pid) {
        int st = 0;
        waitpid(pid, &st, 0);
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    // Runs the program to its end; its exit status.
    int run(const std::string& blk, const char* inst = "0") { return wait(start(blk, inst)); }
    std::string log(const std::string& blk, const char* inst = "0") {
        return readAll(mDir + "/" + blk + "_" + inst + ".log");
    }

    std::string mDir;
};

} // namespace vormrun

#endif
