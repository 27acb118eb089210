// Fuzz target: a configuration segment spoiled by another process, read
// through the client's queries.
//
// Once: the segment is made in the supervisor's mode and filled from the
// tool's sample fixture. Each input is a list of patches, each patch
//   [where u8][offset u16 LE][length u8 % 17][bytes]
// with `where` naming one of the thirteen lists (the offset taken inside
// the list's head, or its whole region when the top bit is set) or the two
// information pages. The patches are written into the segment, the client
// opens it (attach and head checks), runs its queries and closes, and the
// segment's bytes are put back. Nothing may crash or read outside the
// segment; the queries' results are not judged.
#include "CfgSHMMng.h"
#include "CfgSegFixture.h"
#include "Scfg.h"
#include "ScfgQuery.h"
#include "ULog.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

struct Area {
    xc8* at;
    size_t size;
    size_t head;
};

CfgSHMMng* g_roda = nullptr;
std::vector<Area> g_areas;

template <class L> void addList(L* l, xui32 cap) {
    g_areas.push_back({reinterpret_cast<xc8*>(l), L::mGetRequiredSize(cap), L::kHeadSize});
}

void queries() {
    BlkIDList blks;
    scfgGetBlkIDList(&blks);
    IpcIDList ipcs;
    scfgGetBlkInstIDList(&ipcs);
    HostIDList hosts;
    scfgGetHostIDList(&hosts);
    SubsysIDList subs;
    scfgGetSubsysIDList(&subs);
    ScfgBlkInfo bi;
    ScfgHostInfo hi;
    for (xui8 id = 0; id < 12; id++) {
        scfgGetBlkInfo(static_cast<xBlockID>(id), &bi);
        scfgGetHostInfo(static_cast<xHostID>(id), &hi);
        scfgGetBlkHostIDList(static_cast<xBlockID>(id), &hosts);
        scfgGetHostBlkIpcIDList(static_cast<xHostID>(id), &ipcs);
        scfgGetSubsysBlkIDList(static_cast<xSubID>(id), &blks);
        LinkSet ls;
        scfgGetLinkSet(static_cast<xLinkSetID>(id), &ls);
        LinkSetIDList lsIds;
        scfgGetHostLinkSetIDList(static_cast<xHostID>(id), &lsIds);
        xc8 name[8];
        scfgGetBlkName(static_cast<xBlockID>(id), name, sizeof name);
        BkIPvMode mode;
        xc8 addr[64];
        scfgGetHostIpcAddr(static_cast<xHostID>(id), &mode, addr, sizeof addr);
    }
    scfgGetBlkInfo("SLD", &bi);
    // The sample's host is this machine ("@HOSTNAME").
    static char self[256] = {0};
    if (self[0] == 0)
        gethostname(self, sizeof self - 1);
    scfgGetHostInfo(self, &hi);
    xc8 value[16];
    scfgGetSysParamValue("VORM_PORT", value, sizeof value);
    scfgGetSysParamValue("DB_USER_PASSWD", value, sizeof value);
    xui32 key = 0;
    scfgGetShmKey("HA_SHMKEY", &key);
    scfgGetSemKey("IPC_SEMKEY", &key);
    ScfgBlkInstInfo ii;
    for (IpcID id : {IpcID{}, ipcs.mCnt > 0 ? ipcs.mList[0] : IpcID{}}) {
        scfgGetBlkInstInfo(id, &ii);
        xui16 port;
        scfgGetBlkInstPort(id, &port);
    }
    xui64 sig;
    scfgGetSignature(&sig);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_logLev = 0;
    // A level read from the spoiled segment may turn the log on: its file
    // lands in a private directory, not where the fuzzer was started.
    char dir[] = "/tmp/scfgseg-fuzz-XXXXXX";
    if (mkdtemp(dir) == nullptr || chdir(dir) != 0) {
        std::fprintf(stderr, "cannot make a private working directory\n");
        std::exit(1);
    }
    g_roda = new CfgSHMMng;
    if (!g_roda->mOpenSHM(CFGDA_RODA_MODE)) {
        std::fprintf(stderr, "cannot create the configuration segment (run under ns-run)\n");
        std::exit(1);
    }
    // The source tree's own path: __FILE__ may be relative to the build
    // directory, which is not where the fuzzer runs.
    std::string src = std::string(VORM_SOURCE_DIR) + "/platform/cfgseg/cfgseg-sample.txt";
    std::ifstream in(src);
    CfgSegFixture fx;
    int line = 0;
    std::string why;
    if (!in || !cfgSegParse(in, fx, &line, &why)) {
        std::fprintf(stderr, "cannot read %s\n", src.c_str());
        std::exit(1);
    }
    for (auto& s : fx.stores)
        s(*g_roda);
    g_roda->mSetLoadingStatus(fx.loading);
    g_roda->mSetSignature(fx.signature);
    CfgSHMMng& r = *g_roda;
    addList(r.mHIList, SCFG_MAX_HOST);
    addList(r.mShmKeyList, SCFG_MAX_SHMKEY);
    addList(r.mSemKeyList, SCFG_MAX_SEMKEY);
    addList(r.mSIList, SCFG_MAX_SUBSYS);
    addList(r.mBIList, SCFG_MAX_BLOCK);
    addList(r.mBFPList, SCFG_MAX_BFP);
    addList(r.mBIIList, SCFG_MAX_BII);
    addList(r.mVCList, SCFG_MAX_VCLUST);
    addList(r.mVCIPList, SCFG_MAX_VCLUSTIP);
    addList(r.mLSList, SCFG_MAX_LINKSET);
    addList(r.mSPList, SCFG_MAX_SYSPARAM);
    addList(r.mVSList, SCFG_MAX_VSERVER);
    addList(r.mBSList, SCFG_MAX_BLKSTS);
    g_areas.push_back({static_cast<xc8*>(r.sBSPtr), 2048, 2048});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    struct Saved {
        xc8* at;
        std::string bytes;
    };
    std::vector<Saved> saved;
    size_t i = 0;
    while (i + 4 <= size && saved.size() < 32) {
        const uint8_t where = data[i];
        const size_t off = data[i + 1] | (static_cast<size_t>(data[i + 2]) << 8);
        size_t len = data[i + 3] % 17;
        i += 4;
        if (len > size - i)
            len = size - i;
        const Area& a = g_areas[(where & 0x7F) % g_areas.size()];
        const size_t span = (where & 0x80) ? a.size : a.head;
        const size_t at = off % span;
        if (len > a.size - at)
            len = a.size - at;
        saved.push_back({a.at + at, std::string(a.at + at, len)});
        std::memcpy(a.at + at, data + i, len);
        i += len;
    }
    if (scfgOpen() == scfgRtnSucc) {
        queries();
        scfgClose();
    }
    for (size_t k = saved.size(); k-- > 0;)
        std::memcpy(saved[k].at, saved[k].bytes.data(), saved[k].bytes.size());
    return 0;
}
