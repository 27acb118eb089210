// A connection service on its own select world, with the owner's callbacks
// recorded, connected socket pairs pushed into it, and a loop that runs the
// world cycle by cycle until a condition holds. Used by the connection
// tests, the framing fuzz target and the benchmark (no test framework here).
#ifndef VORM_TEST_BKCTCPFIXTURE_H
#define VORM_TEST_BKCTCPFIXTURE_H

#include "BkCTCP.h"
#include "BkTestWorld.h"
#include "BkWorld.h"

#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace ctcptest {

inline BkWorld* newWorld() {
    bktest::WorldTuning t;
    t.dispatchNum = 1000;
    return bktest::quietWorld(bkWorld_Select, t, "./bin/BkCTCPTest");
}

inline void setNonBlock(int fd) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL, 0) | O_NONBLOCK);
}

// A connected loopback TCP pair; false when the sockets cannot be made.
inline bool tcpPair(int* a, int* b) {
    int l = socket(AF_INET, SOCK_STREAM, 0);
    if (l < 0)
        return false;
    sockaddr_in sa;
    std::memset(&sa, 0, sizeof(sa));
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(sa);
    if (bind(l, (sockaddr*)&sa, sizeof(sa)) != 0 || listen(l, 4) != 0 ||
        getsockname(l, (sockaddr*)&sa, &len) != 0) {
        close(l);
        return false;
    }
    int c = socket(AF_INET, SOCK_STREAM, 0);
    if (c < 0 || connect(c, (sockaddr*)&sa, sizeof(sa)) != 0) {
        close(l);
        if (c >= 0)
            close(c);
        return false;
    }
    int s = accept(l, nullptr, nullptr);
    close(l);
    if (s < 0) {
        close(c);
        return false;
    }
    *a = s;
    *b = c;
    return true;
}

struct Event {
    BkCTCPConn* conn;
    BkCTCPState state;
    // The record as the callback saw it.
    xi32 fd;
    bool hadEntity;
};

class Harness {
  public:
    BkWorld* mWorld = nullptr;
    BkCTCPEntity* mEnt = nullptr;
    std::vector<std::string> mMsgs;
    std::vector<Event> mEvents;
    // Run inside the read and event callbacks, after the recording.
    std::function<void(BkCTCPConn*, xc8*, xui32)> mOnRead;
    std::function<void(BkCTCPConn*, BkCTCPState)> mOnEvent;
    std::vector<int> mGrows; // old sizes given to the grow notice
    xui32 mCycle = 0;
    std::vector<xui32> mMsgCycle; // cycle number of each delivery

    // Makes the world (once) and the service. opt null: the defaults.
    bool init(BkCTCPEntityType type, BkCTCPInitOpt* opt = nullptr, BkWorld* world = nullptr) {
        mWorld = world != nullptr ? world : newWorld();
        if (mWorld == nullptr)
            return false;
        BkCTCPInitOpt def;
        if (opt == nullptr) {
            bkCTCPInitOptSetDefault(&def);
            opt = &def;
        }
        return bkCTCPInit(mWorld, type, sRead, sEvent, this, opt, &mEnt) == bkRtn_SUCCESS;
    }

    // The service goes with the harness (its connections closed) whatever
    // the test did; destroy() ends it earlier.
    ~Harness() { destroy(); }
    Harness() = default;
    Harness(const Harness&) = delete;
    Harness& operator=(const Harness&) = delete;

    void destroy() {
        if (mEnt != nullptr)
            bkCTCPDestroy(mEnt);
        mEnt = nullptr;
    }

    // Pushes one end of a fresh pair into the service; the other end is
    // the test's peer (blocking). type: TCP over loopback or UNIX-domain.
    BkCTCPConn* push(int* peer, BkCTCPConnType type = bkCTCPConnTypeUnTCP) {
        int sv[2];
        if (type == bkCTCPConnTypeTCP) {
            if (!tcpPair(&sv[0], &sv[1]))
                return nullptr;
            int one = 1;
            setsockopt(sv[0], IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
            setsockopt(sv[1], IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        } else if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) {
            return nullptr;
        }
        setNonBlock(sv[0]);
        BkCTCPConnSpec connSpec;
        std::memset(&connSpec, 0, sizeof(connSpec));
        connSpec.mFd = sv[0];
        connSpec.mChoice = bkCTCPChoiceGClient;
        connSpec.mState = bkCTCPStateCONNECTED;
        connSpec.mType = type;
        if (type == bkCTCPConnTypeTCP) {
            socklen_t l = sizeof(BkAddr);
            getpeername(sv[0], (sockaddr*)&connSpec.mPeerAddr, &l);
            l = sizeof(BkAddr);
            getsockname(sv[0], (sockaddr*)&connSpec.mLocAddr, &l);
        } else {
            connSpec.mLocAddr.mUnAddr.sun_family = AF_UNIX;
            connSpec.mPeerAddr.mUnAddr.sun_family = AF_UNIX;
        }
        BkCTCPConn* c = nullptr;
        BkRtn r = bkCTCPEntityPushIn(mEnt, &connSpec, &c);
        if (r != bkRtn_SUCCESS || c == nullptr) {
            // A refusal leaves sv[0] ours; a success without a record means
            // the service already closed it.
            if (r != bkRtn_SUCCESS)
                close(sv[0]);
            close(sv[1]);
            return nullptr;
        }
        *peer = sv[1];
        return c;
    }

    // One turn of the loop, waiting at most capMs.
    void cycle(int capMs = 10) {
        mCycle++; // deliveries of this turn see its number
        bktest::pass(mWorld, capMs);
    }

    // With a bktest::DrivenClock alive: moves the clock ms milliseconds, a
    // loop turn after each; true as soon as pred holds.
    bool advanceUntil(const std::function<bool()>& pred, int64_t ms) {
        return bktest::DrivenClock::advanceUntil(
            ms, [this] { cycle(0); }, pred);
    }
    void advance(int64_t ms) {
        advanceUntil([] { return false; }, ms);
    }

    // Runs the loop until pred holds or maxMs has passed; pred's value.
    bool pumpUntil(const std::function<bool()>& pred, int maxMs = 2000) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(maxMs);
        while (!pred()) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            cycle(5);
        }
        return true;
    }

    // Runs the loop for about ms milliseconds.
    void pumpFor(int ms) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end)
            cycle(2);
    }

    bool hasEvent(BkCTCPState s) const {
        for (const Event& e : mEvents)
            if (e.state == s)
                return true;
        return false;
    }

    xui32 holdNum() {
        xui32 n = 0;
        bkCTCPGetHoldConnNum(mEnt, &n);
        return n;
    }

    // The grow notice to put into the options.
    static void sGrow(BkCTCPEntity* e, BkCTCPConn*, int oldSize) {
        of(e)->mGrows.push_back(oldSize);
    }

  private:
    static Harness* of(BkCTCPEntity* e) { return static_cast<Harness*>(e->mUserPtr); }
    static void sRead(BkCTCPEntity* e, BkCTCPConn* c, xc8* msg, xui32 len) {
        Harness* h = of(e);
        h->mMsgs.emplace_back(msg, len);
        h->mMsgCycle.push_back(h->mCycle);
        if (h->mOnRead)
            h->mOnRead(c, msg, len);
    }
    static void sEvent(BkCTCPEntity* e, BkCTCPConn* c, BkCTCPState s) {
        Harness* h = of(e);
        h->mEvents.push_back({c, s, c->mFd, c->mEntity != nullptr});
        if (h->mOnEvent)
            h->mOnEvent(c, s);
    }
};

// The connection last accepted by a listener of loopbackClient.
inline BkCTCPConn*& loopbackAccepted() {
    static BkCTCPConn* c = nullptr;
    return c;
}

// A listener of the test's own on 127.0.0.1:port in `w` (its entity left
// in *ext) and a client socket connected to it (*cli); once the world has
// run, the listener's side of the connection is loopbackAccepted().
inline bool loopbackClient(BkWorld* w, xui16 port, BkCTCPEntity** ext, int* cli) {
    struct On {
        static void read(BkCTCPEntity*, BkCTCPConn*, xc8*, xui32) {}
        static void event(BkCTCPEntity*, BkCTCPConn* c, BkCTCPState s) {
            BkCTCPConnInfo i;
            if (s == bkCTCPStateCONNECTED && bkCTCPConnGetInfo(c, &i) == bkRtn_SUCCESS &&
                i.mChoice == bkCTCPChoiceGClient)
                loopbackAccepted() = c;
        }
    };
    loopbackAccepted() = nullptr;
    *cli = -1;
    BkCTCPInitOpt o;
    bkCTCPInitOptSetDefault(&o);
    if (bkCTCPInit(w, bkCTCPEntityNoHead, On::read, On::event, nullptr, &o, ext) != bkRtn_SUCCESS)
        return false;
    BkCTCPInitServerOpt so;
    bkCTCPInitServerOptSetDefault(&so);
    BkCTCPConn* lis = nullptr;
    if (bkCTCPInitializeServer(*ext, bkIPvModeV4, (xc8*)"127.0.0.1", port, nullptr, &so, &lis) !=
        bkRtn_SUCCESS)
        return false;
    *cli = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    return connect(*cli, (sockaddr*)&a, sizeof(a)) == 0;
}

// Writes all of buf to a blocking descriptor.
inline bool writeAll(int fd, const void* buf, size_t len) {
    const char* p = static_cast<const char*>(buf);
    while (len > 0) {
        ssize_t n = send(fd, p, len, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

// Reads exactly len bytes from a blocking descriptor.
inline bool readAll(int fd, void* buf, size_t len) {
    char* p = static_cast<char*>(buf);
    while (len > 0) {
        ssize_t n = read(fd, p, len);
        if (n <= 0)
            return false;
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

} // namespace ctcptest

#endif
