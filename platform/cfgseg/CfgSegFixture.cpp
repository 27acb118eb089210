// The text fixture of vorm-cfgseg: tokens, numbers, lists and records.
#include "CfgSegFixture.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

// ------------------------------------------------------------ parsing

struct ParseError {
    // Holds only the reason; cfgSegParse adds the line number when it catches the error.
    std::string msg;
};

// The single way out for bad input. The exception ends the work on the current line from any
// depth, so the helpers below return only usable values and their callers need no checks.
[[noreturn]] void fail(const std::string& m) {
    throw ParseError{m};
}

// Splits a line at blanks and strips the quotes, so param "a b" "" gives three fields: param, a b
// and an empty one. A carriage return counts as a blank, which lets files with CRLF line ends
// parse. There is no escape for a quote inside a quoted field.
std::vector<std::string> tokenize(const std::string& line) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r'))
            ++i;
        if (i >= line.size())
            break;
        if (line[i] == '"') {
            size_t e = line.find('"', i + 1);
            if (e == std::string::npos)
                fail("unterminated quote");
            out.push_back(line.substr(i + 1, e - i - 1));
            i = e + 1;
            // Refuses "a"b, which would otherwise be split silently into two fields.
            if (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r')
                fail("blank expected after a quoted field");
        } else {
            size_t e = i;
            while (e < line.size() && line[e] != ' ' && line[e] != '\t' && line[e] != '\r')
                ++e;
            out.push_back(line.substr(i, e - i));
            i = e;
        }
    }
    return out;
}

// Reads one number from 0 up to and including max. The limits passed in are what keep the casts at
// the call sites from cutting a value short.
xui64 num(const std::string& s, xui64 max, const char* what) {
    // strtoull would read an empty field as 0 without reporting an error.
    if (s.empty())
        fail(std::string("empty number for ") + what);
    errno = 0;
    char* end = nullptr;
    unsigned long long v = strtoull(s.c_str(), &end, 0);
    // strtoull accepts a minus sign and wraps, so -1 would become 18446744073709551615 and pass
    // where max is UINT64_MAX. The *end test refuses trailing characters, as in 12x.
    if (errno != 0 || *end != 0 || s[0] == '-' || v > max)
        fail(std::string("bad ") + what + " '" + s + "'");
    return v;
}

// W is deduced from the target array, so the limit follows the record's declaration: a 32-byte
// field takes 31 characters and its terminator. Text that is too long is refused, not cut.
template <size_t W> void text(xc8 (&f)[W], const std::string& s, const char* what) {
    if (s.size() >= W)
        fail(std::string(what) + " longer than " + std::to_string(W - 1) + " characters");
    // The dump puts quotes around a field without escaping, so text holding a quote could not be
    // read back.
    if (s.find('"') != std::string::npos)
        fail(std::string(what) + " holds a double quote");
    memset(f, 0, W);
    memcpy(f, s.data(), s.size());
}

// Splits at commas and keeps empty entries: "1,,2" gives three, and the empty one is then refused
// by num in numeric lists. Only "-" means no entries. The cap is checked here because the callers
// copy the result into fixed arrays.
std::vector<std::string> list(const std::string& s, size_t cap, const char* what) {
    std::vector<std::string> out;
    if (s == "-")
        return out;
    size_t i = 0;
    while (true) {
        size_t e = s.find(',', i);
        out.push_back(s.substr(i, e == std::string::npos ? std::string::npos : e - i));
        if (e == std::string::npos)
            break;
        i = e + 1;
    }
    if (out.size() > cap)
        fail(std::string("more than ") + std::to_string(cap) + " entries in " + what);
    return out;
}

IpcID ipcid(const std::string& s) {
    unsigned h, b, i;
    char tail;
    // The extra %c matches only if something follows the third number: 1.2.3 converts 3 items,
    // 1.2.3x converts 4 and 1.2 converts 2, so a count of exactly 3 means a complete address.
    if (sscanf(s.c_str(), "%u.%u.%u%c", &h, &b, &i, &tail) != 3 || h > 255 || b > 255 || i > 255)
        fail("bad instance address '" + s + "' (host.block.instance)");
    IpcID id;
    // Must come before the parts are set, so that any bits they do not cover are 0.
    id.ipcid_i = 0;
    id.ipcid_s.mHostID = (xHostID)h;
    id.ipcid_s.mBlkID = (xBlockID)b;
    id.ipcid_s.mInstID = (xInstID)i;
    return id;
}

// Starts a record with its fields at 0, so list slots past the count and ports the line does not
// name have a known value; dumpAll takes port 0 as not set. T must be a plain type for which zero
// bytes are valid.
template <class T> T zero() {
    T t;
    memset(static_cast<void*>(&t), 0, sizeof(t));
    return t;
}

// Fills a counted list of ids from 0 to 255. cap must not exceed the length of mList. The count is
// stored before the numbers are checked, which does no harm: a bad number throws and the
// half-filled record is discarded with its caller.
template <class L> void ids8(L& l, const std::string& s, size_t cap, const char* what) {
    auto v = list(s, cap, what);
    l.mCnt = (xui32)v.size();
    for (size_t k = 0; k < v.size(); ++k)
        l.mList[k] = (decltype(l.mList[0] + 0))num(v[k], 255, what);
}

// A host named so is the machine that loads the fixture: every process finds
// its own host record by the system's host name.
const char* const kThisHost = "@HOSTNAME";

std::string thisHostName() {
    char name[256] = {0};
    // The buffer is zeroed and its last byte is not offered to gethostname, so the name stays
    // terminated even if it is cut.
    if (gethostname(name, sizeof name - 1) != 0)
        fail(std::string("cannot read this machine's host name: ") + strerror(errno));
    return name;
}

// Turns the fields of one line into a record and queues a store for it in fx; no manager is
// touched here. The caller must pass at least one field. Queued stores keep file order, while
// loading and signature are plain values, so a repeated line replaces the earlier one.
void parseLine(CfgSegFixture& fx, const std::vector<std::string>& t) {
    const std::string& kind = t[0];
    // n leaves out the record kind. The count must match exactly, so an empty text has to be
    // written as "" and an empty list as "-".
    auto need = [&](size_t n) {
        if (t.size() != n + 1)
            fail(kind + " takes " + std::to_string(n) + " fields, got " +
                 std::to_string(t.size() - 1));
    };
    if (kind == "loading") {
        need(1);
        fx.loading = (Boolean)num(t[1], 1, "loading flag");
    } else if (kind == "signature") {
        need(1);
        fx.signature = num(t[1], UINT64_MAX, "signature");
    } else if (kind == "host") {
        need(6);
        HostInfo r = zero<HostInfo>();
        r.mID = (xHostID)num(t[1], SCFG_MAX_HOST - 1, "host id");
        // The placeholder is replaced before text checks the length, so a machine name too long
        // for the field is refused like any other.
        text(r.mName, t[2] == kThisHost ? thisHostName() : t[2], "host name");
        r.mSts = (SCFG_HOST_STS)num(t[3], 2, "host state");
        ids8(r.mSubsysIDList, t[4], SCFG_MAX_SUBSYS_ID_LIST, "subsystem list");
        ids8(r.mBlkIDList, t[5], SCFG_MAX_BLK_ID_LIST, "block list");
        // The entries are full addresses, not small ids, so ids8 does not apply here.
        auto v = list(t[6], SCFG_MAX_IPC_ID_LIST, "instance list");
        r.mIpcIDList.mCnt = (xui32)v.size();
        for (size_t k = 0; k < v.size(); ++k)
            r.mIpcIDList.mList[k] = ipcid(v[k]);
        // The record is captured by value because r is gone when the store runs, after the whole
        // file has been parsed.
        fx.stores.push_back([r](CfgSHMMng& m) { return m.mSetHostInfo(r, uFalse); });
    } else if (kind == "subsys") {
        need(3);
        SubsysInfo r = zero<SubsysInfo>();
        r.mID = (xSubID)num(t[1], 255, "subsystem id");
        text(r.mName, t[2], "subsystem name");
        ids8(r.mBlkIDList, t[3], SCFG_MAX_BLK_ID_LIST, "block list");
        fx.stores.push_back([r](CfgSHMMng& m) { return m.mSetSubsysInfo(r, uFalse); });
    } else if (kind == "block") {
        need(10);
        BlkInfo r = zero<BlkInfo>();
        r.mID = (xBlockID)num(t[1], 255, "block id");
        text(r.mName, t[2], "block name");
        r.mIsDurvan = (Boolean)num(t[3], 1, "durvan flag");
        r.mMaxInst = (xui32)num(t[4], UINT32_MAX, "maximum instance");
        r.mMaxStamp = (xui32)num(t[5], UINT32_MAX, "maximum stamp");
        r.mOrder = (xui8)num(t[6], 255, "order");
        // BLK_PRIO_END lies one past the last usable value, so the largest number accepted is one
        // less; the other END and MAX limits work the same way.
        r.mPrio = (SCFG_BLK_PRIO)num(t[7], BLK_PRIO_END - 1, "priority");
        r.mLoading = (SCFG_BLK_LOADED)num(t[8], BLK_LOADED_END - 1, "loading");
        text(r.mFileName, t[9], "file name");
        // Allows one entry per possible instance number, 0 to 255.
        for (auto& p : list(t[10], 256, "port list")) {
            size_t c = p.find(':');
            if (c == std::string::npos)
                fail("port entry '" + p + "' is not inst:port");
            // The instance is the index: 3:5001 puts 5001 in slot 3. The limit of 255 keeps the
            // index within the 256 slots that dumpAll reads. If an instance is named twice, the
            // later port wins.
            r.mPort[num(p.substr(0, c), 255, "instance")] =
                (xui16)num(p.substr(c + 1), 65535, "port");
        }
        fx.stores.push_back([r](CfgSHMMng& m) { return m.mSetBlkInfo(r, uFalse); });
    } else if (kind == "bfp") {
        need(5);
        BFProc r = zero<BFProc>();
        r.mID = (xBlockID)num(t[1], 255, "block id");
        r.mAct = (SCFG_BFP_TYPE)num(t[2], BFP_TYPE_MAX - 1, "procedure");
        r.mStby = (SCFG_BFP_TYPE)num(t[3], BFP_TYPE_MAX - 1, "procedure");
        r.mActAlone = (SCFG_BFP_TYPE)num(t[4], BFP_TYPE_MAX - 1, "procedure");
        r.mStbyAlone = (SCFG_BFP_TYPE)num(t[5], BFP_TYPE_MAX - 1, "procedure");
        fx.stores.push_back([r](CfgSHMMng& m) { return m.mSetBFP(r, uFalse); });
    } else if (kind == "bii") {
        need(4);
        BIInfo r = zero<BIInfo>();
        r.mID = (xui16)num(t[1], 65535, "record id");
        r.mBlkID = (xBlockID)num(t[2], 255, "block id");
        r.mInstID = (xInstID)num(t[3], 255, "instance");
        text(r.mArg, t[4], "argument");
        fx.stores.push_back([r](CfgSHMMng& m) { return m.mSetBII(r, uFalse); });
    } else if (kind == "shmkey" || kind == "semkey") {
        need(2);
        ShmKeyInfo r = zero<ShmKeyInfo>();
        text(r.mName, t[1], "key name");
        r.mKey = (xui32)num(t[2], UINT32_MAX, "key");
        if (kind == "shmkey") {
            fx.stores.push_back([r](CfgSHMMng& m) { return m.mSetShmKeyInfo(r, uFalse); });
        } else {
            SemKeyInfo s;
            // Relies on SemKeyInfo having the same layout as ShmKeyInfo and being no larger; a
            // field added to just one of them breaks this copy.
            memcpy(&s, &r, sizeof(s));
            fx.stores.push_back([s](CfgSHMMng& m) { return m.mSetSemKeyInfo(s, uFalse); });
        }
    } else if (kind == "vclust") {
        need(4);
        VClusInfo r = zero<VClusInfo>();
        r.mID = (xVClustID)num(t[1], 255, "virtual cluster id");
        text(r.mName, t[2], "virtual cluster name");
        text(r.mType, t[3], "virtual cluster type");
        ids8(r.mVServIDList, t[4], SCFG_MAX_VSERV_ID_LIST, "virtual server list");
        fx.stores.push_back([r](CfgSHMMng& m) { return m.mSetVClusInfo(r, uFalse); });
    } else if (kind == "vserver") {
        need(4);
        VServInfo r = zero<VServInfo>();
        r.mID = (xVServerID)num(t[1], 255, "virtual server id");
        text(r.mName, t[2], "virtual server name");
        r.mHostID = (xHostID)num(t[3], 255, "host id");
        ids8(r.mSubsysIDList, t[4], SCFG_MAX_SUBSYS_ID_LIST, "subsystem list");
        fx.stores.push_back([r](CfgSHMMng& m) { return m.mSetVServInfo(r, uFalse); });
    } else if (kind == "vcip") {
        need(7);
        VClusIP r = zero<VClusIP>();
        r.mID = (xVClustIPID)num(t[1], SCFG_MAX_VCLUSTIP - 1, "virtual IP id");
        text(r.mName, t[2], "virtual IP name");
        r.mVClusID = (xVClustID)num(t[3], 255, "virtual cluster id");
        text(r.mVCIPAddr, t[4], "address");
        text(r.mVCIPMask, t[5], "mask");
        r.mIPvMode = (BkIPvMode)num(t[6], bkIPvModeMax - 1, "IP mode");
        // Link-set ids have their own limit, SCFG_MAX_LINKSET - 1, in place of the 255 that ids8
        // applies.
        auto v = list(t[7], SCFG_MAX_LINKSET_ID_LIST, "link-set list");
        r.mLinkSetIDList.mCnt = (xui32)v.size();
        for (size_t k = 0; k < v.size(); ++k)
            r.mLinkSetIDList.mList[k] = (xLinkSetID)num(v[k], SCFG_MAX_LINKSET - 1, "link-set id");
        fx.stores.push_back([r](CfgSHMMng& m) { return m.mSetVClusIP(r, uFalse); });
    } else if (kind == "linkset") {
        need(8);
        LinkSet r = zero<LinkSet>();
        r.mID = (xLinkSetID)num(t[1], SCFG_MAX_LINKSET - 1, "link-set id");
        text(r.mName, t[2], "link-set name");
        r.mType = (xui32)num(t[3], UINT32_MAX, "link-set type");
        r.mHostID = (xHostID)num(t[4], 255, "host id");
        r.mIPvMode = (BkIPvMode)num(t[5], bkIPvModeMax - 1, "IP mode");
        text(r.mHostIP, t[6], "address");
        text(r.mHostIPMask, t[7], "mask");
        auto v = list(t[8], SCFG_MAX_LINK_STR, "link list");
        // The count is stored in 8 bits, so SCFG_MAX_LINK_STR must stay at or below 255.
        r.mLinkList.mCnt = (xui8)v.size();
        for (size_t k = 0; k < v.size(); ++k)
            text(r.mLinkList.mList[k], v[k], "link");
        fx.stores.push_back([r](CfgSHMMng& m) { return m.mSetLinkSet(r, uFalse); });
    } else if (kind == "param") {
        need(2);
        SysParam r = zero<SysParam>();
        // Only the name is required; a value may be empty, written as "".
        if (t[1].empty())
            fail("empty parameter name");
        text(r.mName, t[1], "parameter name");
        text(r.mValue, t[2], "parameter value");
        fx.stores.push_back([r](CfgSHMMng& m) { return m.mSetSysParam(r, uFalse); });
    } else if (kind == "blksts") {
        need(14);
        BlkSts r = zero<BlkSts>();
        r.mIpcID = ipcid(t[1]);
        text(r.mName, t[2], "block name");
        r.mPort = (xui16)num(t[3], 65535, "port");
        // The upper limit keeps the process id from turning negative in a 32-bit signed pid_t.
        r.mPid = (pid_t)num(t[4], INT32_MAX, "process id");
        r.mBlkSts = (SCFG_BLK_STS)num(t[5], BLK_STS_END - 1, "state");
        r.mRWho = (SCFG_BLK_RWHO)num(t[6], BLK_RWHO_MAX - 1, "starter");
        r.mDRsn = (SCFG_BLK_DRSN)num(t[7], BLK_DRSN_MAX - 1, "down reason");
        r.mLogLevel = (xui32)num(t[8], UINT32_MAX, "log level");
        r.mLogMask = (xui32)num(t[9], UINT32_MAX, "log mask");
        r.mComp = (Boolean)num(t[10], 1, "start-up mark");
        // The limit is the signed maximum because the dump prints the time as a signed 64-bit
        // number.
        r.mLoadTime = (xTimeStamp)num(t[11], INT64_MAX, "load time");
        text(r.mVersion, t[12], "version");
        text(r.mCompileTime, t[13], "compile time");
        text(r.mExecCmd, t[14], "command");
        fx.stores.push_back([r](CfgSHMMng& m) { return m.mSetBlkSts(r, uFalse); });
    } else {
        // An unknown kind is an error, so a misspelled record cannot go missing unnoticed.
        fail("unknown record '" + kind + "'");
    }
}

} // namespace

// Parses line by line and stops at the first error. On false, fx still holds the records of the
// earlier lines and should not be loaded. lineNo and why are written only on failure and must not
// be null.
bool cfgSegParse(std::istream& in, CfgSegFixture& fx, int* lineNo, std::string* why) {
    std::string line;
    int no = 0;
    while (std::getline(in, line)) {
        // Blank and comment lines count too, so the number matches what an editor shows, starting
        // at 1.
        ++no;
        try {
            std::vector<std::string> t = tokenize(line);
            // Only a '#' that starts the first field marks a comment; later in the line it is
            // data. If the first field is an empty quoted one, t[0][0] is the terminator, and
            // parseLine refuses the line as an unknown record.
            if (t.empty() || t[0][0] == '#')
                continue;
            parseLine(fx, t);
        } catch (const ParseError& e) {
            *lineNo = no;
            *why = e.msg;
            return false;
        }
    }
    return true;
}
