// The choice of the configuration source, with its lines, and the
// process's single source.
#include "HaApi.h"
#include "IpcCfg.h"
#include "ScfgTestSeg.h"
#include "ScfgToolFixture.h"
#include "UShm.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using scfgtest::fixtureForHost;
using scfgtest::hostName;
using scfgtest::kCfgTool;
using scfgtest::kHaTool;
using scfgtest::LogCapture;

namespace {

const std::string kFixture = std::string(VORM_TEST_SOURCE_DIR) + "/tests/Ipc/fixtures/ipccfg.txt";

// Runs a shell command with its output hidden and gives its exit status. A command that could not
// be started or was ended by a signal gives -1, so callers can take any value but 0 as failure.
int run(const std::string& cmd) {
    int st = system((cmd + " >/dev/null 2>&1").c_str());
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// The order matters: the fixture is first written out for this machine's name, then loaded into
// the configuration segment, then the HA segment is created. The chain stops at the first step
// that fails.
bool loadSegments() {
    return fixtureForHost(kFixture, hostName(), "/tmp/ipccfg-factory.txt") &&
           run(kCfgTool + " load /tmp/ipccfg-factory.txt") == 0 && run(kHaTool + " create") == 0;
}

// The clients are closed before their segments are deleted. A negative id means that no segment
// exists under the key, so calling this without any segment is fine, as after
// ProcessSourceIsBuiltOnce.
void removeSegments() {
    haClose();
    if (scfgIsOpen())
        scfgClose();
    for (int key : {CFGSHM_KEY, 0x7201}) {
        xi32 id = uShmIsExist(key);
        if (id >= 0)
            uShmDelete(id);
    }
}

struct Made {
    std::unique_ptr<IpcConfigBase> src;
    std::string app, ipc;
};

// One factory run; its lines split by module bit.
Made make() {
    Made m;
    LogCapture a(LOG_CRIT | LOG_MIN, LOG_APP);
    IpcConfigBase* s = IpcConfigFactory::makeIpcConfigBase();
    m.app = a.stop();
    m.src.reset(s);
    return m;
}

class Factory : public ::testing::Test {
  protected:
    void SetUp() override {
        g_logLev = 0;
        g_procMask = 0xFFFFFFFF;
        unsetenv("X_CLUST_L");
    }
    // Both the variable and the segments outlive a single test, and either would change the
    // factory's choice in the next one.
    void TearDown() override {
        unsetenv("X_CLUST_L");
        removeSegments();
        g_logLev = 0;
        g_procMask = 0xFFFFFFFF;
    }
};

} // namespace

TEST_F(Factory, ChoiceAndLines) {
    struct stat st;
    // The segments are made by two separate programs; without them the segment half cannot run, so
    // the whole test is skipped.
    if (stat(kCfgTool.c_str(), &st) != 0 || stat(kHaTool.c_str(), &st) != 0)
        GTEST_SKIP() << "build vorm-cfgseg and vorm-hashm first";

    // X_CLUST_L present, even empty: the environment source, tables empty.
    setenv("X_CLUST_L", "", 1);
    Made m = make();
    // The factory returns the base type, so the cast is what tells which source was chosen.
    auto* env = dynamic_cast<IpcConfigFromEnv*>(m.src.get());
    ASSERT_NE(env, nullptr);
    EXPECT_EQ(env->mVClustNum, 0u);
    EXPECT_HAS(m.app, "IpcConfigFactory::makeIpcConfigBase from env");
    EXPECT_HASNT(m.app, "from Scfg");
    unsetenv("X_CLUST_L");

    // No variable and no configuration segment: the dummy.
    {
        LogCapture cap(LOG_CRIT | LOG_MIN, LOG_APP | LOG_LIBIPCA);
        // With nothing to open the factory still hands out an object, not null. It is marked
        // invalid and the calls made on it below answer false.
        m.src.reset(IpcConfigFactory::makeIpcConfigBase());
        std::string out = cap.stop();
        ASSERT_NE(dynamic_cast<IpcConfigFromDummy*>(m.src.get()), nullptr);
        EXPECT_HAS(out, "IpcConfigFactory : makeIpcConfigBase from Scfg");
        EXPECT_HAS(out, "IpcCOnfigFromScfg::Open ScfgOpen Fail");
        EXPECT_HAS(out, "IpcConfigFromScfg::create  config->Open() Fail");
        EXPECT_FALSE(m.src->mIsValid);
        EXPECT_FALSE(m.src->Open());
        xBlockID b = 0;
        EXPECT_FALSE(m.src->BlkName2ID("SLD", &b));
    }
    // The create form answers the same way.
    {
        LogCapture cap(LOG_MIN, LOG_LIBIPCA);
        // Unlike the factory, create() puts nothing in place of a source that cannot open: the
        // caller gets null and must check for it.
        EXPECT_EQ(IpcConfigFromScfg::create(), nullptr);
        EXPECT_HAS(cap.stop(), "IpcConfigFromScfg::create  config->Open() Fail");
    }

    // With both segments: the segment source, opened.
    ASSERT_TRUE(loadSegments());
    m = make();
    auto* scfg = dynamic_cast<IpcConfigFromScfg*>(m.src.get());
    ASSERT_NE(scfg, nullptr);
    EXPECT_TRUE(scfg->mIsValid);
    EXPECT_HAS(m.app, "IpcConfigFactory : makeIpcConfigBase from Scfg");
    EXPECT_HASNT(m.app, "Fail");
    xBlockID b = 0;
    ASSERT_TRUE(scfg->BlkName2ID("ICRD", &b));
    EXPECT_EQ(b, 2);
    // A second Open only confirms both clients.
    EXPECT_TRUE(scfg->Open());
    std::unique_ptr<IpcConfigFromScfg> made(IpcConfigFromScfg::create());
    EXPECT_NE(made, nullptr);

    // The variable wins over a present segment.
    setenv("X_CLUST_L", "", 1);
    // Both segments are still present here, so only the variable can lead to the environment
    // source.
    m = make();
    EXPECT_NE(dynamic_cast<IpcConfigFromEnv*>(m.src.get()), nullptr);
}

// The first call builds the source, every later one returns it.
TEST_F(Factory, ProcessSourceIsBuiltOnce) {
    // This has to be the first call to ipcUtilConfig() in the process. The source it builds stays,
    // so an earlier call would leave the capture without a factory line and the kind of source
    // would depend on that call.
    setenv("X_CLUST_L", "", 1);
    LogCapture cap(LOG_CRIT, LOG_APP);
    IpcConfigBase* first = ipcUtilConfig();
    // With the variable gone, a second build would choose another source; the same pointer and the
    // same type therefore prove that nothing was rebuilt.
    unsetenv("X_CLUST_L");
    IpcConfigBase* second = ipcUtilConfig();
    std::string out = cap.stop();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first, second);
    EXPECT_NE(dynamic_cast<IpcConfigFromEnv*>(second), nullptr);
    const std::string line = "makeIpcConfigBase from";
    // Exactly one factory line may appear, so the search is repeated from just behind the first
    // match and must find nothing.
    const size_t at = out.find(line);
    ASSERT_NE(at, std::string::npos) << out;
    EXPECT_EQ(out.find(line, at + 1), std::string::npos) << out;
}
