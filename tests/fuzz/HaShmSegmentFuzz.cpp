// Fuzz target: an HA segment damaged by its writer, read through every
// look-up of an attached handle.
//
// Input: pairs of (offset: 2 bytes, value: 1 byte) patched into a freshly
// laid out and loaded segment of small capacities (clusters 4, servers 4,
// VIPs 4); the look-ups must find or refuse records without reading outside
// the segment, and every list they return stays within 256 entries.
#include "HaNoopCfg.h"
#include "HaShm.h"
#include "ULog.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

// Both handles are built with this key, which is how the reader reaches the segment the daemon
// handle lays out.
const int kKey = 0x3FF1;

// A fixed topology: two clusters, three servers, two VIPs.
class Cfg : public hatest::NoopCfg {
  public:
    xui32 GetHostList(HaCfgHost* p) override {
        memset(p, 0, sizeof(*p));
        p[0].mHostID = 1;
        return 1;
    }
    // Host id is ignored. The server lists here have to agree with the mVCID values in
    // GetVServerList: servers 1 and 2 belong to cluster 1, server 3 to cluster 2. Only the two
    // entries returned are cleared, so the caller's array needs room for two.
    xui32 GetVClustList(xHostID, HaCfgVClust* p) override {
        memset(p, 0, 2 * sizeof(*p));
        p[0].mVCID = 1;
        strcpy(p[0].mName, "VC1");
        strcpy(p[0].mType, "SIP");
        p[0].mVServerNum = 2;
        p[0].mVServer[0] = 1;
        p[0].mVServer[1] = 2;
        p[1].mVCID = 2;
        strcpy(p[1].mType, "OAMS");
        p[1].mVServerNum = 1;
        p[1].mVServer[0] = 3;
        return 2;
    }
    // Every server carries block 40 plus one of its own (50, 51, 52), so in the unpatched topology
    // a look-up by block 40 matches several servers across both clusters.
    xui32 GetVServerList(xHostID, HaCfgVServer* p) override {
        memset(p, 0, 3 * sizeof(*p));
        for (int i = 0; i < 3; ++i) {
            p[i].mVSID = (xVServerID)(i + 1);
            p[i].mVCID = i < 2 ? 1 : 2;
            p[i].mHostID = 1;
            p[i].mBlockNum = 2;
            p[i].mBlockID[0] = 40;
            p[i].mBlockID[1] = (xBlockID)(50 + i);
        }
        return 3;
    }
    // The ids 1 and 3 leave a gap, so an id is not simply the entry's position plus one.
    xui32 GetVIPList(HaCfgVIP* p) override {
        memset(p, 0, 2 * sizeof(*p));
        p[0].mVIPID = 1;
        strcpy(p[0].mIP, "10.0.0.1");
        p[0].mVCID = 1;
        p[1].mVIPID = 3;
        strcpy(p[1].mIP, "10.0.0.3");
        p[1].mVCID = 2;
        return 2;
    }
    // Four of each exceeds the 2 clusters, 3 servers and 2 VIPs supplied, which leaves room for
    // unused entries.
    void GetMaxCapa(xui32* a, xui32* b, xui32* c) override { *a = *b = *c = 4; }
};

HaShm* daemon = nullptr;
HaShm* reader = nullptr;

// The creating handle removes the segment; the fuzzer ends through exit.
void release() {
    delete reader;
    delete daemon;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    g_logLev = 0;
    static Cfg cfg;
    static std::vector<char> pristine;
    // Set-up runs on the first input only; both handles then live until exit.
    if (daemon == nullptr) {
        daemon = new HaShm(uTrue, kKey, &cfg);
        if (!daemon->mIsValid || !daemon->mInitLoading())
            abort();
        atexit(release);
        // Copied after loading, so restoring it brings back the full topology and not just an
        // empty layout.
        pristine.assign(daemon->mShm, daemon->mShm + daemon->mShmSize);
        // Attached while the segment is still intact; the patches therefore strike a handle that
        // has already been accepted.
        reader = new HaShm(uFalse, kKey, &cfg);
        if (!reader->mIsValid)
            abort();
    }
    // Undoes the previous input's patches, so a crash reproduces from its own input alone.
    memcpy(daemon->mShm, pristine.data(), pristine.size());
    for (size_t i = 0; i + 3 <= size; i += 3) {
        // High byte first, wrapped to the segment size: bytes 01 02 FF put 0xFF at offset 258 if
        // the segment is longer than that. A leftover of one or two bytes is ignored.
        size_t off = ((size_t)data[i] << 8 | data[i + 1]) % pristine.size();
        daemon->mShm[off] = (char)data[i + 2];
    }

    HaVClust vc[256];
    HaVServer vs[256];
    xui8 ids[256];
    xui32 n = 0;
    // Ids 0 to 5 cover zero, the loaded ids and values above the capacity of 4.
    for (xui32 id = 0; id < 6; ++id) {
        reader->mGetVClust((xVClustID)id, nullptr);
        reader->mGetVServer((xVServerID)id, &vs[0]);
        reader->mGetVIP(id, nullptr);
        HaStatus st;
        reader->mGetHaStatus((xVServerID)id, &st);
        char name[64];
        reader->mGetVClustNameByID((xVClustID)id, name);
        xVServerID s;
        reader->mGetMyVServerIDByVClust((xVClustID)id, &s);
    }
    IpcID ipc;
    ipc.ipcid_i = 0x00012800;
    reader->mGetVServerByIpcID(&ipc, vs, &n);
    reader->mGetVClustByIpcID(&ipc, vc, &n);
    reader->mGetVServerByBlockID(40, vs, &n);
    reader->mGetVServerIDByBlockID(40, ids, &n);
    reader->mGetVClustByBlockID(40, vc, &n);
    reader->mGetVClustIDByBlockID(40, ids, &n);
    reader->mGetVServerByHostID(1, vs, &n);
    reader->mGetVServerIDByHostID(1, ids, &n);
    reader->mGetVClustByHostID(1, vc, &n);
    reader->mGetVClustIDByHostID(1, ids, &n);
    xVClustID c;
    xVServerID s;
    reader->mGetVClustIDByVIP("10.0.0.3", &c);
    reader->mGetVServerIDByName("VS1", &s);
    reader->mGetVClustIDByName("VC1", &c);
    reader->mGetVClustIDByType("SIP", ids, &n);
    if (n > 256)
        abort();
    char text[HA_VIP_STR_LEN];
    // A patch may have hidden id 1, so each result is tested for null before it is formatted.
    HaVClust* one = reader->mGetVClust(1, nullptr);
    if (one != nullptr)
        haVClust2Str(one, text);
    HaVServer* sv = reader->mGetVServer(1, nullptr);
    if (sv != nullptr)
        haVServer2Str(sv, text);
    HaVIP* vip = reader->mGetVIP(1, nullptr);
    if (vip != nullptr)
        haVIP2Str(vip, text);
    return 0;
}
