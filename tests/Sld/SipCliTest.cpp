// The small SIP clients of the local run (vorm-sipcli and the harness's
// in-process probe) against a listener that answers well, badly or not at
// all: only a real response line counts as an answer.
#include "LocalPlatform.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdio>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

const int kPort = 35071;

// One connection accepted; what it read is kept, `reply` sent back (when
// not empty), then closed after holdMs.
class OneShotServer {
  public:
    OneShotServer(std::string reply, int holdMs) : mReply(std::move(reply)), mHold(holdMs) {
        mFd = socket(AF_INET, SOCK_STREAM, 0);
        int on = 1;
        setsockopt(mFd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(kPort);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        mOk = bind(mFd, (sockaddr*)&a, sizeof a) == 0 && listen(mFd, 4) == 0;
        mThread = std::thread([this] { serve(); });
    }
    ~OneShotServer() {
        mThread.join();
        close(mFd);
    }
    bool ok() const { return mOk; }
    std::string got() {
        mThread.join();
        mThread = std::thread([] {});
        return mGot;
    }

  private:
    void serve() {
        pollfd p{mFd, POLLIN, 0};
        if (!mOk || poll(&p, 1, 3000) != 1)
            return;
        int c = accept(mFd, nullptr, nullptr);
        if (c < 0)
            return;
        char b[4096];
        pollfd q{c, POLLIN, 0};
        while (mGot.find("\r\n\r\n") == std::string::npos && poll(&q, 1, 1000) == 1) {
            ssize_t n = read(c, b, sizeof b);
            if (n <= 0)
                break;
            mGot.append(b, (size_t)n);
        }
        if (!mReply.empty() && write(c, mReply.data(), mReply.size()) < 0)
            mGot += "(write failed)";
        usleep(mHold * 1000);
        close(c);
    }
    std::string mReply;
    int mHold;
    int mFd = -1;
    bool mOk = false;
    std::string mGot;
    std::thread mThread;
};

// vorm-sipcli's output and exit status.
std::string sipcli(int timeoutMs, int* status) {
    const std::string bin =
        std::string(VORM_TEST_BINARY_DIR) + "/platform/peers/sipcli/vorm-sipcli";
    const std::string cmd = bin + " 127.0.0.1 " + std::to_string(kPort) + " " +
                            std::to_string(timeoutMs) + " 2>/dev/null";
    FILE* f = popen(cmd.c_str(), "r");
    std::string out;
    char b[512];
    while (f != nullptr && fgets(b, sizeof b, f) != nullptr)
        out += b;
    int st = f != nullptr ? pclose(f) : -1;
    *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
}

TEST(SipClients, OnlyAResponseLineCountsAsAnAnswer) {
    const struct {
        const char* reply; // nullptr: nobody listens
        int holdMs;
        const char* line; // what both clients report
    } cases[] = {
        {"SIP/2.0 200 OK\r\nContent-Length: 0\r\n\r\n", 0, "SIP/2.0 200 OK"},
        {"SIP/2.0 486 Busy Here\r\n\r\n", 0, "SIP/2.0 486 Busy Here"},
        {"HTTP/1.1 200 OK\r\n\r\n", 0, ""}, // not SIP
        {"SIP/2.0 200 OK", 0, ""},          // no line end before the close
        {"", 0, ""},                        // closed without a word
        {"", 800, ""},                      // silent past the timeout
        {nullptr, 0, ""},                   // refused
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply != nullptr ? c.reply : "(nobody listens)");
        for (int client = 0; client < 2; client++) {
            std::unique_ptr<OneShotServer> srv;
            if (c.reply != nullptr) {
                srv.reset(new OneShotServer(c.reply, c.holdMs));
                ASSERT_TRUE(srv->ok());
            }
            std::string line;
            if (client == 0) {
                int st = -1;
                line = sipcli(500, &st);
                if (!line.empty() && line.back() == '\n')
                    line.pop_back();
                EXPECT_EQ(st, *c.line ? 0 : 1) << "vorm-sipcli";
            } else {
                line = vormlocal::sipProbe("127.0.0.1", kPort, 500);
            }
            // vorm-sipcli shows a line that is not SIP too, but fails.
            if (client == 1 || *c.line) {
                EXPECT_EQ(line, c.line) << (client == 0 ? "vorm-sipcli" : "sipProbe");
            }
            if (srv && client == 0 && *c.line) {
                // A request the spoke can answer: its headers name the call.
                const std::string got = srv->got();
                EXPECT_EQ(got.compare(0, 8, "OPTIONS "), 0) << got;
                for (const char* h :
                     {"\r\nVia: SIP/2.0/TCP ", "\r\nFrom: ", "\r\nTo: ", "\r\nCall-ID: ",
                      "\r\nCSeq: 1 OPTIONS\r\n", "\r\nContent-Length: 0\r\n\r\n"})
                    EXPECT_NE(got.find(h), std::string::npos) << h << " in " << got;
            }
        }
    }
}

} // namespace
