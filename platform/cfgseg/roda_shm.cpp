// vorm-cfgseg: a stand-in for the platform's supervisor (RODA) on machines
// without it. It creates the configuration segment (key 0x5001, 16 MiB) with
// the same layout code as the processes that attach it, fills it from a
// small text fixture, prints it back in the same format, and removes it.
//
//   vorm-cfgseg load FILE       create the segment and fill it; it stays
//   vorm-cfgseg dump            attach it (as an application does) and print it
//   vorm-cfgseg remove          remove it
//   vorm-cfgseg roundtrip FILE  load, dump and remove in one go
//   vorm-cfgseg loglevel IPCID LEVEL [MASK]
//                               set a block instance's log level (and module
//                               mask) in its status record, as the supervisor
//                               does; the process adopts it at its next
//                               heartbeat. "+BITS" adds bits to the value in
//                               the record, "-BITS" takes them away (the level
//                               word also holds the log's destinations)
//   -v before the command logs the manager's lines to standard output.
//   -m MODE before the command: permission bits (octal) of the segment it
//   creates, as SHM_MODE sets them for the system's processes; 0660 when
//   not given.
//
// Fixture format: one record per line; blank lines and lines starting with
// '#' are ignored. Fields are separated by blanks; a field may be written
// "in double quotes" to hold blanks or to be empty (""). Lists are
// comma-separated, "-" when empty. Numbers are decimal or 0x-hexadecimal;
// an instance address (IpcID) is host.block.instance. The dump prints every
// list in slot order, numbers as below (keys and log words in hex), so a
// fixture written that way is printed back byte for byte.
//
//   loading   <0|1>                 supervisor's loading-complete flag
//   signature <number>
//   host      <id> <name> <sts> <subsys,..> <block,..> <ipcid,..>
//             (name "@HOSTNAME": this machine's host name, which every
//             process looks itself up by; the dump prints the name itself)
//   subsys    <id> <name> <block,..>
//   block     <id> <name> <durvan> <maxInst> <maxStamp> <order> <prio> <loading>
//             <file> <inst:port,..>
//   bfp       <block> <act> <stby> <actAlone> <stbyAlone>
//   bii       <id> <block> <inst> <arg>
//   shmkey    <name> <key>
//   semkey    <name> <key>
//   vclust    <id> <name> <type> <vserver,..>
//   vserver   <id> <name> <host> <subsys,..>
//   vcip      <id> <name> <vclust> <addr> <mask> <ipvmode> <linkset,..>
//   linkset   <id> <name> <type> <host> <ipvmode> <ip> <mask> <link,..>
//   param     <name> <value>
//   blksts    <ipcid> <name> <port> <pid> <sts> <rwho> <drsn> <logLevel> <logMask>
//             <comp> <loadTime> <version> <compileTime> <execCmd>
//
// A sample lives beside this file: platform/cfgseg/cfgseg-sample.txt.
#include "CfgSHMMng.h"
#include "CfgSegFixture.h"
#include "ULog.h"
#include "UShm.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

bool parseFile(const char* path, CfgSegFixture& fx) {
    std::ifstream in(path);
    if (!in) {
        fprintf(stderr, "vorm-cfgseg: cannot read %s: %s\n", path, strerror(errno));
        return false;
    }
    int no = 0;
    std::string why;
    if (!cfgSegParse(in, fx, &no, &why)) {
        fprintf(stderr, "vorm-cfgseg: %s:%d: %s\n", path, no, why.c_str());
        return false;
    }
    return true;
}

// ------------------------------------------------------------ printing

std::string q(const xc8* s) {
    std::string v(s);
    if (v.empty() || v.find_first_of(" \t") != std::string::npos || v[0] == '#' || v[0] == '"')
        return "\"" + v + "\"";
    return v;
}

template <class L> std::string idList(const L& l) {
    if (l.mCnt == 0)
        return "-";
    std::string out;
    for (xui32 k = 0; k < l.mCnt; ++k)
        out += (k ? "," : "") + std::to_string((unsigned)l.mList[k]);
    return out;
}

std::string ipcStr(IpcID id) {
    char b[32];
    snprintf(b, sizeof b, "%u.%u.%u", id.ipcid_s.mHostID, id.ipcid_s.mBlkID, id.ipcid_s.mInstID);
    return b;
}

// Walks slots 0 .. bound-1 of one list through the manager's getters.
xui32 bound(CfgSHMMng& m, CFGSHM_DATA_TYPE t) {
    xui32 b = 0;
    return m.mGetMaxEleID(t, &b) ? b : 0;
}

void dumpAll(CfgSHMMng& m, FILE* out) {
    Boolean loading = uFalse;
    xui64 sig = 0;
    m.mGetLoadingStatus(&loading);
    m.mGetSignature(&sig);
    fprintf(out, "loading %d\n", (int)loading);
    fprintf(out, "signature %" PRIu64 "\n", sig);

    for (xui32 k = 0, b = bound(m, CFGSHM_HOST_INFO); k < b && k < SCFG_MAX_HOST; ++k) {
        static HostInfo r;
        if (!m.mGetHostInfo((xHostID)k, &r))
            continue;
        std::string ipcs = r.mIpcIDList.mCnt ? "" : "-";
        for (xui32 i = 0; i < r.mIpcIDList.mCnt; ++i)
            ipcs += (i ? "," : "") + ipcStr(r.mIpcIDList.mList[i]);
        fprintf(out, "host %u %s %d %s %s %s\n", r.mID, q(r.mName).c_str(), (int)r.mSts,
                idList(r.mSubsysIDList).c_str(), idList(r.mBlkIDList).c_str(), ipcs.c_str());
    }
    for (xui32 k = 0, b = bound(m, CFGSHM_SUB_INFO); k < b && k < SCFG_MAX_SUBSYS; ++k) {
        SubsysInfo r;
        if (m.mGetSubsysInfo((xSubID)k, &r))
            fprintf(out, "subsys %u %s %s\n", r.mID, q(r.mName).c_str(),
                    idList(r.mBlkIDList).c_str());
    }
    for (xui32 k = 0, b = bound(m, CFGSHM_BLK_INFO); k < b && k < SCFG_MAX_BLOCK; ++k) {
        BlkInfo r;
        if (!m.mGetBlkInfo((xBlockID)k, &r))
            continue;
        std::string ports;
        for (xui32 i = 0; i < 256; ++i)
            if (r.mPort[i] != 0)
                ports += (ports.empty() ? "" : ",") + std::to_string(i) + ":" +
                         std::to_string(r.mPort[i]);
        fprintf(out, "block %u %s %d %u %u %u %d %d %s %s\n", r.mID, q(r.mName).c_str(),
                (int)r.mIsDurvan, r.mMaxInst, r.mMaxStamp, r.mOrder, (int)r.mPrio, (int)r.mLoading,
                q(r.mFileName).c_str(), ports.empty() ? "-" : ports.c_str());
    }
    for (xui32 k = 0, b = bound(m, CFGSHM_BFP); k < b && k < SCFG_MAX_BFP; ++k) {
        BFProc r;
        if (m.mGetBFPIDX(k, &r))
            fprintf(out, "bfp %u %d %d %d %d\n", r.mID, (int)r.mAct, (int)r.mStby, (int)r.mActAlone,
                    (int)r.mStbyAlone);
    }
    for (xui32 k = 0, b = bound(m, CFGSHM_BII); k < b && k < SCFG_MAX_BII; ++k) {
        BIInfo r;
        if (m.mGetBIIIDX(k, &r))
            fprintf(out, "bii %u %u %u %s\n", r.mID, r.mBlkID, r.mInstID, q(r.mArg).c_str());
    }
    for (xui32 k = 0, b = bound(m, CFGSHM_SHMKEY_INFO); k < b && k < SCFG_MAX_SHMKEY; ++k) {
        ShmKeyInfo r;
        if (m.mGetShmKeyInfo(k, &r))
            fprintf(out, "shmkey %s 0x%x\n", q(r.mName).c_str(), r.mKey);
    }
    for (xui32 k = 0, b = bound(m, CFGSHM_SEMKEY_INFO); k < b && k < SCFG_MAX_SEMKEY; ++k) {
        SemKeyInfo r;
        if (m.mGetSemKeyInfo(k, &r))
            fprintf(out, "semkey %s 0x%x\n", q(r.mName).c_str(), r.mKey);
    }
    for (xui32 k = 0, b = bound(m, CFGSHM_VCLUST_INFO); k < b && k < 256; ++k) {
        VClusInfo r;
        if (m.mGetVClusInfo((xVClustID)k, &r))
            fprintf(out, "vclust %u %s %s %s\n", r.mID, q(r.mName).c_str(), q(r.mType).c_str(),
                    idList(r.mVServIDList).c_str());
    }
    for (xui32 k = 0, b = bound(m, CFGSHM_VSERV_INFO); k < b && k < 256; ++k) {
        VServInfo r;
        if (m.mGetVServInfo((xVServerID)k, &r))
            fprintf(out, "vserver %u %s %u %s\n", r.mID, q(r.mName).c_str(), r.mHostID,
                    idList(r.mSubsysIDList).c_str());
    }
    for (xui32 k = 0, b = bound(m, CFGSHM_VCLUTIP); k < b && k < SCFG_MAX_VCLUSTIP; ++k) {
        VClusIP r;
        if (m.mGetVClusIP((xVClustIPID)k, &r))
            fprintf(out, "vcip %u %s %u %s %s %d %s\n", r.mID, q(r.mName).c_str(), r.mVClusID,
                    q(r.mVCIPAddr).c_str(), q(r.mVCIPMask).c_str(), (int)r.mIPvMode,
                    idList(r.mLinkSetIDList).c_str());
    }
    for (xui32 k = 0, b = bound(m, CFGSHM_LINKSET); k < b && k < SCFG_MAX_LINKSET; ++k) {
        LinkSet r;
        if (!m.mGetLinkSet((xLinkSetID)k, &r))
            continue;
        std::string links = r.mLinkList.mCnt ? "" : "-";
        for (xui32 i = 0; i < r.mLinkList.mCnt; ++i)
            links += (i ? "," : "") + std::string(r.mLinkList.mList[i]);
        fprintf(out, "linkset %u %s 0x%x %u %d %s %s %s\n", r.mID, q(r.mName).c_str(), r.mType,
                r.mHostID, (int)r.mIPvMode, q(r.mHostIP).c_str(), q(r.mHostIPMask).c_str(),
                links.c_str());
    }
    for (xui32 k = 0, b = bound(m, CFGSHM_SYSPARAM); k < b && k < SCFG_MAX_SYSPARAM; ++k) {
        SysParam r;
        if (m.mGetSysParam(k, &r))
            fprintf(out, "param %s %s\n", q(r.mName).c_str(), q(r.mValue).c_str());
    }
    for (xui32 k = 0, b = bound(m, CFGSHM_BLK_STS); k < b && k < SCFG_MAX_BLKSTS; ++k) {
        BlkSts r;
        if (!m.mGetBlkSts(k, &r))
            continue;
        fprintf(out, "blksts %s %s %u %d %d %d %d 0x%x 0x%x %d %lld %s %s %s\n",
                ipcStr(r.mIpcID).c_str(), q(r.mName).c_str(), r.mPort, (int)r.mPid, (int)r.mBlkSts,
                (int)r.mRWho, (int)r.mDRsn, r.mLogLevel, r.mLogMask, (int)r.mComp,
                (long long)r.mLoadTime, q(r.mVersion).c_str(), q(r.mCompileTime).c_str(),
                q(r.mExecCmd).c_str());
    }
}

// ------------------------------------------------------------ commands

// The supervisor's manager is never closed on success: closing it would
// remove the segment, which must outlive this tool.
CfgSHMMng* gRoda = nullptr;

int cmdLoad(const char* path) {
    CfgSegFixture fx;
    if (!parseFile(path, fx))
        return 1;
    gRoda = new CfgSHMMng;
    if (!gRoda->mOpenSHM(CFGDA_RODA_MODE)) {
        fprintf(stderr, "vorm-cfgseg: cannot create segment 0x%x (does it exist already?)\n",
                CFGSHM_KEY);
        return 1;
    }
    size_t n = 0;
    for (auto& s : fx.stores) {
        ++n;
        if (!s(*gRoda)) {
            fprintf(stderr, "vorm-cfgseg: record %zu of %s refused: %s\n", n, path,
                    errorData.string);
            gRoda->mCloseSHM();
            return 1;
        }
    }
    gRoda->mSetLoadingStatus(fx.loading);
    gRoda->mSetSignature(fx.signature);
    return 0;
}

int cmdDump() {
    if (!gShmMng.mOpenSHM(CFGDA_APP_MODE)) {
        fprintf(stderr, "vorm-cfgseg: cannot attach segment 0x%x\n", CFGSHM_KEY);
        return 1;
    }
    dumpAll(gShmMng, stdout);
    fflush(stdout);
    gShmMng.mCloseSHM();
    return 0;
}

int cmdRemove() {
    xi32 id = uShmIsExist(CFGSHM_KEY);
    if (id < 0) {
        fprintf(stderr, "vorm-cfgseg: no segment 0x%x\n", CFGSHM_KEY);
        return 1;
    }
    if (uShmDelete(id) != 0) {
        fprintf(stderr, "vorm-cfgseg: cannot remove segment 0x%x\n", CFGSHM_KEY);
        return 1;
    }
    return 0;
}

// A number of at most 32 bits, decimal or 0x-hexadecimal.
bool u32Of(const char* s, xui32* out) {
    if (s[0] == '+' || s[0] == '-')
        ++s;
    char* end = nullptr;
    errno = 0;
    unsigned long long v = strtoull(s, &end, 0);
    if (errno != 0 || end == s || *end != 0 || v > 0xFFFFFFFFull || s[0] < '0' || s[0] > '9')
        return false;
    *out = (xui32)v;
    return true;
}

int cmdLogLevel(const char* ipc, const char* level, const char* mask) {
    unsigned h = 0, b = 0, i = 0;
    char tail = 0;
    xui32 lev = 0, msk = 0;
    if (sscanf(ipc, "%u.%u.%u%c", &h, &b, &i, &tail) != 3 || h > 255 || b > 255 || i > 255 ||
        !u32Of(level, &lev) || (mask != nullptr && !u32Of(mask, &msk))) {
        fprintf(stderr, "vorm-cfgseg: loglevel host.block.instance level [mask]\n");
        return 2;
    }
    if (!gShmMng.mOpenSHM(CFGDA_APP_MODE)) {
        fprintf(stderr, "vorm-cfgseg: cannot attach segment 0x%x\n", CFGSHM_KEY);
        return 1;
    }
    IpcID id;
    id.ipcid_i = 0;
    id.ipcid_s.mHostID = (xHostID)h;
    id.ipcid_s.mBlkID = (xBlockID)b;
    id.ipcid_s.mInstID = (xInstID)i;
    BlkSts r;
    int rc = 0;
    if (!gShmMng.mGetBlkSts(id, &r)) {
        fprintf(stderr, "vorm-cfgseg: no status record for %s\n", ipc);
        rc = 1;
    } else {
        auto apply = [](const char* text, xui32 v, xui32 old) {
            return text[0] == '+' ? old | v : text[0] == '-' ? old & ~v : v;
        };
        r.mLogLevel = apply(level, lev, r.mLogLevel);
        if (mask != nullptr)
            r.mLogMask = apply(mask, msk, r.mLogMask);
        if (!gShmMng.mSetBlkSts(r, uTrue)) {
            fprintf(stderr, "vorm-cfgseg: status record of %s refused: %s\n", ipc,
                    errorData.string);
            rc = 1;
        }
    }
    gShmMng.mCloseSHM();
    return rc;
}

int usage() {
    fprintf(stderr, "usage: vorm-cfgseg [-v] [-m MODE] load FILE | dump | remove | roundtrip FILE"
                    " | loglevel IPCID LEVEL [MASK]\n");
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    g_logLev = 0;
    int a = 1;
    if (a < argc && strcmp(argv[a], "-v") == 0) {
        g_logLev = LOG_INFO | LOG_WARN | LOG_MIN | LOG_MAJ | LOG_CRIT | LOG_TTY;
        g_procMask = 0xFFFFFFFF;
        ++a;
    }
    if (a + 1 < argc && strcmp(argv[a], "-m") == 0) {
        char* end = nullptr;
        errno = 0;
        unsigned long mode = strtoul(argv[a + 1], &end, 8);
        if (errno != 0 || end == argv[a + 1] || *end != 0 || mode > 0777) {
            fprintf(stderr, "vorm-cfgseg: bad mode '%s' (octal, at most 0777)\n", argv[a + 1]);
            return 2;
        }
        uShmSetMode((xui32)mode);
        a += 2;
    }
    if (a >= argc)
        return usage();
    const std::string cmd = argv[a];
    if (cmd == "load" && a + 2 == argc)
        return cmdLoad(argv[a + 1]);
    if (cmd == "dump" && a + 1 == argc)
        return cmdDump();
    if (cmd == "remove" && a + 1 == argc)
        return cmdRemove();
    if (cmd == "loglevel" && (a + 3 == argc || a + 4 == argc))
        return cmdLogLevel(argv[a + 1], argv[a + 2], a + 4 == argc ? argv[a + 3] : nullptr);
    if (cmd == "roundtrip" && a + 2 == argc) {
        int rc = cmdLoad(argv[a + 1]);
        if (rc == 0)
            rc = cmdDump();
        if (gRoda != nullptr && gRoda->mIsOpen())
            gRoda->mCloseSHM(); // removes the segment
        return rc;
    }
    return usage();
}
