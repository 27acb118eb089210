// The user simulator against a hub: its commands become requests on the
// user port and every answer comes out as one JSON line.
#include "SldSpokeKit.h"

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

} // namespace
