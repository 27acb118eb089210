// Configuration and HA segments made by the stand-in tools run as other
// processes: the tools' paths, a runner that collects their output, a
// fixture text with this host's name put in before the loader reads it, and
// the configuration client opened on (and the segment removed after) a load.
#ifndef VORM_TEST_SCFGTOOLFIXTURE_H
#define VORM_TEST_SCFGTOOLFIXTURE_H

#include "CfgSHMMng.h"
#include "Scfg.h"
#include "UShm.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace scfgtest {

const std::string kCfgTool = std::string(VORM_TEST_BINARY_DIR) + "/platform/cfgseg/vorm-cfgseg";
const std::string kHaTool = std::string(VORM_TEST_BINARY_DIR) + "/platform/ha/vorm-hashm";

// Runs a command through the shell; its exit status (-1 when it did not
// exit), with stdout and stderr in `out`.
inline int run(const std::string& cmd, std::string* out) {
    out->clear();
    FILE* p = popen((cmd + " 2>&1").c_str(), "r");
    if (p == nullptr)
        return -1;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out->append(buf, n);
    int st = pclose(p);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

inline std::string hostName() {
    char h[128] = {0};
    gethostname(h, sizeof(h) - 1);
    return h;
}

// Writes the fixture text at `from` to `to` with every @MYHOST@ replaced
// by `host`; false when `from` cannot be read.
inline bool fixtureForHost(const std::string& from, const std::string& host,
                           const std::string& to) {
    std::ifstream in(from);
    if (!in.good())
        return false;
    std::stringstream ss;
    ss << in.rdbuf();
    std::string text = ss.str();
    const std::string mark = "@MYHOST@";
    for (size_t p; (p = text.find(mark)) != std::string::npos;)
        text.replace(p, mark.size(), host);
    std::ofstream(to) << text;
    return true;
}

// Loads the fixture text at `from`, made for `host`, through the tool (the
// text written to `to`) and opens the configuration client on the segment.
inline void loadForHost(const std::string& from, const std::string& host, const std::string& to) {
    ASSERT_TRUE(fixtureForHost(from, host, to)) << from;
    std::string out;
    ASSERT_EQ(run(kCfgTool + " load " + to, &out), 0) << out;
    ASSERT_EQ(scfgOpen(), scfgRtnSucc);
}

// Closes the configuration client and removes the segment the tool made.
inline void unloadCfgSeg() {
    if (scfgIsOpen())
        scfgClose();
    if (gShmMng.mIsOpen())
        gShmMng.mCloseSHM();
    xi32 id = uShmIsExist(CFGSHM_KEY);
    if (id >= 0)
        uShmDelete(id);
}

} // namespace scfgtest

#endif
