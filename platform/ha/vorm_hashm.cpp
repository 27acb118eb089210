// vorm-hashm: a stand-in for the platform's HA daemon on machines without
// it, for the HA segment only. It sizes the segment exactly as every process
// on the node does (from the same configuration source: the environment
// topology when X_CLUST_L exists, else the configuration segment), lays it
// out and fills it with the library's own creating form and loader, prints
// it, sets a virtual server's status or the node's mode, and removes it.
//
//   vorm-hashm create            create (or lay out again) and fill; it stays
//   vorm-hashm print             attach (as a process does) and print it
//   vorm-hashm status VSID STS   set a server's status: a number or UNKNOWN,
//                                ACTIVE, STANDBY, ACT_ALONE, SBY_ALONE
//   vorm-hashm mode MODE         set the node's mode (1 Running, 2 LockedRunning, 3 Dormant)
//   vorm-hashm remove            remove it
// Options before the command: -k KEY (the segment key; default the named
// key HA_SHMKEY of the configuration segment, else 0x3001), -v (log the
// library's lines to standard output).
#include "HaShm.h"
#include "ULog.h"
#include "UShm.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <unistd.h>

namespace {

int usage() {
    fprintf(stderr, "usage: vorm-hashm [-v] [-k KEY] create|print|remove\n"
                    "       vorm-hashm [-v] [-k KEY] status VSID STATUS\n"
                    "       vorm-hashm [-v] [-k KEY] mode MODE\n");
    return 2;
}

bool parseNum(const char* s, unsigned long max, unsigned long* out) {
    if (s == nullptr || *s == 0)
        return false;
    char* end = nullptr;
    errno = 0;
    unsigned long v = strtoul(s, &end, 0);
    if (errno != 0 || *end != 0 || v > max || s[0] == '-')
        return false;
    *out = v;
    return true;
}

bool parseStatus(const char* s, HaStatus* out) {
    static const struct {
        const char* name;
        HaStatus sts;
    } kNames[] = {{"UNKNOWN", haStatus_UNKNOWN},
                  {"ACTIVE", haStatus_ACTIVE},
                  {"STANDBY", haStatus_STANDBY},
                  {"ACT_ALONE", haStatus_ACT_ALONE},
                  {"SBY_ALONE", haStatus_SBY_ALONE}};
    for (const auto& n : kNames)
        if (strcmp(s, n.name) == 0) {
            *out = n.sts;
            return true;
        }
    unsigned long v = 0;
    if (!parseNum(s, 0xFFFFFFFFul, &v))
        return false;
    *out = (HaStatus)v;
    return true;
}

// The handle on an existing segment (null, after a message, when none).
HaShm* attach(key_t key) {
    if (uShmIsExist(key) < 0) {
        fprintf(stderr, "vorm-hashm: no HA segment under key 0x%x\n", (unsigned)key);
        return nullptr;
    }
    HaShm* shm = new (std::nothrow) HaShm(uFalse, key);
    if (shm == nullptr || !shm->mIsValid) {
        fprintf(stderr, "vorm-hashm: cannot attach the HA segment under key 0x%x\n", (unsigned)key);
        delete shm;
        return nullptr;
    }
    return shm;
}

int cmdCreate(key_t key) {
    // Without a topology every process would size the segment to nothing.
    if (!haUtilConfig()->Open()) {
        fprintf(stderr, "vorm-hashm: no topology: set X_CLUST_L or load the configuration "
                        "segment (with this host in it)\n");
        return 1;
    }
    HaShm* shm = new (std::nothrow) HaShm(uTrue, key);
    if (shm == nullptr || !shm->mIsValid) {
        fprintf(stderr, "vorm-hashm: cannot create the HA segment under key 0x%x\n", (unsigned)key);
        if (shm != nullptr)
            shm->mIsCreated = uFalse; // a segment we could not lay out is not ours to remove
        delete shm;
        return 1;
    }
    const bool loaded = shm->mInitLoading();
    printf("key 0x%x size %lu vclust %u/%u vserver %u/%u vip %u/%u\n", (unsigned)key,
           (unsigned long)shm->mShmSize, shm->mVClustArray->mHoldNum, shm->mMaxVClustNum,
           shm->mVServerArray->mHoldNum, shm->mMaxVServerNum, shm->mVIPArray->mHoldNum,
           shm->mMaxVIPNum);
    // The segment outlives the tool, as it outlives the daemon.
    shm->mIsCreated = uFalse;
    delete shm;
    if (!loaded) {
        fprintf(stderr, "vorm-hashm: loading the HA segment failed\n");
        return 1;
    }
    return 0;
}

template <class A> void printHead(A* arr) {
    static char buff[4096];
    if (arr->mPrint(buff, sizeof(buff), 0) > 0)
        fputs(buff, stdout);
}

int cmdPrint(key_t key) {
    HaShm* shm = attach(key);
    if (shm == nullptr)
        return 1;
    HaMode mode = (HaMode)0;
    xui32 ifidx = 0;
    shm->mGetHaMode(&mode);
    shm->mGetMcIfIdx(&ifidx);
    printf("key 0x%x size %lu\nmode %u %s\nmcifidx %u\n", (unsigned)key,
           (unsigned long)shm->mShmSize, (unsigned)mode, haMode2Str(mode), ifidx);
    xc8 text[HA_VIP_STR_LEN];
    printHead(shm->mVClustArray);
    for (xui32 s = 0; s < shm->mMaxVClustNum && s < shm->mVClustArray->mMaxEleId; ++s) {
        HaVClust vc;
        if (shm->mGetVClust((xVClustID)s, &vc) != nullptr && s < HA_SHM_MAX_ID8)
            printf("vclust %s\n", haVClust2Str(&vc, text));
    }
    printHead(shm->mVServerArray);
    for (xui32 s = 0; s < shm->mMaxVServerNum && s < shm->mVServerArray->mMaxEleId; ++s) {
        HaVServer vs;
        if (s < HA_SHM_MAX_ID8 && shm->mGetVServer((xVServerID)s, &vs) != nullptr)
            printf("vserver %s\n", haVServer2Str(&vs, text));
    }
    printHead(shm->mVIPArray);
    for (xui32 s = 0; s < shm->mMaxVIPNum && s < shm->mVIPArray->mMaxEleId; ++s) {
        HaVIP vip;
        if (shm->mGetVIP(s, &vip) != nullptr)
            printf("vip %s\n", haVIP2Str(&vip, text));
    }
    delete shm;
    return 0;
}

int cmdStatus(key_t key, const char* vsArg, const char* stsArg) {
    unsigned long vs = 0;
    HaStatus sts = haStatus_UNKNOWN;
    if (!parseNum(vsArg, 255, &vs) || !parseStatus(stsArg, &sts))
        return usage();
    HaShm* shm = attach(key);
    if (shm == nullptr)
        return 1;
    const bool ok = shm->mSetHaStatus((xVServerID)vs, sts);
    if (!ok)
        fprintf(stderr, "vorm-hashm: no virtual server %lu\n", vs);
    delete shm;
    return ok ? 0 : 1;
}

int cmdMode(key_t key, const char* modeArg) {
    unsigned long m = 0;
    if (!parseNum(modeArg, 0xFFFFFFFFul, &m))
        return usage();
    HaShm* shm = attach(key);
    if (shm == nullptr)
        return 1;
    const bool ok = shm->mSetHaMode((HaMode)m);
    delete shm;
    return ok ? 0 : 1;
}

int cmdRemove(key_t key) {
    xi32 id = uShmIsExist(key);
    if (id < 0) {
        fprintf(stderr, "vorm-hashm: no HA segment under key 0x%x\n", (unsigned)key);
        return 1;
    }
    return uShmDelete(id) == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    bool verbose = false;
    bool haveKey = false;
    unsigned long keyArg = 0;
    int opt;
    while ((opt = getopt(argc, argv, "vk:")) != -1) {
        if (opt == 'v')
            verbose = true;
        else if (opt == 'k' && parseNum(optarg, 0x7FFFFFFFul, &keyArg))
            haveKey = true;
        else
            return usage();
    }
    if (optind >= argc)
        return usage();
    g_logLev = verbose ? (0x3F1F00u | LOG_TTY) : 0;
    g_procMask = 0xFFFFFFFF;

    const std::string cmd = argv[optind];
    const int rest = argc - optind - 1;
    key_t key = (key_t)keyArg;
    if (cmd != "remove" || !haveKey) {
        // The source first: it opens the configuration client that the
        // named key comes from.
        haUtilConfig();
        if (!haveKey)
            haUtilGetShmKey(&key);
    }
    if (cmd == "create" && rest == 0)
        return cmdCreate(key);
    if (cmd == "print" && rest == 0)
        return cmdPrint(key);
    if (cmd == "status" && rest == 2)
        return cmdStatus(key, argv[optind + 1], argv[optind + 2]);
    if (cmd == "mode" && rest == 1)
        return cmdMode(key, argv[optind + 1]);
    if (cmd == "remove" && rest == 0)
        return cmdRemove(key);
    return usage();
}
