// The user simulator against a hub: its commands become requests on the
// user port and every answer comes out as one JSON line.
#include "SldSpokeKit.h"

#include <chrono>
#include <fcntl.h>
#include <functional>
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
    // Starts vorm-user with `args`, its standard output on out[1] and its
    // input on in[0]; the parent keeps out[0] (non-blocking) and in[1].
    static pid_t spawnSim(std::vector<std::string> args, int out[2], int in[2]) {
        pid_t pid = fork();
        if (pid == 0) {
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
        return pid;
    }
    // Runs the simulator with the commands (as -e arguments, or on its
    // standard input with fromStdin), serving the hub meanwhile; its standard
    // output, once it has ended.
    std::string runSim(const std::vector<std::string>& cmds, bool fromStdin = false,
                       int* exitStatus = nullptr) {
        int p[2];
        if (pipe(p) != 0)
            return "";
        std::string input;
        std::vector<std::string> args = {
            "vorm-user", "-a", "127.0.0.2", "-p", std::to_string(kPort), "-c", "3", "-i", "4"};
        for (const std::string& c : cmds) {
            if (fromStdin) {
                input += c + "\n";
                continue;
            }
            args.push_back("-e");
            args.push_back(c);
        }
        // The whole console script fits the pipe: written before the start.
        int in[2];
        if (pipe(in) != 0)
            return "";
        if (write(in[1], input.data(), input.size()) != (ssize_t)input.size())
            return "";
        close(in[1]);
        mPid = spawnSim(args, p, in);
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
        if (exitStatus != nullptr)
            *exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return out;
    }
    // The simulator on a pipe: the commands on its standard input, then the
    // input left open with nothing asked for idleMs, or with idleUntil until
    // its output satisfies it (idleMs the bound), then closed; its standard
    // output and exit status once it has ended, and in lifeMs at least how
    // long it ran.
    std::string runSimStdin(const std::vector<std::string>& extra,
                            const std::vector<std::string>& cmds, int idleMs, int* status,
                            const std::function<bool(const std::string&)>& idleUntil = nullptr,
                            long* lifeMs = nullptr) {
        int out[2], in[2];
        if (pipe(out) != 0 || pipe(in) != 0)
            return "";
        std::vector<std::string> args = {"vorm-user", "-a", "127.0.0.2", "-p",
                                         std::to_string(kPort)};
        args.insert(args.end(), extra.begin(), extra.end());
        const auto born = std::chrono::steady_clock::now();
        mPid = spawnSim(args, out, in);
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
                if (idleUntil)
                    return idleUntil(text);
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
        if (lifeMs != nullptr)
            *lifeMs = (long)std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - born)
                          .count();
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

// The simulator driven line by line on its standard input, the way the local
// platform drives it.
class UserSimLines : public UserSim {
  protected:
    void start() {
        int in[2], out[2];
        ASSERT_EQ(pipe(in), 0);
        ASSERT_EQ(pipe(out), 0);
        mPid = fork();
        if (mPid == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            close(in[1]);
            close(out[0]);
            std::string bin = std::string(VORM_TEST_BINARY_DIR) + "/platform/peers/user/vorm-user";
            execl(bin.c_str(), "vorm-user", "-a", "127.0.0.2", "-p", std::to_string(kPort).c_str(),
                  "-w", "300", (char*)nullptr);
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        mIn = in[1];
        mOut = out[0];
        fcntl(mOut, F_SETFL, O_NONBLOCK);
    }
    void TearDown() override {
        if (mIn >= 0)
            close(mIn);
        if (mOut >= 0)
            close(mOut);
        UserSim::TearDown();
    }
    void line(const std::string& l) {
        ASSERT_EQ(write(mIn, (l + "\n").data(), l.size() + 1), (ssize_t)l.size() + 1);
    }
    // Serves the hub until the output holds `n` lines containing `what`.
    bool seen(const std::string& what, int n = 1) {
        return until([&] {
            char b[4096];
            ssize_t k;
            while ((k = read(mOut, b, sizeof(b))) > 0)
                mText.append(b, (size_t)k);
            // "a|b": lines with either text.
            int c = 0;
            size_t bar = what.find('|');
            for (const std::string& w :
                 {what.substr(0, bar),
                  bar == std::string::npos ? std::string() : what.substr(bar + 1)})
                for (size_t p = 0; !w.empty() && (p = mText.find(w, p)) != std::string::npos;
                     p += w.size())
                    ++c;
            return c >= n;
        });
    }
    int mIn = -1, mOut = -1;
    std::string mText;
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
    EXPECT_EQ(mApp->mDhMgr->mGetTraf()->mOnReg, 900u);
    EXPECT_EQ(mApp->mDhMgr->mSearchWhiteList((xc8*)"192.0.2.7"), uTrue);
}

// A console outlives its link: a command without a link, a refused connect
// and a closed link are reported, and a later connect links up again (a hub
// restart); with -e the first failure still ends the run.
TEST_F(UserSim, ConsoleGoesOnAfterALostLinkAndConnectsAgain) {
    int status = -1;
    std::string out =
        runSim({"close", "watchdog", "connect 127.0.0.2 1", "search bob",
                "connect 127.0.0.2 " + std::to_string(kPort), "register dozor", "insert carol"},
               true, &status);
    EXPECT_EQ(count(out, "\"what\":\"not connected\""), 2) << out;
    EXPECT_EQ(count(out, "\"what\":\"connect: Connection refused\""), 1) << out;
    EXPECT_EQ(count(out, "\"event\":\"connected\""), 2) << out;
    EXPECT_NE(out.find("\"name\":\"zurOraTypePrcInfoRes\""), std::string::npos) << out;
    EXPECT_NE(out.find("\"keys\":[{\"key\":\"carol\",\"wcard\":0,\"vdn\":\"\",\"result\":1"),
              std::string::npos)
        << out;
    EXPECT_EQ(status, 0);

    out = runSim({"close", "watchdog", "register app"}, false, &status);
    EXPECT_EQ(count(out, "\"what\":\"not connected\""), 1) << out;
    EXPECT_EQ(out.find("PrcInfoRes"), std::string::npos) << out;
    EXPECT_EQ(status, 1);
}

// A hub that closes its user port (standby) ends the user's link, not the
// user: a refused connect and the lost link are reported, and once the port
// is back the user connects and registers again.
TEST_F(UserSimLines, OutlivesALostLinkAndConnectsAgain) {
    start();
    line("register app");
    ASSERT_TRUE(seen("zurOraTypePrcInfoRes")) << mText;
    ASSERT_EQ(mHub->mActUserComm(uFalse), uTrue);
    line("watchdog");
    // Whether the send or the read finds the link gone first.
    ASSERT_TRUE(seen("\"event\":\"closed\"|send: ")) << mText;
    line("connect");
    ASSERT_TRUE(seen("connect: Connection refused")) << mText;
    ASSERT_EQ(mHub->mActUserComm(uTrue), uTrue);
    line("connect");
    line("register app");
    ASSERT_TRUE(seen("zurOraTypePrcInfoRes", 2)) << mText;
    EXPECT_TRUE(seen("\"event\":\"connected\"", 2)) << mText;
    int st = 0;
    EXPECT_EQ(waitpid(mPid, &st, WNOHANG), 0) << "the user is still running";
}

// From standard input the link is served between commands; with -W an idle
// user sends watchdogs of its own, so the hub keeps it; without, none.
TEST_F(UserSim, IdleStdinUserKeepsItsLinkWithWatchdogs) {
    const std::string echo = "\"name\":\"zurOraTypeWatchdog\"";
    // Idle until the hub has echoed a few, one every 200 ms at most: the
    // bound only ends a run whose link was lost.
    const int kept = 3;
    int status = -1;
    long lifeMs = 0;
    std::string out = runSimStdin(
        {"-W", "200"}, {"register app 7"}, 60000, &status,
        [&](const std::string& text) { return count(text, echo) >= kept; }, &lifeMs);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
    EXPECT_EQ(count(out, "zurOraTypePrcInfoRes"), 1) << out;
    const int echoes = count(out, echo);
    EXPECT_GE(echoes, kept) << out;
    // Never a flood: no more than one a 200 ms of the user's life.
    EXPECT_LE(echoes, lifeMs / 200 + 2) << lifeMs << " ms: " << out;

    out = runSimStdin({}, {"register app 7"}, 600, &status);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
    EXPECT_EQ(count(out, "zurOraTypePrcInfoRes"), 1) << out;
    EXPECT_EQ(count(out, "zurOraTypeWatchdog"), 0) << out;
}

} // namespace
