// The user simulator against a hub: its commands become requests on the
// user port and every answer comes out as one JSON line.
#include "SldSpokeKit.h"

#include <chrono>
#include <fcntl.h>
#include <sys/wait.h>

namespace {

using namespace sldtest;

class UserSim : public SpokeLink {
  protected:
    void SetUp() override {
        SpokeLink::SetUp();
        snprintf(mApp->mMyInfo.mVcIp, sizeof(mApp->mMyInfo.mVcIp), "127.0.0.2");
        ASSERT_EQ(mHub->mActUserComm(uTrue), uTrue);
    }
    void TearDown() override {
        if (mPid > 0) {
            kill(mPid, SIGKILL);
            waitpid(mPid, nullptr, 0);
        }
        SpokeLink::TearDown();
    }
    // Runs the simulator with the commands, serving the hub meanwhile; its
    // standard output, once it has ended.
    std::string runSim(const std::vector<std::string>& cmds) {
        int p[2];
        if (pipe(p) != 0)
            return "";
        std::vector<std::string> args = {
            "vorm-user", "-a", "127.0.0.2", "-p", std::to_string(kPort), "-c", "3", "-i", "4"};
        for (const std::string& c : cmds) {
            args.push_back("-e");
            args.push_back(c);
        }
        mPid = fork();
        if (mPid == 0) {
            dup2(p[1], 1);
            close(p[0]);
            std::vector<char*> av;
            for (std::string& a : args)
                av.push_back(&a[0]);
            av.push_back(nullptr);
            std::string bin = std::string(VORM_TEST_BINARY_DIR) + "/platform/peers/user/vorm-user";
            execv(bin.c_str(), av.data());
            _exit(127);
        }
        close(p[1]);
        fcntl(p[0], F_SETFL, O_NONBLOCK);
        std::string out;
        int status = 0;
        until(
            [&] {
                char b[4096];
                ssize_t n;
                while ((n = read(p[0], b, sizeof(b))) > 0)
                    out.append(b, (size_t)n);
                if (waitpid(mPid, &status, WNOHANG) == mPid) {
                    mPid = -1;
                    while ((n = read(p[0], b, sizeof(b))) > 0)
                        out.append(b, (size_t)n);
                    return true;
                }
                return false;
            },
            10000);
        close(p[0]);
        return out;
    }
    // The simulator on a pipe: the commands on its standard input, then
    // idleMs with the input open and nothing asked, then the input closed;
    // its standard output and exit status once it has ended.
    std::string runSimStdin(const std::vector<std::string>& extra,
                            const std::vector<std::string>& cmds, int idleMs, int* status) {
        int out[2], in[2];
        if (pipe(out) != 0 || pipe(in) != 0)
            return "";
        std::vector<std::string> args = {"vorm-user", "-a", "127.0.0.2", "-p",
                                         std::to_string(kPort)};
        args.insert(args.end(), extra.begin(), extra.end());
        mPid = fork();
        if (mPid == 0) {
            dup2(out[1], 1);
            dup2(in[0], 0);
            close(out[0]);
            close(in[1]);
            std::vector<char*> av;
            for (std::string& a : args)
                av.push_back(&a[0]);
            av.push_back(nullptr);
            std::string bin = std::string(VORM_TEST_BINARY_DIR) + "/platform/peers/user/vorm-user";
            execv(bin.c_str(), av.data());
            _exit(127);
        }
        close(out[1]);
        close(in[0]);
        fcntl(out[0], F_SETFL, O_NONBLOCK);
        std::string text;
        auto drain = [&] {
            char b[4096];
            ssize_t n;
            while ((n = read(out[0], b, sizeof(b))) > 0)
                text.append(b, (size_t)n);
        };
        for (const std::string& c : cmds) {
            std::string l = c + "\n";
            if (write(in[1], l.data(), l.size()) != (ssize_t)l.size())
                break;
        }
        const auto t0 = std::chrono::steady_clock::now();
        until(
            [&] {
                drain();
                return std::chrono::steady_clock::now() - t0 >= std::chrono::milliseconds(idleMs);
            },
            idleMs + 5000);
        close(in[1]);
        until(
            [&] {
                drain();
                if (waitpid(mPid, status, WNOHANG) == mPid) {
                    mPid = -1;
                    drain();
                    return true;
                }
                return false;
            },
            10000);
        close(out[0]);
        return text;
    }
    static int count(const std::string& text, const std::string& what) {
        int n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            n++;
        return n;
    }
    pid_t mPid = -1;
};

TEST_F(UserSim, CommandsBecomeRequestsAndAnswersJsonLines) {
    std::string out = runSim({"register app 7", "watchdog", "threshold 1000 200 5 90 70",
                              "allow 192.0.2.7", "search alice", "ldparams 30", "stats"});
    auto has = [&](const char* s) { return out.find(s) != std::string::npos; };
    EXPECT_TRUE(has("\"event\":\"connected\"")) << out;
    EXPECT_TRUE(has("\"name\":\"zurOraTypePrcInfoRes\",\"len\":76,\"userIdx\":1,\"src\":\"0:0\","
                    "\"dest\":\"3:4\",\"prcType\":\"sldPrcTypeZIDIZ\",\"ims\":2,\"host\":7,"
                    "\"block\":\"PSLD\""))
        << out;
    EXPECT_TRUE(has("\"name\":\"zurOraTypeWatchdog\",\"len\":0")) << out;
    EXPECT_TRUE(has("\"regLimit\":1000,\"initReqLimit\":200,\"duration\":5,\"onset\":90,"
                    "\"abatement\":70"))
        << out;
    EXPECT_TRUE(has("\"ips\":[{\"ip\":\"192.0.2.7\",\"result\":1}]")) << out;
    EXPECT_TRUE(has("\"keys\":[{\"key\":\"alice\"")) << out;
    EXPECT_TRUE(has("\"tcpMinKeepTime\":30")) << out;
    EXPECT_TRUE(has("\"last\":1,\"extTpNum\":0")) << out;
    EXPECT_EQ(mApp->mDhMgr->mTraf->mOnReg, 900u);
    EXPECT_EQ(mApp->mDhMgr->mSearchWhiteList((xc8*)"192.0.2.7"), uTrue);
}

// From standard input the link is served between commands; with -W an idle
// user sends watchdogs of its own, so the hub keeps it; without, none.
TEST_F(UserSim, IdleStdinUserKeepsItsLinkWithWatchdogs) {
    int status = -1;
    std::string out = runSimStdin({"-W", "200"}, {"register app 7"}, 1100, &status);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
    EXPECT_EQ(count(out, "zurOraTypePrcInfoRes"), 1) << out;
    const int echoes = count(out, "\"name\":\"zurOraTypeWatchdog\"");
    EXPECT_GE(echoes, 3) << out;
    EXPECT_LE(echoes, 7) << out;

    out = runSimStdin({}, {"register app 7"}, 600, &status);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
    EXPECT_EQ(count(out, "zurOraTypePrcInfoRes"), 1) << out;
    EXPECT_EQ(count(out, "zurOraTypeWatchdog"), 0) << out;
}

} // namespace
