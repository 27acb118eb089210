// The HA link's settings from the configuration segment: the daemon's port
// (HA_PORT) and the link interval (HA_LINK_INTERVAL), with values that name
// no port or no interval replaced by the defaults.
#include "HaUtil.h"
#include "ScfgTestSeg.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <unistd.h>

using scfgtest::LogCapture;

namespace {

class HaUtil : public scfgtest::ScfgSeg {
  protected:
    // This host in the segment, as the segment source needs it.
    void addMe() {
        HostInfo h = scfgtest::zero<HostInfo>();
        h.mID = 1;
        char name[64] = {0};
        gethostname(name, sizeof(name) - 1);
        scfgtest::put(h.mName, name);
        ASSERT_TRUE(roda.mSetHostInfo(h, uTrue));
    }
    // Adds the parameter, or rewrites its value in place.
    void param(const std::string& name, const std::string& value) {
        for (xui32 k = 0; k < roda.mSPList->mMaxEleId; ++k) {
            SysParam* p = nullptr;
            if (roda.mSPList->mFind(k, &p) && name == p->mName) {
                scfgtest::put(p->mValue, value);
                return;
            }
        }
        addParam(name, value);
    }
};

} // namespace

TEST_F(HaUtil, PortAndIntervalFromTheSegment) {
    addMe();
    // The process's source is chosen once: the segment source, over this
    // fixture's segment, for the rest of the process.
    ASSERT_TRUE(haUtilConfig()->mIsValid);
    xui16 port = 0;
    xui32 conn = 0;
    haUtilGetConnInfo(nullptr, nullptr, &port, &conn);
    EXPECT_EQ(port, HA_DEF_PORT); // no parameter
    EXPECT_EQ(conn, 32u);

    struct {
        const char* value;
        xui16 port;
        bool logged;
    } rows[] = {
        {"11300", 11300, false}, {"1", 1, false},       {"65535", 65535, false},
        {"abc", 11244, true},    {"0", 11244, true},    {"65536", 11244, true},
        {"-5", 11244, true},     {"113x", 11244, true}, {"", 11244, true},
    };
    for (auto& r : rows) {
        param(HA_PORT_PARAM, r.value);
        LogCapture log(LOG_MIN, LOG_APP);
        port = 0;
        haUtilGetConnInfo(nullptr, nullptr, &port, nullptr);
        const std::string out = log.stop();
        EXPECT_EQ(port, r.port) << "'" << r.value << "'";
        EXPECT_EQ(out.find("is no port") != std::string::npos, r.logged) << out;
    }

    xui32 ms = 0;
    haUtilGetLinkInfo(&ms);
    EXPECT_EQ(ms, 1000u);
    param(HA_LINK_INTERVAL_PARAM, "3");
    haUtilGetLinkInfo(&ms);
    EXPECT_EQ(ms, 3000u);
    param(HA_LINK_INTERVAL_PARAM, "x");
    haUtilGetLinkInfo(&ms);
    EXPECT_EQ(ms, 1000u);

    // A loopback name resolves here: the family and the host come with it.
    BkIPvMode mode = bkIPvModeMax;
    char host[HA_HOST_LEN] = {0};
    EXPECT_EQ(haUtilGetConnInfo(&mode, host, &port, nullptr), uTrue);
    EXPECT_TRUE(mode == bkIPvModeV6 ? strcmp(host, HA_LOOPBACK_V6) == 0
                                    : strcmp(host, HA_LOOPBACK_V4) == 0)
        << host;
}
