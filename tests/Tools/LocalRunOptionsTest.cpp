// The local run's command line as a user meets it: a bad option is said,
// with what it takes, and ends the run with status 2 before anything is
// installed, built or started; and a user who may not make the namespaces
// the run needs is told so, with what lacks and how to get it, before the
// build.
#include "TestCommand.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

using Ran = gentest::CommandRun;

Ran run(const std::string& cmd) {
    return gentest::runCommand(cmd);
}

bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

const std::string kScript = std::string(VORM_TEST_SOURCE_DIR) + "/platform/local/run";
const std::string kLocal = std::string(VORM_TEST_BINARY_DIR) + "/platform/local/vorm-local";

TEST(LocalRunOptions, BadOptionsEndTheRunBeforeAnythingIsDone) {
    const struct {
        const char* args;
        const char* script; // what the run command says
        const char* local;  // what vorm-local says
    } cases[] = {
        {"--spokes 0", "--spokes takes 1 to 16, not \"0\"", "--spokes takes 1 to 16, not \"0\""},
        {"--spokes 17", "--spokes takes 1 to 16, not \"17\"", "--spokes takes 1 to 16, not \"17\""},
        {"--spokes abc", "not \"abc\"", "not \"abc\""},
        {"--spokes 2x", "not \"2x\"", "not \"2x\""},
        {"--spokes -1", "not \"-1\"", "not \"-1\""},
        {"--spokes", "--spokes needs a number of spokes, 1 to 16", "--spokes takes 1 to 16"},
        {"--demo --bogus", "unknown argument \"--bogus\"", "unknown argument \"--bogus\""},
    };
    char dir[] = "/tmp/vorm-runoptXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        Ran r = run(kScript + " " + c.args);
        EXPECT_EQ(r.status, 2) << r.out;
        EXPECT_EQ(r.out.compare(0, 20, "platform/local/run: "), 0) << r.out;
        EXPECT_TRUE(has(r.out, c.script)) << r.out;
        EXPECT_TRUE(has(r.out, "usage: platform/local/run")) << r.out;
        EXPECT_FALSE(has(r.out, "== checking")) << "refused only after the package check";
        EXPECT_LT(r.seconds, 10.0);

        const std::string runDir = std::string(dir) + "/run";
        r = run(kLocal + " --run-dir " + runDir + " " + c.args);
        EXPECT_EQ(r.status, 2) << r.out;
        EXPECT_EQ(r.out.compare(0, 12, "vorm-local: "), 0) << r.out;
        EXPECT_TRUE(has(r.out, c.local)) << r.out;
        struct stat st;
        EXPECT_NE(stat(runDir.c_str(), &st), 0) << "nothing made";
    }
    EXPECT_EQ(system(("rm -rf " + std::string(dir)).c_str()), 0);
}

// unshare refused as on a machine with user namespaces switched off ("No
// space left on device" is the kernel's word for it): the run says what
// lacks, for a user and for root, and how to get it, and goes no further.
TEST(LocalRunOptions, NamespaceRefusalSaysWhatLacksBeforeTheBuild) {
    char dir[] = "/tmp/vorm-nsrefXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string d = dir;
    ASSERT_EQ(mkdir((d + "/bin").c_str(), 0755), 0);
    {
        std::ofstream f(d + "/bin/unshare");
        f << "#!/bin/sh\necho 'unshare: unshare failed: No space left on device' >&2\nexit 1\n";
    }
    ASSERT_EQ(chmod((d + "/bin/unshare").c_str(), 0755), 0);
    const auto sysctl = [&](const char* name, const char* value) {
        const std::string path = d + "/sys/" + name;
        EXPECT_EQ(system(("mkdir -p \"$(dirname " + path + ")\"").c_str()), 0);
        std::ofstream(path) << value << "\n";
    };
    sysctl("user/max_user_namespaces", "0");
    sysctl("kernel/unprivileged_userns_clone", "1");
    sysctl("kernel/apparmor_restrict_unprivileged_userns", "1");
    const std::string env =
        "PATH=" + d + "/bin:\"$PATH\" VORM_SYSCTL_DIR=" + d + "/sys VORM_RUN_UID=";
    const struct {
        const char* uid;
        std::vector<std::string> said;
    } cases[] = {
        {"1000",
         {"the run needs private namespaces and this user may not make them",
          "(unshare --map-root-user --ipc --net --mount: unshare failed: No space left on device)",
          "user namespaces are switched off (user.max_user_namespaces = 0)",
          "sudo sysctl -w user.max_user_namespaces=15000",
          "sudo sysctl -w kernel.apparmor_restrict_unprivileged_userns=0",
          "Or run it as root: sudo platform/local/run --demo"}},
        {"0",
         {"(unshare --ipc --net --mount: unshare failed: No space left on device)",
          "root here may not make IPC, network and mount namespaces", "--cap-add SYS_ADMIN"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uid);
        const Ran r = run(env + c.uid + " " + kScript + " --demo");
        EXPECT_EQ(r.status, 1) << r.out;
        for (const std::string& s : c.said)
            EXPECT_TRUE(has(r.out, s)) << s << "\n" << r.out;
        EXPECT_FALSE(has(r.out, "unprivileged_userns_clone")) << "a setting that allows it";
        EXPECT_FALSE(has(r.out, "== checking")) << "nothing installed or built";
    }
    EXPECT_EQ(system(("rm -rf " + d).c_str()), 0);
}

} // namespace
