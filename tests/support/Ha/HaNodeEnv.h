// The node topology of the HA tests in the environment (the process's
// configuration source is the environment topology, chosen once, so a
// global NodeEnv puts it in place before main runs), without GoogleTest,
// so benchmarks use the same node.
//
// The node: this host is host 1, "remote" host 2. Blocks SLD (7) and DBRM (9).
// Cluster 1 "vc1" (SIP): servers 1 (host 1, SLD) and 2 (host 2, SLD).
// Cluster 2 "vc2" (OAMS): server 3 (host 1, SLD and DBRM).
// Cluster 3 "vc3" (SIP): servers 4 (host 1, DBRM) and 5 (host 2, DBRM).
// Virtual IPs 5 (cluster 1, 10.0.0.5) and 6 (cluster 2, 10.0.0.6).
#ifndef VORM_TEST_HANODEENV_H
#define VORM_TEST_HANODEENV_H

#include "HaShm.h"
#include "UShm.h"

#include <cstdlib>
#include <string>
#include <unistd.h>

namespace hatest {

inline std::string hostName() {
    char h[64] = {0};
    gethostname(h, sizeof(h) - 1);
    return h;
}

struct NodeEnv {
    NodeEnv() {
        const std::string me = hostName();
        setenv("X_HOST_L", (me + " remote").c_str(), 1);
        setenv(("H_" + me).c_str(), "1 2 7 9", 1);
        setenv("H_remote", "2 2 7 9", 1);
        setenv("X_BLOCK_L", "SLD DBRM", 1);
        setenv("B_SLD", "7 30009", 1);
        setenv("B_DBRM", "9 30100", 1);
        setenv("X_CLUST_L", "vc1 vc2 vc3", 1);
        setenv("C_vc1", "1 SIP 2 1 2", 1);
        setenv("C_vc2", "2 OAMS 1 3", 1);
        setenv("C_vc3", "3 SIP 2 4 5", 1);
        setenv("X_SERVER_L", "vs1 vs2 vs3 vs4 vs5", 1);
        setenv("S_vs1", "1 1 1 7", 1);
        setenv("S_vs2", "2 2 1 7", 1);
        setenv("S_vs3", "3 1 2 7 9", 1);
        setenv("S_vs4", "4 1 1 9", 1);
        setenv("S_vs5", "5 2 1 9", 1);
        setenv("X_VIP_L", "vip5 vip6", 1);
        setenv("V_vip5", "5 10.0.0.5 255.255.255.0 1 0", 1);
        setenv("V_vip6", "6 10.0.0.6 255.0.0.0 2 0", 1);
    }
};

// Removes the HA segment under the default key (the one every process of
// the test uses: there is no configuration segment).
inline void removeSegment() {
    xi32 id = uShmIsExist(HA_SHM_DEF_KEY);
    if (id >= 0)
        uShmDelete(id);
}

} // namespace hatest

#endif
