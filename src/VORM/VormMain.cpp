// The process's entry: command line and start-up chain. The platform
// callbacks that it registers live in VormHandlers.cpp.
#include "VormHandlers.h"
#include "VormLog.h"
#include "VormVer.h"

#include "BkDPass.h"
#include "BkLogGate.h"
#include "BkWorld.h"
#include "DbmApp.h"
#include "DhLocUnmirrored.h"
#include "HaApi.h"
#include "IpcApp.h"
#include "IpcUtil.h"
#include "Scfg.h"
#include "SldApp.h"
#include "SldTrace.h"
#include "ULog.h"
#include "ULogOpen.h"
#include "USched.h"
#include "UShm.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <malloc.h>
#include <strings.h>
#include <sys/mman.h>

namespace {

const xc8* const kShmKeyName = "ZIDIZ_SHMKEY";
const xui16 kDefLdPort = 30009;
const xui32 kDefMaxUidNum = 1250000;

} // namespace

// The process's identity as the configuration segment gives it.
struct MyBlkInfo {
    xc8 mBlkName[64];
    xInstID mInstId;
    IpcID mIpcId;
    xHostID mHostId;
    BkIPvMode mIPVer;
    xc8 mLocalIp[47];
    xui16 mPort;
};

static MyBlkInfo sMyBlkInfo;
static SldAppInfo sSldAppInfo;

// A single all-zero row: the process handles no IPC messages of its own.
static IpcMsgHandler sVormIpcMsgHandler[] = {{nullptr, 0, nullptr, nullptr}};

// ---------------------------------------------------------------- start-up

Boolean getBlkInfo(xc8* blkName, xInstID instId, MyBlkInfo* info) {
    SLD_TRACE();
    snprintf(info->mBlkName, sizeof(info->mBlkName), "%s", blkName);
    info->mInstId = instId;
    if (scfgGetMyIpcID(blkName, instId, &info->mIpcId) != scfgRtnSucc) {
        VLOG(LOG_MAJ, "FAIL! scfgGetMyIpcID() [blkName=%s][instId=%d]", blkName, instId);
        return uFalse;
    }
    if (scfgGetMyHostID(&info->mHostId) != scfgRtnSucc) {
        VLOG(LOG_MAJ, "FAIL! scfgGetMyHostID()");
        return uFalse;
    }
    if (scfgGetHostIpcAddr(info->mHostId, &info->mIPVer, info->mLocalIp,
                           (xi32)sizeof(info->mLocalIp)) != scfgRtnSucc) {
        VLOG(LOG_MAJ, "FAIL! scfgGetHostIpcAddr() [hostId=%d]", info->mHostId);
        return uFalse;
    }
    if (scfgGetBlkInstPort(info->mIpcId, &info->mPort) != scfgRtnSucc) {
        VLOG(LOG_MAJ, "FAIL! scfgGetBlkInstPort() [ipcId=%d]", (xi32)info->mIpcId.ipcid_i);
        return uFalse;
    }
    VLOG(LOG_CRIT, "[blkName=%s][instId=%d][ipcId=%d][hostId=%d][localIp=%s][port=%d]",
         info->mBlkName, info->mInstId, (xi32)info->mIpcId.ipcid_i, info->mHostId, info->mLocalIp,
         info->mPort);
    return uTrue;
}

Boolean initHa(BkWorld* world, xc8* blkName, xInstID instId) {
    SLD_TRACE();
    if (haOpen(world, blkName, instId) != haRtn_SUCCESS) {
        VLOG(LOG_MAJ, "FAIL! haOpen()");
        return uFalse;
    }
    // A missing registration leaves the process running without that event.
    haRegEvent(haEventType_HA_STATUS_CHANGED, hHaStatusChanged, nullptr);
    haRegEvent(haEventType_SERVICE, hHaService, nullptr);
    return uTrue;
}

Boolean initIpc(BkWorld* world, MyBlkInfo* info) {
    SLD_TRACE();
    IpcInitOpt opt;
    ipcInitOptSetDefault(&opt);
    IpcRtn rtn = ipcInit(world, info->mBlkName, info->mInstId, sVormIpcMsgHandler, nullptr, &opt,
                         IpcEntityChoice_App, nullptr);
    if (rtn != ipcRtn_SUCCESS) {
        VLOG(LOG_MAJ, "FAIL! ipcInit(%s %u). err(%u:%s)", info->mBlkName, info->mInstId, (xui32)rtn,
             ipcRtn2Str(rtn));
        return uFalse;
    }
    rtn = ipcSetEventMon(hIpcEventMon, nullptr);
    if (rtn != ipcRtn_SUCCESS) {
        VLOG(LOG_MIN, "FAIL! ipcSetEventMon(). err(%u:%s)", (xui32)rtn, ipcRtn2Str(rtn));
        return uFalse;
    }
    return uTrue;
}

// The group whose members' spokes may open the descriptor link, besides
// this account: none (owner only) unless the parameter names one.
static xi32 spokeGroup() {
    xc8 value[64];
    if (scfgGetOptSysParamValue("SLD_SPOKE_GROUP", value, sizeof(value)) != scfgRtnSucc ||
        value[0] == 0)
        return -1;
    xi32 gid = bkDPassGroupId(value);
    if (gid <= 0) {
        VLOG(LOG_MAJ, "invalid SLD_SPOKE_GROUP: %s (spokes of this account only)", value);
        return -1;
    }
    VLOG(LOG_INFO, "SLD_SPOKE_GROUP %s [gid=%d]", value, gid);
    return gid;
}

Boolean setSldAppInfo(BkWorld* world, MyBlkInfo* blkInfo, SldAppInfo* info) {
    SLD_TRACE();
    HaVClust* vcList = nullptr;
    xui32 vcNum = 0;
    // A block of no cluster, or a cluster without an address, has no user
    // port to serve: stop rather than take a record the look-up never gave.
    if (haGetVClustByBlkName(blkInfo->mBlkName, &vcList, &vcNum) != haRtn_SUCCESS ||
        vcList == nullptr || vcNum == 0 || vcList[0].mVIPNum == 0) {
        VLOG(LOG_MAJ, "FAIL! haGetVClustByBlkName() [blkName=%s]", blkInfo->mBlkName);
        return uFalse;
    }
    HaVClust vc = vcList[0];
    HaVIP vip;
    memset(&vip, 0, sizeof(vip));
    if (haGetVClustIp(vc.mVIPID[0], &vip) != haRtn_SUCCESS) {
        VLOG(LOG_MAJ, "FAIL! haGetVClustIp() [vIpId=%d]", (xi32)vc.mVIPID[0]);
        return uFalse;
    }
    xc8 maxKey[12];
    if (scfgGetSysParamValue("SIP_LD_MAX_KEY_NUM", maxKey, sizeof(maxKey)) != scfgRtnSucc) {
        VLOG(LOG_CRIT, "FAIL! scfgGetSysParamValue() [paraName=%s]", "SIP_LD_MAX_KEY_NUM");
        maxKey[0] = 0;
    }

    memset(info, 0, sizeof(*info));
    info->mWorld = world;
    info->mVcId = vc.mID;
    info->mDpGroup = spokeGroup();
    info->mHostId = blkInfo->mHostId;
    info->mInstId = blkInfo->mInstId;
    info->mIPver = blkInfo->mIPVer;
    snprintf(info->mHostIp, sizeof(info->mHostIp), "%s", blkInfo->mLocalIp);
    snprintf(info->mVcIp, sizeof(info->mVcIp), "%.*s", (int)sizeof(vip.mIP), vip.mIP);

    xc8 port[64];
    if (scfgGetSysParamValue("VORM_PORT", port, sizeof(port)) == scfgRtnSucc) {
        VLOG(LOG_DEB3, "scfgGetSysParamValue(%s) = %s", "VORM_PORT", port);
        info->mLdPort = (xui16)atol(port);
    } else {
        info->mLdPort = kDefLdPort;
    }
    VLOG(LOG_INFO, "SLD_Port = %u", info->mLdPort);

    switch (blkInfo->mBlkName[0]) {
    case 'I':
        info->mAppType = sldIMSEntityICSCF;
        break;
    case 'P':
        info->mAppType = sldIMSEntityPCSCF;
        break;
    case 'S':
        info->mAppType = sldIMSEntitySCSCF;
        break;
    case 'L':
        info->mAppType = sldIMSEntitymVoIP;
        break;
    default:
        VLOG(LOG_CRIT, "invalid BlkName: %s", blkInfo->mBlkName);
        return uFalse;
    }
    snprintf(info->mAppName, sizeof(info->mAppName), "%s", blkInfo->mBlkName);
    info->mMaxUidNum = maxKey[0] != 0 ? (xui32)atol(maxKey) : kDefMaxUidNum;
    info->mMaxUidWcNum = info->mMaxUidNum / 10;
    VLOG(LOG_DEB2, "[maxUid=%d][maxWcUid=%d]", (xi32)info->mMaxUidNum, (xi32)info->mMaxUidWcNum);
    return uTrue;
}

Boolean initDbm(BkWorld* world, MyBlkInfo* info) {
    SLD_TRACE();
    DbmRtn rtn = dbmOpen(world, g_IpcEntity, info->mBlkName, info->mInstId, info->mIpcId, uTrue);
    if (rtn != dbmRtn_SUCCESS) {
        VLOG(LOG_MAJ, "FAIL! dbmOpen(). dbmRtn(%d)", (xi32)rtn);
        return uFalse;
    }
    rtn = dbmRegEvent(dbmEventType_DB_STATUS_CHANGED, handleDbm, nullptr);
    if (rtn != dbmRtn_SUCCESS) {
        VLOG(LOG_MIN, "FAIL! dbmRegEvent(DB_STATUS_CHANGED). dbmRtn(%u)", (xui32)rtn);
        return uFalse;
    }
    return uTrue;
}

// Segments this process creates take the platform's mode when one is set.
static void applyShmMode() {
    xc8 value[64];
    if (scfgGetOptSysParamValue("SHM_MODE", value, sizeof(value)) != scfgRtnSucc || value[0] == 0)
        return;
    char* end = nullptr;
    errno = 0;
    unsigned long mode = strtoul(value, &end, 8);
    if (errno != 0 || end == value || *end != 0 || mode > 07777) {
        VLOG(LOG_MAJ, "invalid SHM_MODE: %s", value);
        return;
    }
    uShmSetMode((xui32)mode);
}

// Files this process creates take the platform's mode when one is set
// (0640 otherwise); the files made before the parameter could be read
// take it too.
static void applyLogFileMode() {
    xc8 value[64];
    if (scfgGetOptSysParamValue("LOG_FILE_MODE", value, sizeof(value)) != scfgRtnSucc ||
        value[0] == 0)
        return;
    xui32 mode = 0;
    if (uLogParseMode(value, &mode) != uTrue) {
        VLOG(LOG_MAJ, "invalid LOG_FILE_MODE: %s", value);
        return;
    }
    uLogSetFileMode(mode);
}

// Keys of location changes not mirrored that table control lets wait to
// be written by key before it waits itself (DhLocUnmirrored.h).
static void applyUnmirroredMax() {
    xc8 value[64];
    if (scfgGetOptSysParamValue("SLD_UNMIRRORED_MAX_KEYS", value, sizeof(value)) != scfgRtnSucc ||
        value[0] == 0)
        return;
    char* end = nullptr;
    errno = 0;
    const unsigned long n = strtoul(value, &end, 10);
    if (errno != 0 || end == value || *end != 0 || value[0] == '-' || n < 1 || n > 10000000) {
        VLOG(LOG_MAJ, "invalid SLD_UNMIRRORED_MAX_KEYS: %s (%u kept)", value,
             DhLocUnmirrored::kMaxKeys);
        return;
    }
    DhLocUnmirrored::kMaxKeys = (xui32)n;
    VLOG(LOG_INFO, "SLD_UNMIRRORED_MAX_KEYS %u", DhLocUnmirrored::kMaxKeys);
}

// The command line's texts go to standard output, before the log is open;
// each ends its line.
static void usage(const char* prog) {
    printf("%s : use option '-b BlkName'\n", prog);
    fflush(stdout);
    exit(1);
}

static void help(const char* prog) {
    printf("usage: %s -b BlkName [-i InstId]\n"
           "       %s -v | -ver\n"
           "  -b BlkName  block name (at most 63 characters)\n"
           "  -i InstId   instance: 0 the hub (the default), 1 the worker\n"
           "  -v, -ver    print the version and exit\n",
           prog, prog);
    fflush(stdout);
    exit(0);
}

// A bad command line stops the start: a process that guessed would run as
// another instance than the one asked for.
[[noreturn]] static void refuse(const char* prog) {
    printf("%s : see '%s --help'\n", prog, prog);
    fflush(stdout);
    exit(1);
}

// An instance number: decimal digits only, within the 8 bits it is kept in.
static bool parseInstId(const char* text, xInstID* out) {
    if (text == nullptr || text[0] == 0 || strlen(text) > 3)
        return false;
    unsigned long v = 0;
    for (const char* p = text; *p != 0; p++) {
        if (*p < '0' || *p > '9')
            return false;
        v = v * 10 + (unsigned long)(*p - '0');
    }
    if (v > 255)
        return false;
    *out = (xInstID)v;
    return true;
}

int main(int argc, char** argv) {
    for (int i = 1; i < argc; i++) {
        if (strcasecmp(argv[i], "-ver") == 0 || strcasecmp(argv[i], "-v") == 0) {
            print_version();
            exit(0);
        }
    }

    xc8 blkName[64] = {0};
    xInstID instId = 0;
    bool haveBlk = false;
    int opt;
    // Our own line stands for a bad option; the C library says nothing.
    opterr = 0;
    static const struct option longOpts[] = {{"help", no_argument, nullptr, 'h'},
                                             {nullptr, 0, nullptr, 0}};
    // The leading ':' tells a missing argument (':') from an unknown option.
    while ((opt = getopt_long(argc, argv, ":i:b:h", longOpts, nullptr)) != -1) {
        switch (opt) {
        case 'b':
            // The name buffers hold 63 characters: a longer name is no name.
            if (strlen(optarg) >= sizeof(blkName) || optarg[0] == 0)
                usage(argv[0]);
            snprintf(blkName, sizeof(blkName), "%s", optarg);
            haveBlk = true;
            break;
        case 'i':
            if (!parseInstId(optarg, &instId)) {
                printf("%s : option '-i' takes an instance number from 0 to 255, not '%s'\n",
                       argv[0], optarg);
                refuse(argv[0]);
            }
            break;
        case 'h':
            help(argv[0]);
            break;
        case ':':
            printf("%s : option '-%c' requires an argument\n", argv[0], optopt);
            refuse(argv[0]);
            break;
        default: {
            // A long option is named as it was typed, a letter by itself.
            const char* typed = optind > 1 ? argv[optind - 1] : "";
            if (strncmp(typed, "--", 2) == 0)
                printf("%s : unknown option '%.*s'\n", argv[0], (int)strcspn(typed, "="), typed);
            else
                printf("%s : unknown option '-%c'\n", argv[0], optopt);
            refuse(argv[0]);
            break;
        }
        }
    }
    if (optind < argc) {
        printf("%s : unexpected argument '%s'\n", argv[0], argv[optind]);
        refuse(argv[0]);
    }
    if (!haveBlk)
        usage(argv[0]);

    uLogOpen(blkName, instId, nullptr, nullptr);

    // Large buffers (read buffers, send queues) come from the system and go
    // back to it when freed: with the threshold fixed, the allocator never
    // raises it and keeps a freed queue in the locked heap instead.
    if (mallopt(M_MMAP_THRESHOLD, 128 * 1024) != 1)
        VLOG(LOG_MAJ, "FAIL! mallopt(M_MMAP_THRESHOLD)");

    if (mlockall(MCL_CURRENT | MCL_FUTURE) != 0) {
        int err = errno;
        VLOG(LOG_CRIT, "FAIL! mlockall(MCL_CURRENT | MCL_FUTURE) [err=%u:%s]", (xui32)err,
             strerror(err));
        exit(1);
    }
    VLOG(LOG_CRIT, "OK! mlockall(MCL_CURRENT | MCL_FUTURE)");

    if (uSetSchedPri(0, USCHED_SCHED_FIFO, -20) == uTrue)
        VLOG(LOG_CRIT, "OK! uSetSchedPri(0, USCHED_SCHED_FIFO, -20)");
    else
        VLOG(LOG_CRIT, "FAIL! uSetSchedPri(0, USCHED_SCHED_FIFO, -20)");

    BkWorldOpt wopt;
    bkWorldOptSetDefault(bkWorld_Select, &wopt);
    BkWorld* world = nullptr;
    if (bkWorldInit(bkWorld_Select, argc, argv, wopt, &world) != bkRtn_SUCCESS) {
        VLOG(LOG_CRIT, "FAIL! bkWorldInit()");
        exit(1);
    }

    if (scfgOpen() != scfgRtnSucc) {
        VLOG(LOG_CRIT, "FAIL! scfgOpen()");
        exit(1);
    }
    applyShmMode();
    applyLogFileMode();
    applyUnmirroredMax();

    if (getBlkInfo(blkName, instId, &sMyBlkInfo) != uTrue) {
        VLOG(LOG_CRIT, "FAIL! getBlkInfo()");
        exit(1);
    }
    if (scfgStartTimestamp(world, sMyBlkInfo.mIpcId) != scfgRtnSucc) {
        VLOG(LOG_CRIT, "FAIL! scfgStartTimestamp() [ipcId=%d]", (xi32)sMyBlkInfo.mIpcId.ipcid_i);
        exit(1);
    }
    if (scfgPutVersion(sMyBlkInfo.mIpcId, VORM_RELEASE, g_vormBuildTime) != scfgRtnSucc) {
        VLOG(LOG_CRIT, "FAIL! scfgPutVersion() [ipcId=%d][release=%s][time=%s]",
             (xi32)sMyBlkInfo.mIpcId.ipcid_i, VORM_RELEASE, g_vormBuildTime);
        exit(1);
    }
    if (initHa(world, sMyBlkInfo.mBlkName, sMyBlkInfo.mInstId) != uTrue) {
        VLOG(LOG_CRIT, "FAIL! initHa() [blkName=%s][instId=%d]", sMyBlkInfo.mBlkName,
             sMyBlkInfo.mInstId);
        exit(1);
    }
    if (initIpc(world, &sMyBlkInfo) != uTrue) {
        VLOG(LOG_CRIT, "FAIL! initIpc() [blkNam=%s][instId=%d]", sMyBlkInfo.mBlkName,
             sMyBlkInfo.mInstId);
        exit(1);
    }
    if (setSldAppInfo(world, &sMyBlkInfo, &sSldAppInfo) != uTrue) {
        VLOG(LOG_CRIT, "FAIL! setSldAppInfo() [blkName=%s][instId=%d]", sMyBlkInfo.mBlkName,
             sMyBlkInfo.mInstId);
        exit(1);
    }
    xui32 shmKey = 0;
    if (scfgGetShmKey(kShmKeyName, &shmKey) != scfgRtnSucc) {
        VLOG(LOG_CRIT, "FAIL! scfgGetShmKey() [keyName=%s]", kShmKeyName);
        exit(1);
    }
    gSldApp = new (std::nothrow) SldApp(&sSldAppInfo, shmKey, uTrue);
    if (gSldApp == nullptr)
        exit(1);
    if (initDbm(world, &sMyBlkInfo) != uTrue) {
        VLOG(LOG_CRIT, "FAIL! initDbm() [blkNam=%s][instId=%d]", sMyBlkInfo.mBlkName,
             sMyBlkInfo.mInstId);
        exit(1);
    }

    if (bkWorldRun(world) != bkRtn_SUCCESS) {
        VLOG(LOG_CRIT, "FAIL! bkWorldRun()");
        exit(1);
    }
    // The counts the log gates still hold go to the log before it closes.
    BkLogGate::sFlushAll();
    haClose();
    scfgClose();
    uLogClose();
    bkWorldCleanUp(world);
    return 0;
}
