// The HA daemon link against the daemon stand-in (vorm-had, a child process):
// registration after every connect, event delivery, closing and reconnecting,
// a daemon started late, frames outside the message format, requests, and a
// connection request that fails at once.
#include "HaApi.h"
#include "HaTestNode.h"
#include "ScfgTestSeg.h"

#include <gtest/gtest.h>

#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <vector>

using scfgtest::LogCapture;

namespace {

hatest::NodeEnv g_nodeEnv;

struct Seen {
    HaEventType type;
    void* user;
    HaEvent ev;
};
std::vector<Seen> g_seen;
int g_statusUser, g_serviceUser, g_monitorUser;

void onEvent(HaEvent* e) {
    g_seen.push_back({e->mType, e->mUserPtr, *e});
}

size_t serviceCount(HaConnState s) {
    size_t n = 0;
    for (auto& x : g_seen)
        if (x.type == haEventType_SERVICE && x.ev.u.mConn.mState == s)
            ++n;
    return n;
}

size_t typeCount(HaEventType t) {
    size_t n = 0;
    for (auto& x : g_seen)
        if (x.type == t)
            ++n;
    return n;
}

std::string hex(const void* p, size_t n) {
    static const char d[] = "0123456789abcdef";
    const unsigned char* b = static_cast<const unsigned char*>(p);
    std::string o;
    for (size_t i = 0; i < n; ++i) {
        o += d[b[i] >> 4];
        o += d[b[i] & 15];
    }
    return o;
}

// A TPKT frame of len bytes (head included) carrying the first len - 4
// bytes of msg.
std::string frame(const HaMsg& msg, size_t len) {
    unsigned char f[HA_MSG_FRAME_LEN];
    memset(f, 0, sizeof(f));
    f[0] = 3;
    f[2] = (unsigned char)(len >> 8);
    f[3] = (unsigned char)(len & 0xff);
    memcpy(f + 4, &msg, sizeof(msg));
    return hex(f, len);
}

HaMsg notify(HaEventType type) {
    HaMsg m;
    memset(static_cast<void*>(&m), 0, sizeof(m));
    m.mMsgID = haMsgID_NOTIFY;
    m.u.mNotify.mType = type;
    return m;
}

// Leaves the process without a free descriptor (socket and getaddrinfo fail
// at once with EMFILE) until off().
class FdExhaust {
  public:
    // Again after a descriptor was closed: fills the new hole.
    void on() {
        if (mFds.empty())
            getrlimit(RLIMIT_NOFILE, &mOld);
        int maxFd = 0;
        DIR* d = opendir("/proc/self/fd");
        if (d != nullptr) {
            while (dirent* e = readdir(d))
                maxFd = std::max(maxFd, atoi(e->d_name));
            closedir(d);
        }
        rlimit lim = mOld;
        lim.rlim_cur = (rlim_t)maxFd + 1;
        setrlimit(RLIMIT_NOFILE, &lim);
        for (;;) {
            int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (fd < 0)
                break;
            mFds.push_back(fd);
        }
    }
    void off() {
        for (int fd : mFds)
            close(fd);
        mFds.clear();
        setrlimit(RLIMIT_NOFILE, &mOld);
    }
    ~FdExhaust() {
        if (!mFds.empty())
            off();
    }

  private:
    rlimit mOld;
    std::vector<int> mFds;
};

class HaLink : public ::testing::Test {
  protected:
    void SetUp() override {
        g_logLev = 0;
        g_procMask = 0xFFFFFFFF;
        g_seen.clear();
        ASSERT_NE(hatest::world(), nullptr);
    }
    void TearDown() override {
        haClose();
        standIn.stop();
        hatest::removeSegment();
        // Let the world forget the closed descriptors.
        hatest::pumpFor(20);
    }
    void open() { ASSERT_EQ(haOpen(hatest::world(), (char*)"SLD", 0), haRtn_SUCCESS); }
    void regBoth() {
        EXPECT_EQ(haRegEvent(haEventType_HA_STATUS_CHANGED, onEvent, &g_statusUser), haRtn_SUCCESS);
        EXPECT_EQ(haRegEvent(haEventType_SERVICE, onEvent, &g_serviceUser), haRtn_SUCCESS);
    }
    void connected(size_t n = 1) {
        ASSERT_TRUE(hatest::pumpUntil([&] { return serviceCount(haConnState_CONNECTED) >= n; }));
    }
    hatest::StandIn standIn;
};

const char* const kRegister = "\"msgId\":1,";

} // namespace

TEST_F(HaLink, RegistersAfterEveryConnectAndDeliversStatus) {
    ASSERT_TRUE(standIn.start({"-c"}));
    open();
    regBoth();
    connected();
    ASSERT_TRUE(standIn.waitFor(kRegister));
    hatest::pumpFor(50);
    // Exactly one 724-byte REGISTER with this block instance (instance 0,
    // SLD = 7, host 1) and no monitor flag.
    ASSERT_EQ(standIn.count(kRegister), 1u);
    for (auto& l : standIn.lines())
        if (l.find(kRegister) != std::string::npos) {
            EXPECT_HAS(l, "\"len\":724");
            EXPECT_HAS(l, "\"head\":\"030002d4\"");
            EXPECT_HAS(l, "\"ipcBytes\":\"00070100\"");
            EXPECT_HAS(l, "\"monitor\":0");
        }
    Boolean avail = uFalse;
    EXPECT_EQ(haGetServiceState(&avail), haRtn_SUCCESS);
    EXPECT_EQ(avail, uTrue);
    EXPECT_EQ(g_seen.back().user, &g_serviceUser);

    LogCapture log(LOG_CRIT, LOG_APP);
    standIn.send("status 1 active");
    const bool got =
        hatest::pumpUntil([] { return typeCount(haEventType_HA_STATUS_CHANGED) == 1; });
    const std::string out = log.stop();
    ASSERT_TRUE(got);
    const Seen& s = g_seen.back();
    EXPECT_EQ(s.user, &g_statusUser);
    EXPECT_EQ(s.ev.u.mStatus.mVServerID, 1);
    EXPECT_EQ(s.ev.u.mStatus.mCurStatus, haStatus_ACTIVE);
    EXPECT_EQ(s.ev.u.mStatus.mOldStatus, haStatus_UNKNOWN);
    EXPECT_STREQ(s.ev.u.mStatus.mVClustName, "vc1");
    EXPECT_HAS(out, "<mCallback> : HA EVENT\ntype[HA_STATUS_CHANGED] VServer[1:vs1] "
                    "status[UNKNOWN => ACTIVE] VClust[1:vc1] type[SIP] VCIP[10.0.0.5]");
    // The stand-in keeps the segment in step with what it announces.
    EXPECT_EQ(haIsActVirServer(1), haRtn_SUCCESS);

    // An announcement repeats the status as it stands, coming from unknown
    // (what a restarted process needs to hear), and leaves the segment.
    standIn.send("announce 1");
    ASSERT_TRUE(hatest::pumpUntil([] { return typeCount(haEventType_HA_STATUS_CHANGED) == 2; }));
    EXPECT_EQ(g_seen.back().ev.u.mStatus.mCurStatus, haStatus_ACTIVE);
    EXPECT_EQ(g_seen.back().ev.u.mStatus.mOldStatus, haStatus_UNKNOWN);
    EXPECT_STREQ(g_seen.back().ev.u.mStatus.mVClustName, "vc1");
    EXPECT_EQ(haIsActVirServer(1), haRtn_SUCCESS);
    standIn.send("announce 9");
    ASSERT_TRUE(standIn.waitFor("\"announce: no virtual server 9\""));
    EXPECT_EQ(typeCount(haEventType_HA_STATUS_CHANGED), 2u);

    // The daemon closes: CLOSED, then a new connection and a new REGISTER.
    standIn.send("close");
    ASSERT_TRUE(hatest::pumpUntil([] { return serviceCount(haConnState_CLOSED) == 1; }));
    connected(2);
    ASSERT_TRUE(standIn.waitFor(kRegister, 2));
    std::vector<int> order;
    for (auto& x : g_seen)
        if (x.type == haEventType_SERVICE)
            order.push_back((int)x.ev.u.mConn.mState);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 1}));
}

TEST_F(HaLink, StandInStartedLateIsStillReached) {
    open();
    regBoth();
    hatest::pumpFor(300);
    EXPECT_EQ(serviceCount(haConnState_CONNECTED), 0u);
    ASSERT_TRUE(standIn.start({"-c"}));
    ASSERT_TRUE(hatest::pumpUntil([] { return serviceCount(haConnState_CONNECTED) == 1; }, 5000));
    EXPECT_TRUE(standIn.waitFor(kRegister));
}

TEST_F(HaLink, FramesOutsideTheFormatAreDroppedOrZeroFilled) {
    ASSERT_TRUE(standIn.start({"-c"}));
    open();
    regBoth();
    connected();
    const size_t before = g_seen.size();

    // A full SERVICE notify (state CONNECTED), then one that ends right
    // after its state and leaves out the trailing padding: both delivered.
    HaMsg full = notify(haEventType_SERVICE);
    full.u.mNotify.u.mConn.mState = haConnState_CONNECTED;
    standIn.send("raw " + frame(full, HA_MSG_FRAME_LEN));
    standIn.send("raw " + frame(full, 4 + 28));
    ASSERT_TRUE(hatest::pumpUntil([&] { return g_seen.size() == before + 2; }));
    EXPECT_EQ(g_seen[before].ev.u.mConn.mState, haConnState_CONNECTED);
    EXPECT_EQ(g_seen[before + 1].ev.u.mConn.mState, haConnState_CONNECTED);
    EXPECT_EQ(g_seen[before + 1].user, &g_serviceUser);

    LogCapture log(LOG_INFO | LOG_MIN, LOG_LIBHA);
    // Frames cut inside the fields their type reads: dropped, never
    // delivered with zeros for the missing fields.
    standIn.send("raw " + frame(full, 4 + 27));
    HaMsg st = notify(haEventType_HA_STATUS_CHANGED);
    st.u.mNotify.u.mStatus.mVServerID = 3;
    st.u.mNotify.u.mStatus.mCurStatus = haStatus_ACTIVE;
    standIn.send("raw " + frame(st, 4 + 100));
    HaMsg sw = notify(haEventType_SERVICE);
    sw.mMsgID = haMsgID_SWITCHOVER;
    standIn.send("raw " + frame(sw, HA_MSG_FRAME_LEN));                          // not ours
    standIn.send("raw " + frame(notify(haEventType_SERVICE), 4 + 8));            // no type
    standIn.send("raw 030000060200");                                            // no id
    standIn.send("raw " + frame(notify(haEventType_IP_INTERFACE_CHANGED), 724)); // no row
    standIn.send("status 3 standby"); // a last, well-formed event
    const bool got =
        hatest::pumpUntil([] { return typeCount(haEventType_HA_STATUS_CHANGED) == 1; });
    const std::string out = log.stop();
    ASSERT_TRUE(got) << out << "\n" << ::testing::PrintToString(standIn.lines());
    EXPECT_EQ(g_seen.size(), before + 3);
    EXPECT_HAS(out, "this message[SWITCHOVER] is not implemented");
    EXPECT_HAS(out, "NOTIFY of 12 bytes has no event type. dropped");
    EXPECT_HAS(out, "NOTIFY[SERVICE] of 31 bytes is shorter than its 32. dropped");
    EXPECT_HAS(out, "NOTIFY[HA_STATUS_CHANGED] of 104 bytes is shorter than its 720. dropped");
    EXPECT_HAS(out, "frame of 6 bytes has no message id. dropped");
    Boolean avail = uFalse;
    haGetServiceState(&avail);
    EXPECT_EQ(avail, uTrue);
}

TEST_F(HaLink, MonitorRegistrationAndRequests) {
    ASSERT_TRUE(standIn.start({"-c"}));
    open();
    regBoth();
    connected();
    ASSERT_TRUE(standIn.waitFor(kRegister));

    // A MONITOR handler while connected: REGISTER again, with the flag.
    EXPECT_EQ(haRegEvent(haEventType_MONITOR, onEvent, &g_monitorUser), haRtn_SUCCESS);
    ASSERT_TRUE(standIn.waitFor(kRegister, 2));
    EXPECT_EQ(standIn.count("\"monitor\":1"), 1u);

    EXPECT_EQ(haReqSwitchoverAll(uFalse), haRtn_SUCCESS);
    ASSERT_TRUE(standIn.waitFor("\"msgId\":3,"));
    EXPECT_EQ(standIn.count("\"all\":1,\"vclust\":0,\"vserver\":0"), 1u);

    // Only an exactly ACTIVE own server is switched over.
    EXPECT_EQ(haReqSwitchover(1, uTrue), haRtn_OTHER_STATUS);
    standIn.send("status 1 alone");
    ASSERT_TRUE(hatest::pumpUntil([] { return typeCount(haEventType_HA_STATUS_CHANGED) == 1; }));
    EXPECT_EQ(haReqSwitchover(1, uTrue), haRtn_OTHER_STATUS);
    standIn.send("status 1 active");
    ASSERT_TRUE(hatest::pumpUntil([] { return typeCount(haEventType_HA_STATUS_CHANGED) == 2; }));
    EXPECT_EQ(haReqSwitchover(1, uTrue), haRtn_SUCCESS);
    ASSERT_TRUE(standIn.waitFor("\"msgId\":4,"));
    EXPECT_EQ(standIn.count("\"all\":0,\"vclust\":1,\"vserver\":1"), 1u);

    // Mode changes follow the segment's mode.
    EXPECT_EQ(haReqChgMode(haModeCmd_Lock), haRtn_OTHER_STATUS);
    standIn.send("mode 1");
    ASSERT_TRUE(standIn.waitFor("\"ev\":\"mode\""));
    EXPECT_EQ(haReqChgMode(haModeCmd_Lock), haRtn_SUCCESS);
    ASSERT_TRUE(standIn.waitFor("\"msgId\":5,"));
    EXPECT_EQ(standIn.count("\"cmd\":1"), 1u);
}

TEST_F(HaLink, SendWithoutConnection) {
    open();
    EXPECT_EQ(haReqSwitchoverAll(uFalse), haRtn_NOTCONN);
    regBoth(); // requested, nobody listening: not connected yet
    EXPECT_EQ(haReqSwitchoverAll(uFalse), haRtn_SENDFAIL);
}

TEST_F(HaLink, FailedRequestIsMadeAgainEverySecond) {
    ASSERT_TRUE(standIn.start({"-c"}));
    open();
    FdExhaust fds;
    fds.on();
    // The request fails at once; the handler is kept all the same.
    EXPECT_EQ(haRegEvent(haEventType_SERVICE, onEvent, &g_serviceUser), haRtn_NOTCONN);
    hatest::advance(1200);
    EXPECT_EQ(serviceCount(haConnState_CONNECTED), 0u);
    fds.off();
    hatest::advance(1200);
    connected();
    EXPECT_EQ(g_seen.back().user, &g_serviceUser);
    ASSERT_TRUE(standIn.waitFor(kRegister));

    // The same after a close whose new request fails at once.
    fds.on();
    standIn.send("close");
    ASSERT_TRUE(hatest::pumpUntil([] { return serviceCount(haConnState_CLOSED) == 1; }));
    fds.on(); // the closed connection's descriptor
    hatest::advance(1200);
    EXPECT_EQ(serviceCount(haConnState_CONNECTED), 1u);
    fds.off();
    hatest::advance(1200);
    connected(2);
    EXPECT_TRUE(standIn.waitFor(kRegister, 2));
}

// A segment laid out after the stand-in started is still kept in step with
// the statuses and the mode it announces.
TEST_F(HaLink, StandInFollowsASegmentMadeAfterItsStart) {
    ASSERT_TRUE(standIn.start());
    EXPECT_EQ(standIn.count("\"none\":1"), 1u);
    HaShm daemon(uTrue, HA_SHM_DEF_KEY);
    ASSERT_TRUE(daemon.mIsValid);
    ASSERT_TRUE(daemon.mInitLoading());
    open();
    regBoth();
    connected();
    EXPECT_EQ(haIsActVirServer(1), haRtn_OTHER_STATUS);
    standIn.send("status 1 active");
    ASSERT_TRUE(hatest::pumpUntil([] { return typeCount(haEventType_HA_STATUS_CHANGED) == 1; }));
    EXPECT_EQ(standIn.count("\"status\":\"ACTIVE\",\"segment\":1"), 1u);
    EXPECT_EQ(haIsActVirServer(1), haRtn_SUCCESS);
    EXPECT_STREQ(g_seen.back().ev.u.mStatus.mVClustName, "vc1");
    standIn.send("mode 2");
    ASSERT_TRUE(standIn.waitFor("\"ev\":\"mode\""));
    HaMode mode = (HaMode)0;
    EXPECT_EQ(haGetMyMode(&mode), haRtn_SUCCESS);
    EXPECT_EQ(mode, haMode_LockedRunning);
    haClose();
    standIn.stop();
}
