// The built program's fatal start-up failures against the local platform:
// the sample configuration (this machine's host name, a ZurOra port apart
// from the instance ports) with one piece of the topology taken away or
// changed per case, the HA segment from its stand-in. Each run is a child
// in a directory of its own, where its log file lands.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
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

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

const std::string kBin = VORM_TEST_BINARY_DIR;
const std::string kVorm = kBin + "/src/VORM/vorm";
const std::string kCfgTool = kBin + "/platform/cfgseg/vorm-cfgseg";
const std::string kHaTool = kBin + "/platform/ha/vorm-hashm";
const std::string kSample =
    std::string(VORM_TEST_SOURCE_DIR) + "/platform/cfgseg/cfgseg-sample.txt";

std::string readAll(const std::string& path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// The lines of the entry point, to show what start-up did.
std::string mainLines(const std::string& log) {
    std::istringstream in(log);
    std::string out;
    for (std::string l; std::getline(in, l);)
        if (l.find("VormMain.cpp") != std::string::npos)
            out += l + "\n";
    return out;
}

// Every line of `lines` in `log`, in this order.
void expectInOrder(const std::string& log, const std::vector<std::string>& lines) {
    size_t at = 0;
    for (const std::string& l : lines) {
        size_t p = log.find(l, at);
        EXPECT_NE(p, std::string::npos) << l << "\n" << mainLines(log);
        if (p != std::string::npos)
            at = p + l.size();
    }
}

using Edits = std::vector<std::pair<std::string, std::string>>;

class VormStartupFatal : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const std::string& t : {kVorm, kCfgTool, kHaTool}) {
            struct stat st;
            ASSERT_EQ(stat(t.c_str(), &st), 0) << "not built: " << t;
        }
        char tmpl[] = "/tmp/vormfXXXXXX";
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
    void unload() {
        tool(kHaTool + " remove");
        tool(kCfgTool + " remove");
    }

    // Loads the sample for this machine with `edits` (regex, replacement)
    // applied, and creates the HA segment from it.
    void load(const Edits& edits) {
        char host[256] = {0};
        gethostname(host, sizeof(host) - 1);
        std::string cfg = readAll(kSample);
        cfg = std::regex_replace(cfg, std::regex("vorm-dev"), host);
        for (const auto& e : edits) {
            std::string before = cfg;
            cfg = std::regex_replace(cfg, std::regex(e.first), e.second);
            ASSERT_NE(cfg, before) << "the sample has no " << e.first;
        }
        std::ofstream(mDir + "/cfg.txt") << cfg;
        ASSERT_EQ(tool(kCfgTool + " load " + mDir + "/cfg.txt"), 0);
        ASSERT_EQ(tool(kHaTool + " create"), 0);
    }

    // Runs the program to its end; its exit status.
    int run(const std::string& blk, const char* inst) {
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
        int st = 0;
        waitpid(pid, &st, 0);
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }

    std::string mDir;
};

// Each failure of the chain with its lines, in order, and exit status 1.
TEST_F(VormStartupFatal, EachFailureLogsItsLinesAndExits1) {
    const std::string me = "[blkName=SLD][instId=0]";
    const struct {
        const char* name;
        Edits edits;
        std::string blk;
        std::vector<std::string> lines;
        const char* notAfter; // a line the chain must not reach
    } cases[] = {
        {"IPC without the instance's port",
         {{"sld 0:30019,", "sld "}},
         "SLD",
         {"CRI [blkName=SLD][instId=0][ipcId=67328]", "MAJ FAIL! ipcInit(SLD 0). err(",
          "CRI FAIL! initIpc() [blkNam=SLD][instId=0]"},
         "haGetVClust"},
        {"host without an IPC address",
         {{"linkset 1 LS_IPC 0x4 [^\n]*\n", ""}},
         "SLD",
         {"MAJ FAIL! scfgGetHostIpcAddr() [hostId=1]", "CRI FAIL! getBlkInfo()"},
         "scfgGetBlkInstPort"},
        {"block of no virtual cluster",
         {{"subsys 1 IMS 7,9,10", "subsys 1 IMS 9,10"}},
         "SLD",
         {"MAJ FAIL! haGetVClustByBlkName() [blkName=SLD]", "CRI FAIL! setSldAppInfo() " + me},
         "SLD_Port"},
        {"cluster without an address",
         {{"vcip 1 VIP1 [^\n]*\n", ""}},
         "SLD",
         {"MAJ FAIL! haGetVClustByBlkName() [blkName=SLD]", "CRI FAIL! setSldAppInfo() " + me},
         "SLD_Port"},
        {"block name of a lower-case letter",
         {{" SLD ", " iSLD "}},
         "iSLD",
         {"INF SLD_Port = 30009", "CRI invalid BlkName: iSLD",
          "CRI FAIL! setSldAppInfo() [blkName=iSLD][instId=0]"},
         "maxUid="},
        {"no segment key",
         {{"shmkey ZIDIZ_SHMKEY [^\n]*\n", ""}},
         "SLD",
         {"DB2 [maxUid=1250000][maxWcUid=125000]",
          "CRI FAIL! scfgGetShmKey() [keyName=ZIDIZ_SHMKEY]"},
         "dbmOpen"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        load(c.edits);
        EXPECT_EQ(run(c.blk, "0"), 1);
        std::string l = readAll(mDir + "/" + c.blk + "_0.log");
        expectInOrder(l, c.lines);
        size_t last = l.find(c.lines.back());
        if (last != std::string::npos) {
            EXPECT_THAT(l.substr(last), Not(HasSubstr(c.notAfter)));
        }
        unlink((mDir + "/" + c.blk + "_0.log").c_str());
        unload();
    }
}

// Instance 2 runs the whole chain up to the application object, which ends
// the process without a line of its own.
TEST_F(VormStartupFatal, InstanceTwoEndsSilentlyAtTheApplicationObject) {
    load({{"block 7 SLD 0 2 ([^\n]*) sld 0:30019,1:30020",
           "block 7 SLD 0 3 $1 sld 0:30019,1:30020,2:30013"},
          {"1\\.7\\.0,1\\.7\\.1,", "1.7.0,1.7.1,1.7.2,"},
          {"(blksts 1\\.7\\.1 [^\n]*\n)", "$1blksts 1.7.2 SLD 30013 0 2 2 0 0x41f00 0xffffffff 0 0 "
                                          "\"\" \"\" \"sld -b SLD -i 2\"\n"}});
    EXPECT_EQ(run("SLD", "2"), 1);
    std::string l = readAll(mDir + "/SLD_2.log");
    expectInOrder(l, {"CRI [blkName=SLD][instId=2]", "INF SLD_Port = 30009",
                      "DB2 [maxUid=1250000][maxWcUid=125000]"});
    size_t last = l.find("[maxUid=");
    ASSERT_NE(last, std::string::npos);
    EXPECT_THAT(l.substr(last), Not(HasSubstr("FAIL!")));
    EXPECT_THAT(l.substr(last), Not(HasSubstr("initDbm")));
    EXPECT_THAT(l.substr(last), Not(HasSubstr("SldApp.cpp")));
}

} // namespace
