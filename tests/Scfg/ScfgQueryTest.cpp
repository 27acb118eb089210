// The configuration queries against one segment loaded by the supervisor
// stand-in tool from tests/Scfg/fixtures/queries.txt (under ns-run, so key
// 0x5001 is private). One table holds, per row, the call, its result, what
// it handed out and a log line it must write; a few tests cover what the
// table cannot: a closed library, a link set that vanished from under the
// address selection, and more subsystems than a list holds.
#include "CfgSHMMng.h"
#include "Scfg.h"
#include "ScfgToolFixture.h"
#include "ULog.h"
#include "ULogCapture.h"
#include "UShm.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

using scfgtest::hostName;
using scfgtest::kCfgTool;
using scfgtest::loadForHost;
using scfgtest::unloadCfgSeg;

namespace {

// VORM_TEST_SOURCE_DIR must expand to a string literal or another C string, since it is turned
// into a std::string before the path is appended. The ids, names, ports and pids expected in the
// rows below mirror this fixture, so a change to it has to be matched here.
const std::string kFixture = std::string(VORM_TEST_SOURCE_DIR) + "/tests/Scfg/fixtures/queries.txt";

// Clears the whole-word member before setting the three parts, so bits that no part covers are
// zero rather than stack contents. The DUMP line for 1.7.0 shows the layout as 0x00010700: host 1,
// block 7 and instance 0, each in its own byte.
IpcID ip(xHostID h, xBlockID b, xInstID i) {
    IpcID id;
    id.ipcid_i = 0;
    id.ipcid_s.mHostID = h;
    id.ipcid_s.mBlkID = b;
    id.ipcid_s.mInstID = i;
    return id;
}

// Host, block and instance in that order, so ip(2, 7, 1) reads "2.7.1". Expected texts in the rows
// use the same order, and a swapped pair of arguments in a query shows up as a different text.
std::string str(IpcID id) {
    return std::to_string(id.ipcid_s.mHostID) + "." + std::to_string(id.ipcid_s.mBlkID) + "." +
           std::to_string(id.ipcid_s.mInstID);
}

// A counted list as "1,2,5" ("-" when empty).
template <class L> std::string ids(const L& l) {
    std::string s;
    for (xui32 i = 0; i < l.mCnt; ++i) {
        if (i)
            s += ",";
        s += std::to_string((unsigned)l.mList[i]);
    }
    // An empty list needs a visible text, because runRows takes an empty expected text to mean
    // that the output is not compared. Returning "" here would turn the rows that expect no ids
    // into rows that check nothing.
    return s.empty() ? "-" : s;
}
// IpcID elements do not convert to a number, so this list type has its own overload. Overload
// resolution prefers it to the template for an IpcIDList, and host() and listed() pick it up
// without naming it.
std::string ids(const IpcIDList& l) {
    std::string s;
    for (xui32 i = 0; i < l.mCnt; ++i)
        s += (i ? "," : "") + str(l.mList[i]);
    return s.empty() ? "-" : s;
}

// Puts the id, the name and the four lists into one text, so a single comparison covers the whole
// record. Host 5, which has no subsystem and no link set, reads "5 remote-e subs - blks 9 ipcs
// 5.9.0 ls -".
std::string host(const ScfgHostInfo& h) {
    return std::to_string(h.mID) + " " + h.mName + " subs " + ids(h.mSubIDList) + " blks " +
           ids(h.mBlkIDList) + " ipcs " + ids(h.mIpcIDList) + " ls " + ids(h.mLinkSetIDList);
}

// Joins the text fields the query filled in with the formatter's rendering of the same record. For
// 1.9.0 both halves must agree: "FAIL/FAULT/RODA" in front, and sts(FAIL) reason(FAULT) by(RODA)
// at the end.
std::string inst(ScfgBlkInstInfo& b) {
    return std::string(b.mName) + " " + b.mStsStr + "/" + b.mDRsnStr + "/" + b.mRWhoStr + " | " +
           scfgBlkInstInfo2Str(&b);
}

// An address with its mode, or the buffer as it was left.
std::string addr(ScfgRtn rc, const xc8* buf, BkIPvMode m) {
    // The mode is shown only on success; after a failure the text is the bare buffer, which the
    // rows expect to still read "untouched". Because buf is read in both cases, a caller must have
    // put a terminated string in it before the query.
    return rc == scfgRtnSucc ? std::string(buf) + " mode " + std::to_string((int)m)
                             : std::string(buf);
}

// Rows are written as brace lists, so the order of these fields is fixed by the tables and by the
// two builders below. A reordered or inserted field has to be followed in all of them.
struct Row {
    const char* call;
    // The function gets an empty string to fill and returns the query's result. A row that leaves
    // the string alone must also leave its expected text empty, or the comparison fails.
    std::function<ScfgRtn(std::string&)> run; // renders what the call handed out
    ScfgRtn rc;
    // Empty means that the output is not compared, so an outcome such as an empty list has to be
    // given a text of its own, "-".
    std::string out;
    const char* log; // a line (part) the call writes; nullptr: not checked
};

// Each test gets a freshly loaded segment and drops it afterwards, so a test may close the library
// or alter records in the segment without affecting the next one.
class ScfgQuery : public ::testing::Test {
  protected:
    void SetUp() override {
        struct stat st;
        // A fatal check, so the load is not attempted without the tool; GoogleTest then also skips
        // the test body.
        ASSERT_EQ(stat(kCfgTool.c_str(), &st), 0) << "build vorm-cfgseg first: " << kCfgTool;
        mHost = hostName();
        // The limit leaves room for the terminator in a 64-byte name. A skip here returns from
        // SetUp before the load, and GoogleTest does not run the body, so no query meets a segment
        // that lacks this host.
        if (mHost.empty() || mHost.size() > 63)
            GTEST_SKIP() << "host name does not fit a host record: '" << mHost << "'";
        // Host 1 of the loaded configuration carries this machine's name. The queries about "my"
        // host depend on that: they are expected to resolve to host 1, as in 1.7.1 for block 7,
        // instance 1.
        loadForHost(kFixture, mHost, "/tmp/queries.txt");
    }
    // GoogleTest calls this after a skip or a fatal failure in SetUp as well, thus also when
    // nothing was loaded, and after the test that has already closed the library itself.
    void TearDown() override { unloadCfgSeg(); }
    std::string mHost;

    // Runs each row with its lines captured: its result, what it handed out
    // (when the row says) and a line it must write (when the row names one).
    void runRows(const std::vector<Row>& rows);
};

// Row builders. A call whose output is not looked at gets a fresh record;
// a list call hands out its ids ("1,2,5", "-" when empty).
template <class T> Row bare(const char* call, ScfgRtn (*fn)(T*), ScfgRtn rc, const char* log) {
    return {call,
            [fn](std::string&) {
                // Value-initialised, so the call starts from a zeroed record and not from what an
                // earlier row left on the stack. The expected text stays empty, which makes
                // runRows skip the output check.
                T v{};
                return fn(&v);
            },
            rc, "", log};
}
// For calls that fill one counted list. As with bare, L is named by the row and the lambda it
// passes may not capture. The list is rendered whatever the call returns, so the row's expected
// text applies to a failure too.
template <class L>
Row listed(const char* call, ScfgRtn (*fn)(L*), ScfgRtn rc, std::string out, const char* log) {
    return {call,
            [fn](std::string& o) {
                // The zero count matters: a call that returns without touching the list is
                // rendered as "-" and does not make ids() walk a random number of elements.
                L l{};
                // The result is kept in a variable because the list can be rendered only after the
                // call has filled it.
                ScfgRtn r = fn(&l);
                o = ids(l);
                return r;
            },
            rc, std::move(out), log};
}

// Runs the rows in order against the same segment. The checks do not abort, so one wrong row is
// reported under its call text and the rows after it still run.
void ScfgQuery::runRows(const std::vector<Row>& rows) {
    for (const Row& r : rows) {
        SCOPED_TRACE(r.call);
        std::string out;
        // A new capture for each row, opened just before the call. A line written by an earlier
        // row therefore cannot satisfy this one, which matters because several rows call the same
        // query.
        ULogCapture cap;
        const ScfgRtn rc = r.run(out);
        // Taken right after the call and before the checks, so the text covers this row's query
        // and nothing that follows.
        const std::string log = cap.take();
        EXPECT_EQ(rc, r.rc) << scfgRtn2Str(rc, nullptr);
        // Skips rows that look at no output, such as those built by bare and those that pass a
        // null pointer.
        if (!r.out.empty()) {
            EXPECT_EQ(out, r.out);
        }
        // A substring search, so a row may name just the distinctive part of a line and the call
        // may write other lines besides. The whole captured text is printed when the part is
        // missing.
        if (r.log != nullptr) {
            EXPECT_NE(log.find(r.log), std::string::npos) << "missing: " << r.log << "\n" << log;
        }
    }
}

// Text buffers start as "untouched" so that a refused copy shows it left them.
#define TEXTBUF(b)                                                                                 \
    xc8 b[64];                                                                                     \
    strcpy(b, "untouched")

} // namespace

// The block lists queries, one row a call.
TEST_F(ScfgQuery, BlockLists) {
    // Blocks 3, 7 and 9 are configured. The list query is expected to succeed although it also
    // warns about an unused id such as 1, so a warning in the log does not mean a failed call.
    // Instances are ordered by host, then block, then instance.
    runRows({
        listed<BlkIDList>(
            "scfgGetBlkIDList(&l)", [](BlkIDList* l) { return scfgGetBlkIDList(l); }, scfgRtnSucc,
            "3,7,9", "[WARN][scfgGetBlkIDList]fail to get blk info (1) "),
        {"scfgGetBlkIDList(NULL)", [](std::string&) { return scfgGetBlkIDList(nullptr); },
         scfgRtnBadArg, "", "[ERR][scfgGetBlkIDList]PTR IS NULL. bidList("},
        listed<IpcIDList>(
            "scfgGetBlkInstIDList(&l): every state, slot order",
            [](IpcIDList* l) { return scfgGetBlkInstIDList(l); }, scfgRtnSucc,
            "1.7.0,1.7.1,1.9.0,2.7.0,2.7.1,5.9.0", "[DUMP][scfgGetBlkInstIDList] Count[6]"),
    });
}

// The blocks queries, one row a call.
TEST_F(ScfgQuery, Blocks) {
    // Unknown blocks do not give one uniform result: scfgGetBlkInfo answers NotExist for id 4 and
    // for the name "sld", while scfgGetBlkID answers Fail for "NOPE". The rows pin each one as it
    // is, since callers may tell the codes apart.
    runRows({
        {"scfgGetBlkInfo(9): maxInst 300 keeps its low byte",
         [](std::string& o) {
             // The configured 300 does not fit in eight bits: 300 - 256 = 44, which is the
             // maxInst(44) expected here and again from scfgGetBlkMaxInstNum(9).
             ScfgBlkInfo b;
             ScfgRtn r = scfgGetBlkInfo((xBlockID)9, &b);
             // The std::string in the middle is needed, as the formatter yields a C string and two
             // C strings cannot be joined with +. Adding mPrioStr checks the record's own text
             // beside the formatted one.
             o = scfgBlkInfo2Str(&b) + std::string(" ") + b.mPrioStr;
             return r;
         },
         scfgRtnSucc, "block(DBRM:9) prio(CRI) maxInst(44) durvan(uFalse) CRI",
         "[DUMP][scfgGetBlkInfo] block(DBRM:9) prio(CRI) maxInst(44) durvan(uFalse)"},
        bare<ScfgBlkInfo>(
            "scfgGetBlkInfo(4)", [](ScfgBlkInfo* b) { return scfgGetBlkInfo((xBlockID)4, b); },
            scfgRtnNotExist, "[ERR][scfgGetBlkInfo][BLK ID: 4]"),
        bare<ScfgBlkInfo>(
            "scfgGetBlkInfo(0)", [](ScfgBlkInfo* b) { return scfgGetBlkInfo((xBlockID)0, b); },
            scfgRtnNotExist, "[ERR][scfgGetBlkInfo][BLK ID: 0]"),
        {"scfgGetBlkInfo(\"HAD\")",
         [](std::string& o) {
             // Looks the block up by name, yet the formatted text also holds its id, 3, so the row
             // proves that the right record was found and not just that one was.
             ScfgBlkInfo b;
             ScfgRtn r = scfgGetBlkInfo("HAD", &b);
             o = scfgBlkInfo2Str(&b);
             return r;
         },
         scfgRtnSucc, "block(HAD:3) prio(ONES) maxInst(0) durvan(uTrue)", nullptr},
        bare<ScfgBlkInfo>(
            "scfgGetBlkInfo(\"sld\"): case counts",
            [](ScfgBlkInfo* b) { return scfgGetBlkInfo("sld", b); }, scfgRtnNotExist,
            "[ERR][scfgGetBlkInfo]fail to get blk info (sld)"),
        bare<ScfgBlkInfo>(
            "scfgGetBlkInfo(\"\")", [](ScfgBlkInfo* b) { return scfgGetBlkInfo("", b); },
            scfgRtnBadArg,
            "[ERR][scfgGetBlkInfo]INPUT STRING IS INVAILD. name is null or len is 0)"),
        {"scfgGetBlkID(\"DBRM\")",
         [](std::string& o) {
             // Starts at 0, which is not a configured block, so the expected 9 can come only from
             // the call.
             xBlockID b = 0;
             ScfgRtn r = scfgGetBlkID("DBRM", &b);
             o = std::to_string(b);
             return r;
         },
         scfgRtnSucc, "9", "[DUMP][scfgGetBlkID] block(DBRM) ID(9)"},
        bare<xBlockID>(
            "scfgGetBlkID(\"NOPE\"): Fail, not NotExist",
            [](xBlockID* b) { return scfgGetBlkID("NOPE", b); }, scfgRtnFail,
            "[ERR][scfgGetBlkID]fail to get blk info (name: NOPE)"),
        bare<xBlockID>(
            "scfgGetBlkID(\"\")", [](xBlockID* b) { return scfgGetBlkID("", b); }, scfgRtnBadArg,
            "INPUT STRING IS INVAILD. name is null"),
        {"scfgGetBlkID(\"SLD\", NULL)", [](std::string&) { return scfgGetBlkID("SLD", nullptr); },
         scfgRtnBadArg, "", "[ERR][scfgGetBlkID]PTR IS NULL. blkID("},
        {"scfgGetBlkName(7, buf)",
         [](std::string& o) {
             // The form without a size cannot check the room, so the caller has to supply a buffer
             // large enough for any name; TEXTBUF gives 64 bytes.
             TEXTBUF(b);
             ScfgRtn r = scfgGetBlkName(7, b);
             o = b;
             return r;
         },
         scfgRtnSucc, "SLD", "[DUMP][scfgGetBlkName] block(7) name(SLD)"},
        {"scfgGetBlkName(8, buf)",
         [](std::string& o) {
             // Block 8 lies in the gap between 7 and 9. The lookup fails before anything is
             // copied, hence the buffer keeps its first text.
             TEXTBUF(b);
             ScfgRtn r = scfgGetBlkName(8, b);
             o = b;
             return r;
         },
         scfgRtnNotExist, "untouched", "[ERR][scfgGetBlkName]fail to get blk info (bid: 8) "},
        {"scfgGetBlkName(9, buf, 4): no room for the NUL",
         [](std::string& o) {
             // "DBRM" has 4 characters and needs 5 bytes with its terminator. Size 4 is refused as
             // a whole, with no shortened copy, and the next row shows that 5 is enough.
             TEXTBUF(b);
             ScfgRtn r = scfgGetBlkName(9, b, 4);
             o = b;
             return r;
         },
         scfgRtnBadVal, "untouched",
         "[ERR][scfgGetBlkName]buf size(4) is less then blkInfo.mName (4)"},
        {"scfgGetBlkName(9, buf, 5)",
         [](std::string& o) {
             TEXTBUF(b);
             ScfgRtn r = scfgGetBlkName(9, b, 5);
             o = b;
             return r;
         },
         scfgRtnSucc, "DBRM", nullptr},
        {"scfgGetBlkMaxInstNum(9)",
         [](std::string& o) {
             // std::to_string promotes the 8-bit value to int, so this gives the digits "44" and
             // not a character.
             xui8 m = 0;
             ScfgRtn r = scfgGetBlkMaxInstNum(9, &m);
             o = std::to_string(m);
             return r;
         },
         scfgRtnSucc, "44", "[DUMP][scfgGetBlkMaxInstNum] block(9:DBRM) MaxInst(44)"},
        bare<xui8>(
            "scfgGetBlkMaxInstNum(0)", [](xui8* m) { return scfgGetBlkMaxInstNum(0, m); },
            scfgRtnNotExist, nullptr),
        {"scfgGetBlkMaxStamp(9)",
         [](std::string& o) {
             xui32 m = 0;
             ScfgRtn r = scfgGetBlkMaxStamp(9, &m);
             o = std::to_string(m);
             return r;
         },
         scfgRtnSucc, "20", "[DUMP][scfgGetBlkMaxStamp] block(9:DBRM) MaxStamp(20)"},
        bare<xui32>(
            "scfgGetBlkMaxStamp(2)", [](xui32* m) { return scfgGetBlkMaxStamp(2, m); },
            scfgRtnNotExist, nullptr),
    });
}

// The instances queries, one row a call.
TEST_F(ScfgQuery, Instances) {
    // The rows rely on a few instances in different states: 1.7.0 and 2.7.1 are NORM, 1.7.1 is
    // WAIT, 2.7.0 is ALVE, 1.9.0 is FAIL, and 5.9.0 has a record whose status is 0.
    runRows({
        {"scfgGetBlkInstInfo(1.9.0)",
         [](std::string& o) {
             ScfgBlkInstInfo b;
             ScfgRtn r = scfgGetBlkInstInfo(ip(1, 9, 0), &b);
             o = inst(b);
             return r;
         },
         scfgRtnSucc,
         "DBRM FAIL/FAULT/RODA | HostID[1] BlockID[9] InstID[0] pid(1002) port(30100) sts(FAIL) "
         "reason(FAULT) by(RODA)",
         "[DUMP][scfgGetBlkInstInfo] HostID[1] BlockID[9] InstID[0] pid(1002)"},
        {"scfgGetBlkInstInfo(1.7.5)",
         [](std::string&) {
             // The record is not rendered, since nothing shows that a failed lookup fills it in;
             // the row checks the result and the log line instead.
             ScfgBlkInstInfo b;
             return scfgGetBlkInstInfo(ip(1, 7, 5), &b);
         },
         scfgRtnNotExist, "",
         "[ERR][scfgGetBlkInstInfo]fail to get blk sts. HostID[1] BlockID[7] InstID[5]"},
        {"scfgGetBlkInstInfo(2, 7, 1)",
         [](std::string& o) {
             // The casts give the literals the exact parameter types, so the call selects the
             // overload that takes three ids and not one that takes a name or a pid.
             ScfgBlkInstInfo b;
             ScfgRtn r = scfgGetBlkInstInfo((xHostID)2, (xBlockID)7, (xInstID)1, &b);
             o = str(b.mIpcID) + " " + b.mStsStr;
             return r;
         },
         scfgRtnSucc, "2.7.1 NORM", nullptr},
        {"scfgGetBlkInstInfo(2, \"SLD\", 0)",
         [](std::string& o) {
             ScfgBlkInstInfo b;
             ScfgRtn r = scfgGetBlkInstInfo((xHostID)2, "SLD", (xInstID)0, &b);
             o = str(b.mIpcID) + " " + b.mStsStr + " " + b.mRWhoStr;
             return r;
         },
         scfgRtnSucc, "2.7.0 ALVE MMC", nullptr},
        bare<ScfgBlkInstInfo>(
            "scfgGetBlkInstInfo(2, \"X\", 0)",
            [](ScfgBlkInstInfo* b) { return scfgGetBlkInstInfo((xHostID)2, "X", (xInstID)0, b); },
            scfgRtnFail, "[ERR][scfgGetBlkInstInfo]fail to get blk info (bname: X)"),
        {"scfgGetMyBlkInstInfo(7, 1)",
         [](std::string& o) {
             // No host is passed; the expected 1.7.1 shows that the library puts in its own. The
             // port is the one in the status record, 30110, which differs from the configured
             // port, 30010, that scfgGetBlkInstPort(7, 1) hands out further down.
             ScfgBlkInstInfo b;
             ScfgRtn r = scfgGetMyBlkInstInfo((xBlockID)7, (xInstID)1, &b);
             o = str(b.mIpcID) + " " + b.mStsStr + " port " + std::to_string(b.mPort);
             return r;
         },
         scfgRtnSucc, "1.7.1 WAIT port 30110", nullptr},
        {"scfgGetMyBlkInstInfo(\"DBRM\", 0)",
         [](std::string& o) {
             ScfgBlkInstInfo b;
             ScfgRtn r = scfgGetMyBlkInstInfo("DBRM", (xInstID)0, &b);
             o = str(b.mIpcID);
             return r;
         },
         scfgRtnSucc, "1.9.0", nullptr},
        bare<ScfgBlkInstInfo>(
            "scfgGetMyBlkInstInfo(\"X\", 0)",
            [](ScfgBlkInstInfo* b) { return scfgGetMyBlkInstInfo("X", (xInstID)0, b); },
            scfgRtnNotExist, "[ERR][scfgGetMyBlkInstInfo]fail to get blk info (name: X)"),
        {"scfgGetMyBlkInstInfo(pid 1000): this host's, not host 2's",
         [](std::string& o) {
             // Pid 1000 is present twice in the fixture, as 1.7.0 and as 2.7.0, because a pid is
             // unique on one host only. The lookup has to keep to its own host; a search over all
             // hosts could return the wrong instance.
             ScfgBlkInstInfo b;
             ScfgRtn r = scfgGetMyBlkInstInfo((pid_t)1000, &b);
             o = str(b.mIpcID);
             return r;
         },
         scfgRtnSucc, "1.7.0",
         "[DUMP][scfgGetMyBlkInstInfo] process(1000) is blockID(7) instID(0)"},
        bare<ScfgBlkInstInfo>(
            "scfgGetMyBlkInstInfo(pid 2001): another host's",
            [](ScfgBlkInstInfo* b) { return scfgGetMyBlkInstInfo((pid_t)2001, b); }, scfgRtnBadVal,
            "[ERR][scfgGetMyBlkInstInfo]fail to get blk sts (pid: 2001)"),
        bare<ScfgBlkInstInfo>(
            "scfgGetMyBlkInstInfo(pid 0)",
            [](ScfgBlkInstInfo* b) { return scfgGetMyBlkInstInfo((pid_t)0, b); }, scfgRtnBadVal,
            nullptr),
        {"scfgGetBlkInstPID(1.7.0)",
         [](std::string& o) {
             pid_t p = 0;
             ScfgRtn r = scfgGetBlkInstPID(ip(1, 7, 0), &p);
             o = std::to_string(p);
             return r;
         },
         scfgRtnSucc, "1000", "[DUMP][scfgGetBlkInstPID] HostID[1] BlockID[7] InstID[0] pid(1000)"},
        {"scfgGetBlkInstPID(1.7.1): WAIT",
         [](std::string& o) {
             // 1.7.1 has a record but is in state WAIT, so the query reports BadState where a
             // missing instance such as 1.7.9 gives NotExist. The zero set beforehand shows that
             // no pid was handed out.
             pid_t p = 0;
             ScfgRtn r = scfgGetBlkInstPID(ip(1, 7, 1), &p);
             o = std::to_string(p);
             return r;
         },
         scfgRtnBadState, "0",
         "[WARN][scfgGetBlkInstPID] HostID[1] BlockID[7] InstID[1] Other(WAIT) status"},
        bare<pid_t>(
            "scfgGetBlkInstPID(1.7.9)", [](pid_t* p) { return scfgGetBlkInstPID(ip(1, 7, 9), p); },
            scfgRtnNotExist,
            "[WARN][scfgGetBlkInstPID] invalid ipcID HostID[1] BlockID[7] InstID[9]"),
        {"scfgGetBlkInstPort(1.7.1): the status record's port",
         [](std::string& o) {
             // Takes an IpcID and reads the live record. The overload that takes block and
             // instance reads the configuration instead, and the two differ for the same instance:
             // 30110 here, 30010 there.
             xui16 p = 0;
             ScfgRtn r = scfgGetBlkInstPort(ip(1, 7, 1), &p);
             o = std::to_string(p);
             return r;
         },
         scfgRtnSucc, "30110", nullptr},
        bare<xui16>(
            "scfgGetBlkInstPort(1.3.0)",
            [](xui16* p) { return scfgGetBlkInstPort(ip(1, 3, 0), p); }, scfgRtnNotExist,
            "[WARN][scfgGetBlkInstPort] invalid ipcID. HostID[1] BlockID[3] InstID[0]"),
        {"scfgGetBlkInstPort(7, 1): the configured port, maxInst included",
         [](std::string& o) {
             // Instance numbers run from 0 up to and including maxInst. Block 7 has maxInst 1, so
             // instance 1 is accepted and instance 2, in the next row, fails.
             xui16 p = 0;
             ScfgRtn r = scfgGetBlkInstPort((xBlockID)7, (xInstID)1, &p);
             o = std::to_string(p);
             return r;
         },
         scfgRtnSucc, "30010", nullptr},
        bare<xui16>(
            "scfgGetBlkInstPort(7, 2)",
            [](xui16* p) { return scfgGetBlkInstPort((xBlockID)7, (xInstID)2, p); }, scfgRtnFail,
            "<scfgGetBlkInstPort> blk(7) maxInst(1) > input inst(2)"),
        bare<xui16>(
            "scfgGetBlkInstPort(4, 0)",
            [](xui16* p) { return scfgGetBlkInstPort((xBlockID)4, (xInstID)0, p); }, scfgRtnFail,
            "<scfgGetBlkInstPort> get blk(4) info fail."),
        {"scfgGetBlkInstPort(\"DBRM\", 0)",
         [](std::string& o) {
             xui16 p = 0;
             ScfgRtn r = scfgGetBlkInstPort("DBRM", (xInstID)0, &p);
             o = std::to_string(p);
             return r;
         },
         scfgRtnSucc, "30100", nullptr},
        bare<xui16>(
            "scfgGetBlkInstPort(\"\", 0)",
            [](xui16* p) { return scfgGetBlkInstPort("", (xInstID)0, p); }, scfgRtnFail,
            "<scfgGetBlkInstPort> : get block() ID fail."),
        bare<xui16>(
            "scfgGetBlkInstPort(NULL name, 0)",
            [](xui16* p) { return scfgGetBlkInstPort((const xc8*)nullptr, (xInstID)0, p); },
            scfgRtnBadArg, "[ERR][scfgGetBlkInstPort]PTR IS NULL. blkName("),
        {"scfgGetBlkInstSts(5.9.0)",
         [](std::string& o) {
             // Preset to BLK_STS_END so that a 0 in the output comes from the call. Status 0
             // counts as an existing record: the query succeeds and logs "-", whereas 5.9.1, which
             // has no record, gives NotExist.
             SCFG_BLK_STS s = BLK_STS_END;
             ScfgRtn r = scfgGetBlkInstSts(ip(5, 9, 0), &s);
             o = std::to_string((int)s);
             return r;
         },
         scfgRtnSucc, "0", "[DUMP][scfgGetBlkInstSts] HostID[5] BlockID[9] InstID[0] status(-)"},
        bare<SCFG_BLK_STS>(
            "scfgGetBlkInstSts(5.9.1)",
            [](SCFG_BLK_STS* s) { return scfgGetBlkInstSts(ip(5, 9, 1), s); }, scfgRtnNotExist,
            nullptr),
        {"scfgGetBlkInstStsStr(1.7.0, buf)",
         [](std::string& o) {
             TEXTBUF(b);
             ScfgRtn r = scfgGetBlkInstStsStr(ip(1, 7, 0), b);
             o = b;
             return r;
         },
         scfgRtnSucc, "NORM", nullptr},
        {"scfgGetBlkInstStsStr(9.9.9, buf): Fail, not NotExist",
         [](std::string&) {
             // The buffer is left unset and not rendered, as the lookup fails. The status text
             // query reports Fail here, while the numeric status query answers NotExist for an
             // unknown instance.
             xc8 b[8];
             return scfgGetBlkInstStsStr(ip(9, 9, 9), b);
         },
         scfgRtnFail, "", "[WARN][scfgGetBlkInstStsStr] invalid ipcID. HostID[9]"},
        {"scfgGetBlkInstStsStr(1.7.0, buf, 4)",
         [](std::string& o) {
             // The size rule for block names holds here too: "NORM" is 4 characters, so 4 bytes
             // are refused and the 5 of the next row suffice.
             TEXTBUF(b);
             ScfgRtn r = scfgGetBlkInstStsStr(ip(1, 7, 0), b, 4);
             o = b;
             return r;
         },
         scfgRtnBadVal, "untouched",
         "[ERR][scfgGetBlkInstStsStr]buf size(4) is less then blkSts (4)"},
        {"scfgGetBlkInstStsStr(1.7.0, buf, 5)",
         [](std::string& o) {
             TEXTBUF(b);
             ScfgRtn r = scfgGetBlkInstStsStr(ip(1, 7, 0), b, 5);
             o = b;
             return r;
         },
         scfgRtnSucc, "NORM", nullptr},
    });
}

// The addresses and log settings queries, one row a call.
TEST_F(ScfgQuery, AddressesAndLogSettings) {
    // scfgGetBlkIpcID has several overloads that differ in the kind and order of their arguments,
    // and their failures differ too: an empty name in front gives Fail, an unknown name after the
    // host gives NotExist.
    runRows({
        {"scfgGetBlkIpcID(2, 7, 1)",
         [](std::string& o) {
             IpcID i = ip(0, 0, 0);
             ScfgRtn r = scfgGetBlkIpcID((xHostID)2, (xBlockID)7, (xInstID)1, &i);
             o = str(i);
             return r;
         },
         scfgRtnSucc, "2.7.1", "[DUMP][scfgGetBlkIpcID] HostID[2] BlockID[7] InstID[1]"},
        {"scfgGetBlkIpcID(2, 7, 2): no status record",
         [](std::string& o) {
             // Block 7 is on host 2 with instances 0 and 1, so instance 2 has no record. The id
             // starts as 0.0.0 and is expected to stay so, which shows that a refused call does
             // not hand out the numbers it was asked about.
             IpcID i = ip(0, 0, 0);
             ScfgRtn r = scfgGetBlkIpcID((xHostID)2, (xBlockID)7, (xInstID)2, &i);
             o = str(i);
             return r;
         },
         scfgRtnNotExist, "0.0.0",
         "[WARN][scfgGetBlkIpcID]invailed ipcid HostID[2] BlockID[7] InstID[2]"},
        {"scfgGetBlkIpcID(1, \"DBRM\", 0)",
         [](std::string& o) {
             IpcID i;
             ScfgRtn r = scfgGetBlkIpcID((xHostID)1, "DBRM", (xInstID)0, &i);
             o = str(i);
             return r;
         },
         scfgRtnSucc, "1.9.0", nullptr},
        bare<IpcID>(
            "scfgGetBlkIpcID(1, \"X\", 0)",
            [](IpcID* i) { return scfgGetBlkIpcID((xHostID)1, "X", (xInstID)0, i); },
            scfgRtnNotExist, "[WARN][scfgGetBlkIpcID]invalid block name(X)"),
        {"scfgGetBlkIpcID(\"SLD\", 2, 0)",
         [](std::string& o) {
             // The name comes first and the host second here, the reverse of the overload two rows
             // above. Both casts matter, because host and instance are plain numbers that are easy
             // to swap.
             IpcID i;
             ScfgRtn r = scfgGetBlkIpcID("SLD", (xHostID)2, (xInstID)0, &i);
             o = str(i);
             return r;
         },
         scfgRtnSucc, "2.7.0", nullptr},
        bare<IpcID>(
            "scfgGetBlkIpcID(\"\", 2, 0)",
            [](IpcID* i) { return scfgGetBlkIpcID("", (xHostID)2, (xInstID)0, i); }, scfgRtnFail,
            nullptr),
        {"scfgGetBlkIpcID(1, pid 1000)",
         [](std::string& o) {
             // The host is given together with the pid, so pid 1000 gives 1.7.0 here and 2.7.0 in
             // the next row.
             IpcID i;
             ScfgRtn r = scfgGetBlkIpcID((xHostID)1, (pid_t)1000, &i);
             o = str(i);
             return r;
         },
         scfgRtnSucc, "1.7.0", "[DUMP][scfgGetBlkIpcID]HOST ID: 1, PID: 1000, IPCID: 0x00010700"},
        {"scfgGetBlkIpcID(2, pid 1000): ALVE counts",
         [](std::string& o) {
             // The search by pid accepts an instance in state ALVE as well as one in NORM. It does
             // not accept FAIL: pid 1002 belongs to 1.9.0, yet the row after this one expects
             // Fail.
             IpcID i;
             ScfgRtn r = scfgGetBlkIpcID((xHostID)2, (pid_t)1000, &i);
             o = str(i);
             return r;
         },
         scfgRtnSucc, "2.7.0", nullptr},
        bare<IpcID>(
            "scfgGetBlkIpcID(1, pid 1002): FAIL state",
            [](IpcID* i) { return scfgGetBlkIpcID((xHostID)1, (pid_t)1002, i); }, scfgRtnFail,
            "[WARN][scfgGetBlkIpcID]fail to find blk inst info by pid(1002)"),
        bare<IpcID>(
            "scfgGetBlkIpcID(1, pid 0)",
            [](IpcID* i) { return scfgGetBlkIpcID((xHostID)1, (pid_t)0, i); }, scfgRtnBadVal,
            "[WARN][scfgGetBlkIpcID]invaield pid(0)"),
        bare<IpcID>(
            "scfgGetBlkIpcID(3, pid 1000)",
            [](IpcID* i) { return scfgGetBlkIpcID((xHostID)3, (pid_t)1000, i); }, scfgRtnNotExist,
            "[WARN][scfgGetBlkIpcID] host(3) not exist"),
        bare<IpcID>(
            "scfgGetBlkIpcID(128, pid 1000)",
            [](IpcID* i) { return scfgGetBlkIpcID((xHostID)128, (pid_t)1000, i); }, scfgRtnNotExist,
            nullptr),
        {"scfgGetMyIpcID(7, 1)",
         [](std::string& o) {
             // The log line checked is that of scfgGetMyHostID, which shows that this query
             // obtains its host through that one and then completes the address.
             IpcID i;
             ScfgRtn r = scfgGetMyIpcID((xBlockID)7, (xInstID)1, &i);
             o = str(i);
             return r;
         },
         scfgRtnSucc, "1.7.1", "[DUMP][scfgGetMyHostID] MyHostID(1)"},
        bare<IpcID>(
            "scfgGetMyIpcID(3, 0): configured block, no instance here",
            [](IpcID* i) { return scfgGetMyIpcID((xBlockID)3, (xInstID)0, i); }, scfgRtnNotExist,
            nullptr),
        {"scfgGetMyIpcID(\"SLD\", 0)",
         [](std::string& o) {
             IpcID i;
             ScfgRtn r = scfgGetMyIpcID("SLD", (xInstID)0, &i);
             o = str(i);
             return r;
         },
         scfgRtnSucc, "1.7.0", nullptr},
        bare<IpcID>(
            "scfgGetMyIpcID(\"\", 0)", [](IpcID* i) { return scfgGetMyIpcID("", (xInstID)0, i); },
            scfgRtnBadArg, "[ERR][scfgGetMyIpcID]INPUT STRING IS INVAILD. bName is null"),
        {"scfgGetBlkLogInfo(1, \"SLD\", 0, &lev, &mask, str)",
         [](std::string& o) {
             // The text buffer has the library's own length, SCFG_LOG_STR_LEN, as the call takes
             // no size for it. Six bits are set in 0x41f00 and two in 0x81, and the expected text
             // has eight words, each followed by a space.
             xui32 l = 0, m = 0;
             xc8 s[SCFG_LOG_STR_LEN];
             ScfgRtn r = scfgGetBlkLogInfo(1, "SLD", 0, &l, &m, s);
             char h[64];
             snprintf(h, sizeof h, "0x%x 0x%x ", l, m);
             o = h + std::string(s);
             return r;
         },
         scfgRtnSucc, "0x41f00 0x81 INFO WARN MIN MAJ CRIT DEB2 APP LIBNCFG ",
         "[DUMP][scfgGetBlkLogInfo]LogLevel:0x00041f00, LogMask:0x00000081, Str:INFO WARN"},
        {"scfgGetBlkLogInfo(1, \"DBRM\", 0, &lev, &mask, NULL)",
         [](std::string& o) {
             // The text pointer is optional: with null the call still succeeds and logs an empty
             // Str. The mask pointer is not, as the last row of this table shows by expecting
             // BadArg. 4096 is 0x1000.
             xui32 l = 0, m = 0;
             ScfgRtn r = scfgGetBlkLogInfo(1, "DBRM", 0, &l, &m, nullptr);
             o = std::to_string(l) + " " + std::to_string(m);
             return r;
         },
         scfgRtnSucc, "4096 1", "LogMask:0x00000001, Str:\n"},
        {"scfgGetBlkLogInfo(1, \"SLD\", 5, ...): the address query's result",
         [](std::string&) {
             // Left unset because neither is read after the failure. Block SLD exists but instance
             // 5 does not, so the NotExist is the one passed on from the address lookup named in
             // the log line.
             xui32 l, m;
             return scfgGetBlkLogInfo(1, "SLD", 5, &l, &m, nullptr);
         },
         scfgRtnNotExist, "", "[WARN][scfgGetBlkLogInfo]scfgGetBlkIpcID() fail"},
        {"scfgGetBlkLogInfo(1, \"X\", 0, ...)",
         [](std::string&) {
             xui32 l, m;
             return scfgGetBlkLogInfo(1, "X", 0, &l, &m, nullptr);
         },
         scfgRtnNotExist, "", "[WARN][scfgGetBlkLogInfo]invalid block name(X)"},
        bare<xui32>(
            "scfgGetBlkLogInfo(1, \"SLD\", 0, &lev, NULL, NULL)",
            [](xui32* l) { return scfgGetBlkLogInfo(1, "SLD", 0, l, nullptr, nullptr); },
            scfgRtnBadArg, "PTR IS NULL. pLogMask("),
    });
}

// The hosts queries, one row a call.
TEST_F(ScfgQuery, Hosts) {
    // The expected text for host 1 has to be put together at run time, because its name is that of
    // the machine the test runs on. Hosts 2 and 5 have fixed names, and ids 3 and 4 are unused.
    const std::string me = mHost;
    runRows({
        {"scfgGetMyHostID(&h)",
         [](std::string& o) {
             xHostID h = 0;
             ScfgRtn r = scfgGetMyHostID(&h);
             o = std::to_string(h);
             return r;
         },
         scfgRtnSucc, "1", nullptr},
        {"scfgGetHostID(\"remote-e\")",
         [](std::string& o) {
             xHostID h = 0;
             ScfgRtn r = scfgGetHostID("remote-e", &h);
             o = std::to_string(h);
             return r;
         },
         scfgRtnSucc, "5", "[DUMP][scfgGetHostID] host(remote-e) to ID(5)"},
        bare<xHostID>(
            "scfgGetHostID(\"nohost\")", [](xHostID* h) { return scfgGetHostID("nohost", h); },
            scfgRtnNotExist, "[ERR][scfgGetHostID] host(nohost) not exist"),
        bare<xHostID>(
            "scfgGetHostID(NULL)", [](xHostID* h) { return scfgGetHostID(nullptr, h); },
            scfgRtnBadArg, "INPUT STRING IS INVAILD. hostname is null or len is 0)"),
        {"scfgGetHostName(2, buf)",
         [](std::string& o) {
             // The buffer is 64 bytes, enough for the longest host name the fixture admits, 63
             // characters and the terminator.
             TEXTBUF(b);
             ScfgRtn r = scfgGetHostName(2, b);
             o = b;
             return r;
         },
         scfgRtnSucc, "remote-b", "[DUMP][scfgGetHostName] hostID(2) to name(remote-b)"},
        {"scfgGetHostName(3, buf)",
         [](std::string& o) {
             TEXTBUF(b);
             ScfgRtn r = scfgGetHostName(3, b);
             o = b;
             return r;
         },
         scfgRtnNotExist, "untouched", "[WARN][scfgGetHostName] hostID(3) not exist"},
        {"scfgGetHostName(2, buf, 8): size = length",
         [](std::string& o) {
             // "remote-b" is 8 characters long, so a size of 8 leaves out the terminator and is
             // refused; 9 is the smallest size that works.
             TEXTBUF(b);
             ScfgRtn r = scfgGetHostName(2, b, 8);
             o = b;
             return r;
         },
         scfgRtnBadVal, "untouched",
         "[ERR][scfgGetHostName]buf size(8) is less then hInfo.mName (8)"},
        {"scfgGetHostName(2, buf, 9)",
         [](std::string& o) {
             TEXTBUF(b);
             ScfgRtn r = scfgGetHostName(2, b, 9);
             o = b;
             return r;
         },
         scfgRtnSucc, "remote-b", nullptr},
        {"scfgGetHostInfo(1)",
         [](std::string& o) {
             ScfgHostInfo h;
             ScfgRtn r = scfgGetHostInfo((xHostID)1, &h);
             o = host(h);
             return r;
         },
         scfgRtnSucc, "1 " + me + " subs 1,2 blks 7,9 ipcs 1.7.0,1.7.1,1.9.0 ls 1,2",
         "BlkNum(2) IpcNum(3) LinkSetNum(2)"},
        {"scfgGetHostInfo(5): no link set",
         [](std::string& o) {
             // Host 5 runs block 9 but has neither a subsystem nor a link set. Empty sublists are
             // no error: the call succeeds and both are rendered as "-".
             ScfgHostInfo h;
             ScfgRtn r = scfgGetHostInfo((xHostID)5, &h);
             o = host(h);
             return r;
         },
         scfgRtnSucc, "5 remote-e subs - blks 9 ipcs 5.9.0 ls -", nullptr},
        bare<ScfgHostInfo>(
            "scfgGetHostInfo(4)", [](ScfgHostInfo* h) { return scfgGetHostInfo((xHostID)4, h); },
            scfgRtnNotExist, "[ERR][scfgGetHostInfo]fail to get host sts (4)"),
        bare<ScfgHostInfo>(
            "scfgGetHostInfo(128)",
            [](ScfgHostInfo* h) { return scfgGetHostInfo((xHostID)128, h); }, scfgRtnNotExist,
            nullptr),
        {"scfgGetHostInfo(\"remote-b\")",
         [](std::string& o) {
             // The name form must find the same record as the id form would. Link sets 3 and 4
             // belong to host 2, so they also show that lists are filtered by host.
             ScfgHostInfo h;
             ScfgRtn r = scfgGetHostInfo("remote-b", &h);
             o = host(h);
             return r;
         },
         scfgRtnSucc, "2 remote-b subs 1 blks 7 ipcs 2.7.0,2.7.1 ls 3,4",
         "[DUMP][scfgGetHostInfo] myHost(remote-b) ID(2)"},
        bare<ScfgHostInfo>(
            "scfgGetHostInfo(\"x\")", [](ScfgHostInfo* h) { return scfgGetHostInfo("x", h); },
            scfgRtnNotExist, "[ERR][scfgGetHostInfo]fail to get host sts (x)"),
        {"scfgGetMyHostInfo(&h)",
         [](std::string& o) {
             // Renders just the id and the link sets, enough to show that the library chose host
             // 1; the full record is compared in the scfgGetHostInfo(1) row.
             ScfgHostInfo h;
             ScfgRtn r = scfgGetMyHostInfo(&h);
             o = std::to_string(h.mID) + " ls " + ids(h.mLinkSetIDList);
             return r;
         },
         scfgRtnSucc, "1 ls 1,2", "[DUMP][scfgGetMyHostInfo] myHostID(1)"},
        {"scfgGetMyHostInfo(NULL)", [](std::string&) { return scfgGetMyHostInfo(nullptr); },
         scfgRtnBadArg, "", "[ERR][scfgGetMyHostInfo]PTR IS NULL. hInfo("},
        listed<HostIDList>(
            "scfgGetHostIDList(&l): free slots 3 and 4 warned",
            [](HostIDList* l) { return scfgGetHostIDList(l); }, scfgRtnSucc, "1,2,5",
            "[WARN][scfgGetHostIDList]fail to get host info hid(4) "),
        listed<BlkIDList>(
            "scfgGetHostBlkIDList(2)", [](BlkIDList* l) { return scfgGetHostBlkIDList(2, l); },
            scfgRtnSucc, "7", "[DUMP][scfgGetHostBlkIDList] host(2) blkNum(1)"),
        bare<BlkIDList>(
            "scfgGetHostBlkIDList(3)", [](BlkIDList* l) { return scfgGetHostBlkIDList(3, l); },
            scfgRtnNotExist, "[WARN][scfgGetHostBlkIDList] hostID(3) not exist"),
        listed<IpcIDList>(
            "scfgGetHostBlkIpcIDList(2)",
            [](IpcIDList* l) { return scfgGetHostBlkIpcIDList(2, l); }, scfgRtnSucc, "2.7.0,2.7.1",
            "[DUMP][scfgGetHostBlkIpcIDList] host(2) IpcNum(2)"),
        listed<SubsysIDList>(
            "scfgGetHostSubsysIDList(1)",
            [](SubsysIDList* l) { return scfgGetHostSubsysIDList(1, l); }, scfgRtnSucc, "1,2",
            nullptr),
        listed<SubsysIDList>(
            "scfgGetSubsysIDList(2, &l): the host's, under the host form's name",
            [](SubsysIDList* l) { return scfgGetSubsysIDList((xHostID)2, l); }, scfgRtnSucc, "1",
            "[DUMP][scfgGetHostSubsysIDList] Count(1)"),
        bare<SubsysIDList>(
            "scfgGetSubsysIDList(4, &l)",
            [](SubsysIDList* l) { return scfgGetSubsysIDList((xHostID)4, l); }, scfgRtnNotExist,
            "[WARN][scfgGetHostSubsysIDList] hostID(4) not exist"),
        listed<HostIDList>(
            "scfgGetBlkHostIDList(9)", [](HostIDList* l) { return scfgGetBlkHostIDList(9, l); },
            scfgRtnSucc, "1,5", "[DUMP][scfgGetBlkHostIDList] 1th HostID(5)"),
        listed<HostIDList>(
            "scfgGetBlkHostIDList(3): placed nowhere",
            [](HostIDList* l) { return scfgGetBlkHostIDList(3, l); }, scfgRtnSucc, "-", nullptr),
        bare<HostIDList>(
            "scfgGetBlkHostIDList(0)", [](HostIDList* l) { return scfgGetBlkHostIDList(0, l); },
            scfgRtnBadVal, "[ERR][scfgGetBlkHostIDList]invailed block id(0), block elem id(10)"),
        bare<HostIDList>(
            "scfgGetBlkHostIDList(10): past the highest block",
            [](HostIDList* l) { return scfgGetBlkHostIDList(10, l); }, scfgRtnBadVal, nullptr),
        {"scfgGetHostBlkName(1, \"SLD\")",
         [](std::string&) { return scfgGetHostBlkName(1, "SLD"); }, scfgRtnSucc, "",
         "[DUMP][scfgGetHostBlkName]BlkName[SLD], HostId(1)"},
        {"scfgGetHostBlkName(5, \"SLD\")",
         [](std::string&) { return scfgGetHostBlkName(5, "SLD"); }, scfgRtnNotExist, "",
         "[DUMP][scfgGetHostBlkName]Not Exist] BlkName[SLD], HostId(5)"},
        {"scfgGetHostBlkName(0, \"SLD\")",
         [](std::string&) { return scfgGetHostBlkName(0, "SLD"); }, scfgRtnFail, "",
         "[DUMP][scfgGetHostBlkName]BlkName[SLD], HostId(0)"},
        {"scfgGetHostBlkName(1, \"X\")", [](std::string&) { return scfgGetHostBlkName(1, "X"); },
         scfgRtnFail, "", "[ERR][scfgGetHostBlkName]fail to get BlkId(X)"},
        {"scfgGetHostBlkName(1, NULL)", [](std::string&) { return scfgGetHostBlkName(1, nullptr); },
         scfgRtnBadArg, "", "[ERR][scfgGetHostBlkName]PTR IS NULL. bName("},
    });
}

// The link sets queries, one row a call.
TEST_F(ScfgQuery, LinkSets) {
    // The host's link-set list does not depend on a host record: id 4 has none and still gets an
    // empty list with success, while 128 is refused as NotExist. A caller cannot use this query to
    // find out whether a host exists.
    runRows({
        listed<LinkSetIDList>(
            "scfgGetHostLinkSetIDList(2)",
            [](LinkSetIDList* l) { return scfgGetHostLinkSetIDList(2, l); }, scfgRtnSucc, "3,4",
            "[DUMP][scfgGetHostLinkSetIDList] host(2) LinkSetNum(2)"),
        listed<LinkSetIDList>(
            "scfgGetHostLinkSetIDList(5): none",
            [](LinkSetIDList* l) { return scfgGetHostLinkSetIDList(5, l); }, scfgRtnSucc, "-",
            nullptr),
        listed<LinkSetIDList>(
            "scfgGetHostLinkSetIDList(4): no host record either",
            [](LinkSetIDList* l) { return scfgGetHostLinkSetIDList(4, l); }, scfgRtnSucc, "-",
            nullptr),
        bare<LinkSetIDList>(
            "scfgGetHostLinkSetIDList(128)",
            [](LinkSetIDList* l) { return scfgGetHostLinkSetIDList(128, l); }, scfgRtnNotExist,
            "[WARN][scfgGetHostLinkSetIDList] hostID(128) not exist"),
        {"scfgGetLinkSet(3)",
         [](std::string& o) {
             // The four parts are name, type, host and address. The DUMP line prints the address
             // as "fd00::2:ffff:ffff::", longer than the field's own text, so the row compares
             // both forms.
             LinkSet l;
             ScfgRtn r = scfgGetLinkSet(3, &l);
             o = std::string(l.mName) + " " + std::to_string(l.mType) + " " +
                 std::to_string(l.mHostID) + " " + l.mHostIP;
             return r;
         },
         scfgRtnSucc, "LS2_IPC 4 2 fd00::2",
         "[DUMP][scfgGetLinkSet] linkSet : Link(LS2_IPC:3) hostID(2) HostIP(fd00::2:ffff:ffff::) "
         "linkNum(1)"},
        bare<LinkSet>(
            "scfgGetLinkSet(5)", [](LinkSet* l) { return scfgGetLinkSet(5, l); }, scfgRtnNotExist,
            "[WARN][scfgGetLinkSet] linkID(5) not exist"),
        bare<LinkSet>(
            "scfgGetLinkSet(512)", [](LinkSet* l) { return scfgGetLinkSet(512, l); },
            scfgRtnNotExist, nullptr),
        {"scfgGetLinkSetID(\"LS1_IPC\")",
         [](std::string& o) {
             xLinkSetID i = 0;
             ScfgRtn r = scfgGetLinkSetID("LS1_IPC", &i);
             o = std::to_string(i);
             return r;
         },
         scfgRtnSucc, "2", "[DUMP][scfgGetLinkSetID] linkName(LS1_IPC) to ID(2)"},
        bare<xLinkSetID>(
            "scfgGetLinkSetID(\"nope\")", [](xLinkSetID* i) { return scfgGetLinkSetID("nope", i); },
            scfgRtnNotExist, "[WARN][scfgGetLinkSetID] linkName(nope) not exist"),

        // Address selection by link-set type: host 1 has 0x2 then 0x6, host 2
        // 0x4 (IPv6) then 0x0, host 5 none.
        {"scfgGetHostIpcAddr(1): 0x2 lacks bit 0x4, 0x6 is taken",
         [](std::string& o) {
             BkIPvMode m = bkIPvModeAll;
             TEXTBUF(b);
             ScfgRtn r = scfgGetHostIpcAddr(1, &m, b, sizeof b);
             o = addr(r, b, m);
             return r;
         },
         scfgRtnSucc, "127.0.0.1 mode 2",
         "scfgGetHostLinkSetIpAddr >> LinkSet[LS1_MC, 2, 127.0.0.2]"},
        {"scfgGetHostMcLocAddr(1): the first",
         [](std::string& o) {
             // The type asked for is 0x2, as the lcType(2) in the log says. Both link sets of host
             // 1 have that bit, and the first in list order wins, so the order of link sets in the
             // fixture matters.
             BkIPvMode m = bkIPvModeAll;
             TEXTBUF(b);
             ScfgRtn r = scfgGetHostMcLocAddr(1, &m, b, sizeof b);
             o = addr(r, b, m);
             return r;
         },
         scfgRtnSucc, "127.0.0.2 mode 2", "scfgGetHostLinkSetIpAddr >> hName(1) lcType(2)"},
        {"scfgGetHostLinkSetIpAddr(1, 0x6)",
         [](std::string& o) {
             // With two bits asked for, both must be present: 0x2 & 0x6 is 0x2, not 0x6, so the
             // first link set is passed over. A test for any common bit would have given
             // 127.0.0.2.
             BkIPvMode m = bkIPvModeAll;
             TEXTBUF(b);
             ScfgRtn r = scfgGetHostLinkSetIpAddr(1, &m, b, sizeof b, 0x6);
             o = addr(r, b, m);
             return r;
         },
         scfgRtnSucc, "127.0.0.1 mode 2", nullptr},
        {"scfgGetHostLinkSetIpAddr(2, 0): the first link set",
         [](std::string& o) {
             // No bit is asked for, so any type satisfies the condition and the first link set is
             // returned. That one is IPv6, and its mode is 1 where the IPv4 rows have 2.
             BkIPvMode m = bkIPvModeAll;
             TEXTBUF(b);
             ScfgRtn r = scfgGetHostLinkSetIpAddr(2, &m, b, sizeof b, 0);
             o = addr(r, b, m);
             return r;
         },
         scfgRtnSucc, "fd00::2 mode 1", nullptr},
        {"scfgGetHostIpcAddr(2)",
         [](std::string& o) {
             BkIPvMode m = bkIPvModeAll;
             TEXTBUF(b);
             ScfgRtn r = scfgGetHostIpcAddr(2, &m, b, sizeof b);
             o = addr(r, b, m);
             return r;
         },
         scfgRtnSucc, "fd00::2 mode 1", nullptr},
        {"scfgGetHostMcLocAddr(2): no link set of that type",
         [](std::string& o) {
             // Neither type of host 2 has the bit: 0x4 & 0x2 and 0x0 & 0x2 are both 0. Running out
             // of link sets gives Fail and leaves the buffer alone.
             BkIPvMode m = bkIPvModeAll;
             TEXTBUF(b);
             ScfgRtn r = scfgGetHostMcLocAddr(2, &m, b, sizeof b);
             o = addr(r, b, m);
             return r;
         },
         scfgRtnFail, "untouched", nullptr},
        {"scfgGetHostIpcAddr(5): no link set at all",
         [](std::string& o) {
             // The list query succeeds with an empty list for host 5, so this Fail comes from
             // finding nothing to select. Host 128 in the next row fails in the list query itself
             // and passes on its NotExist.
             BkIPvMode m = bkIPvModeAll;
             TEXTBUF(b);
             ScfgRtn r = scfgGetHostIpcAddr(5, &m, b, sizeof b);
             o = addr(r, b, m);
             return r;
         },
         scfgRtnFail, "untouched", nullptr},
        {"scfgGetHostIpcAddr(128)",
         [](std::string&) {
             BkIPvMode m;
             xc8 b[64];
             return scfgGetHostIpcAddr(128, &m, b, sizeof b);
         },
         scfgRtnNotExist, "", "scfgGetHostLinkSetIpAddr >> scfgGetHostLinkSetIDList(128) fail"},
        {"scfgGetHostIpcAddr(1, len 9): no room for the NUL",
         [](std::string& o) {
             BkIPvMode m = bkIPvModeAll;
             TEXTBUF(b);
             ScfgRtn r = scfgGetHostIpcAddr(1, &m, b, 9);
             o = addr(r, b, m);
             return r;
         },
         scfgRtnBadVal, "untouched",
         "[ERR][scfgGetHostLinkSetIpAddr]buf size(9) is less then mHostIP (9)"},
        {"scfgGetHostIpcAddr(1, len 10)",
         [](std::string& o) {
             // The array is exactly as long as the address with its terminator, to show that the
             // smallest permitted size really is accepted.
             BkIPvMode m = bkIPvModeAll;
             xc8 b[10];
             ScfgRtn r = scfgGetHostIpcAddr(1, &m, b, sizeof b);
             o = addr(r, b, m);
             return r;
         },
         scfgRtnSucc, "127.0.0.1 mode 2", nullptr},
        {"scfgGetHostIpcAddr(1, len -1)",
         [](std::string& o) {
             // A negative length must count as too small. Compared as an unsigned number it would
             // look huge and let the copy through.
             BkIPvMode m = bkIPvModeAll;
             TEXTBUF(b);
             ScfgRtn r = scfgGetHostIpcAddr(1, &m, b, -1);
             o = addr(r, b, m);
             return r;
         },
         scfgRtnBadVal, "untouched", nullptr},
        bare<BkIPvMode>(
            "scfgGetHostIpcAddr(1, ipAddr NULL)",
            [](BkIPvMode* m) { return scfgGetHostIpcAddr(1, m, nullptr, 47); }, scfgRtnFail,
            "scfgGetHostLinkSetIpAddr >> input parameter is NULL. ipAddr("),
        {"scfgGetHostIpcAddr(1, ipmode NULL)",
         [](std::string& o) {
             // Null pointers give Fail in the address queries, not the BadArg that most other
             // queries in these tables return. The buffer is valid here and must stay as it was.
             TEXTBUF(b);
             ScfgRtn r = scfgGetHostIpcAddr(1, nullptr, b, sizeof b);
             o = b;
             return r;
         },
         scfgRtnFail, "untouched", "scfgGetHostLinkSetIpAddr >> input parameter is NULL. ipmode("},
    });
}

// The subsystems queries, one row a call.
TEST_F(ScfgQuery, Subsystems) {
    // Subsystems 1 (IMS) and 2 (OAM) are configured. Ids 0 and 3 serve as the unknown ones on
    // either side.
    runRows({
        listed<SubsysIDList>(
            "scfgGetSubsysIDList(&l)", [](SubsysIDList* l) { return scfgGetSubsysIDList(l); },
            scfgRtnSucc, "1,2", "[DUMP][scfgGetSubsysIDList] 1th subsysID(2)"),
        {"scfgGetSubsysIDList(NULL)",
         [](std::string&) { return scfgGetSubsysIDList((SubsysIDList*)nullptr); }, scfgRtnBadArg,
         "", "[ERR][scfgGetSubsysIDList]PTR IS NULL. idList("},
        {"scfgGetSubsysID(\"OAM\")",
         [](std::string& o) {
             xSubID s = 0;
             ScfgRtn r = scfgGetSubsysID("OAM", &s);
             o = std::to_string(s);
             return r;
         },
         scfgRtnSucc, "2", "[DUMP][scfgGetSubsysID] sybsystem(OAM) to ID(2)"},
        bare<xSubID>(
            "scfgGetSubsysID(\"X\")", [](xSubID* s) { return scfgGetSubsysID("X", s); },
            scfgRtnNotExist, "[WARN][scfgGetSubsysID] subsystem(X) not exist"),
        {"scfgGetSubsysName(1, buf)",
         [](std::string& o) {
             TEXTBUF(b);
             ScfgRtn r = scfgGetSubsysName(1, b);
             o = b;
             return r;
         },
         scfgRtnSucc, "IMS", "[DUMP][scfgGetSubsysName] subsystem(1) to name(IMS)"},
        {"scfgGetSubsysName(3, buf)",
         [](std::string& o) {
             TEXTBUF(b);
             ScfgRtn r = scfgGetSubsysName(3, b);
             o = b;
             return r;
         },
         scfgRtnNotExist, "untouched", "[WARN][scfgGetSubsysName] subsystem(3) not exist"},
        {"scfgGetSubsysName(1, buf, 3)",
         [](std::string& o) {
             // "IMS" is 3 characters, so size 3 is refused and size 4, in the next row, is the
             // smallest that holds it.
             TEXTBUF(b);
             ScfgRtn r = scfgGetSubsysName(1, b, 3);
             o = b;
             return r;
         },
         scfgRtnBadVal, "untouched",
         "[ERR][scfgGetSubsysName]buf size(3) is less then sub name (3)"},
        {"scfgGetSubsysName(1, buf, 4)",
         [](std::string& o) {
             TEXTBUF(b);
             ScfgRtn r = scfgGetSubsysName(1, b, 4);
             o = b;
             return r;
         },
         scfgRtnSucc, "IMS", nullptr},
        listed<BlkIDList>(
            "scfgGetSubsysBlkIDList(1)", [](BlkIDList* l) { return scfgGetSubsysBlkIDList(1, l); },
            scfgRtnSucc, "7,9", "[DUMP][scfgGetSubsysBlkIDList] Count(2)"),
        bare<BlkIDList>(
            "scfgGetSubsysBlkIDList(0)", [](BlkIDList* l) { return scfgGetSubsysBlkIDList(0, l); },
            scfgRtnNotExist, "[WARN][scfgGetSubsysBlkIDList] subsystem(0) not exist"),
    });
}

// A closed library: every query says so before it looks at its arguments,
// except the two that have no open test of their own and report Fail.
TEST_F(ScfgQuery, ClosedLibraryAnswersNotOpen) {
    // A fatal check, because the expectations below mean nothing while the library is still open.
    ASSERT_EQ(scfgClose(), scfgRtnSucc);
    xc8 b[64];
    BkIPvMode m;
    ULogCapture cap;
    // The null pointers in these calls are deliberate. An open library answers BadArg for them, so
    // getting NotOpen proves that the open test comes before the argument tests.
    EXPECT_EQ(scfgGetBlkIDList(nullptr), scfgRtnNotOpen);
    EXPECT_EQ(scfgGetBlkInfo("SLD", nullptr), scfgRtnNotOpen);
    EXPECT_EQ(scfgGetBlkInstPID(ip(1, 7, 0), nullptr), scfgRtnNotOpen);
    EXPECT_EQ(scfgGetBlkIpcID((xHostID)1, (pid_t)1000, nullptr), scfgRtnNotOpen);
    EXPECT_EQ(scfgGetMyHostID(nullptr), scfgRtnNotOpen);
    EXPECT_EQ(scfgGetHostInfo("", nullptr), scfgRtnNotOpen);
    EXPECT_EQ(scfgGetLinkSet(1, nullptr), scfgRtnNotOpen);
    EXPECT_EQ(scfgGetSubsysIDList((SubsysIDList*)nullptr), scfgRtnNotOpen);
    EXPECT_EQ(scfgGetHostIpcAddr(1, &m, b, sizeof b), scfgRtnNotOpen);
    HostIDList hl;
    // Valid arguments, so that the Fail is due to the closed library alone. With it open, block 7
    // is within range and host 1 does have SLD.
    EXPECT_EQ(scfgGetBlkHostIDList(7, &hl), scfgRtnFail);
    EXPECT_EQ(scfgGetHostBlkName(1, "SLD"), scfgRtnFail);
    const std::string log = cap.take();
    EXPECT_NE(log.find("[ERR][scfgGetBlkIDList]SCFG LIB IS NOT OPENED!!!!"), std::string::npos);
    // The bound logged is 0 when closed and 10 when open, one past the highest block, 9. With a
    // bound of 0 there is no id that passes the range test.
    EXPECT_NE(log.find("[ERR][scfgGetBlkHostIDList]invailed block id(7), block elem id(0)"),
              std::string::npos)
        << log;
}

// The host's list names a link set that is gone by the time it is read: the
// selection stops there, although a later link set would match.
TEST_F(ScfgQuery, AddressSelectionStopsAtVanishedLinkSet) {
    // Pins what the test relies on: link sets run from 1 to 4, so the bound is 5 and id 9 lies
    // outside it. If the fixture gained more link sets, 9 might exist and the test would no longer
    // show anything.
    ASSERT_EQ(gShmMng.mLSList->mMaxEleId, 5u);
    LinkSet* first = nullptr;
    // mFind hands out a pointer to the entry in the list itself, so the assignment below changes
    // the loaded segment and not a copy. TearDown drops the segment, so the damage does not
    // outlive this test.
    ASSERT_TRUE(gShmMng.mLSList->mFind(1, &first));
    first->mID = 9; // slot 1 now names link set 9, which has no slot
    LinkSetIDList l;
    ASSERT_EQ(scfgGetHostLinkSetIDList(1, &l), scfgRtnSucc);
    // The list query reports the id stored in the record, not the number of the slot, so the 9
    // reaches the address selection. Link set 2, which has the wanted type, comes after it.
    EXPECT_EQ(ids(l), "9,2");
    BkIPvMode m = bkIPvModeAll;
    xc8 b[64] = "untouched";
    ULogCapture cap;
    // NotExist is passed on from the failed link-set lookup. Had the selection gone on to link set
    // 2, the call would have succeeded with 127.0.0.1.
    EXPECT_EQ(scfgGetHostIpcAddr(1, &m, b, sizeof b), scfgRtnNotExist);
    const std::string log = cap.take();
    EXPECT_STREQ(b, "untouched");
    EXPECT_NE(log.find("[WARN][scfgGetLinkSet] linkID(9) not exist"), std::string::npos) << log;
    // LS1_IPC is link set 2; the absence of its trace line shows that the loop ended at the
    // missing one.
    EXPECT_EQ(log.find("LinkSet[LS1_IPC"), std::string::npos) << log;
}

// More subsystems than a SubsysIDList holds: the first 32, a warning, no overrun.
TEST_F(ScfgQuery, SubsystemListStopsAtItsCapacity) {
    // The fixture brings ids 1 and 2, so adding 3 to 40 makes 40 subsystems, 8 more than the list
    // can take.
    for (xui32 id = 3; id <= 40; ++id) {
        SubsysInfo s;
        // Clears the whole record so that fields not set below are zero. The cast to void* keeps
        // compilers from warning about memset on a class type.
        memset(static_cast<void*>(&s), 0, sizeof s);
        s.mID = (xSubID)id;
        snprintf(s.mName, sizeof s.mName, "S%u", id);
        ASSERT_TRUE(gShmMng.mSetSubsysInfo(s, uFalse));
    }
    // The guard bytes sit behind the list in the same object, so a write past the end of the list
    // would land in them and be seen.
    struct {
        SubsysIDList l;
        xui8 guard[16];
    } out;
    // A pattern other than zero, so that a stray write of zeros is noticed as well.
    memset(out.guard, 0xA5, sizeof out.guard);
    ULogCapture cap;
    EXPECT_EQ(scfgGetSubsysIDList(&out.l), scfgRtnSucc);
    const std::string log = cap.take();
    EXPECT_EQ(out.l.mCnt, (xui32)SCFG_MAX_SUBSYS_ID_LIST);
    EXPECT_EQ(out.l.mList[0], 1);
    // Ids are consecutive from 1, so the last of the 32 places, index 31, holds id 32. The first
    // one left out is 33, the number the warning names.
    EXPECT_EQ(out.l.mList[31], 32);
    for (xui8 g : out.guard)
        EXPECT_EQ(g, 0xA5);
    EXPECT_NE(log.find("[WARN][scfgGetSubsysIDList]more than 32 subsystems; subsysID(33)"),
              std::string::npos)
        << log;
}

// The two formatters give an empty text for a null record and never read
// past a table for a value the supervisor does not write.
TEST(ScfgQueryFormat, NullRecordsAndUnknownValues) {
    // A plain TEST without the fixture class: the formatters work on the record they are given, so
    // no segment is loaded here.
    EXPECT_STREQ(scfgBlkInfo2Str(nullptr), "");
    EXPECT_STREQ(scfgBlkInstInfo2Str(nullptr), "");
    ScfgBlkInstInfo b;
    memset(static_cast<void*>(&b), 0, sizeof b);
    b.mIpcID = ip(2, 7, 1);
    b.mPid = 42;
    b.mPort = 30010;
    // 99 lies above the status table and the -1 below lies under the other one, so both ends of
    // the range test are covered. The reason in between is valid, to show that one unknown value
    // does not spoil its neighbours.
    b.mSts = (SCFG_BLK_STS)99;
    b.mDRsn = BLK_DRSN_TOUT;
    b.mRWho = (SCFG_BLK_RWHO)-1;
    EXPECT_STREQ(scfgBlkInstInfo2Str(&b),
                 "HostID[2] BlockID[7] InstID[1] pid(42) port(30010) sts(?) reason(TOUT) by(?)");
    ScfgBlkInfo i;
    // Must come before the assignments below, which replace the filler in the fields that are
    // printed as numbers. The name keeps its filler, and the 63 characters expected show that the
    // formatter limits how much of it it reads.
    memset(static_cast<void*>(&i), 'n', sizeof i); // name without a terminator
    i.mID = 5;
    // The END value is the first one past the real priorities, the place where a bound that is off
    // by one would read outside the table; "?" is expected.
    i.mPrio = BLK_PRIO_END;
    i.mMaxInst = 3;
    // Neither of the two named values; anything other than zero is expected to print as uTrue.
    i.mIsDurvan = (Boolean)7;
    EXPECT_EQ(std::string(scfgBlkInfo2Str(&i)),
              "block(" + std::string(63, 'n') + ":5) prio(?) maxInst(3) durvan(uTrue)");
}
