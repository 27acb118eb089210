// System parameters and named keys: both read forms and their size rule, the
// quiet form of optional settings, the name bounds, the lowest slot winning, the masked DUMP line
// of a secret, the shared-memory and semaphore keys, and the source name the lines carry.
#include "ScfgTestSeg.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using namespace scfgtest;

namespace {

class ScfgParam : public ScfgSeg {
  protected:
    void SetUp() override {
        ScfgSeg::SetUp();
        addParam("TEN", "0123456789");
        addParam("DUP", "first");
        addParam("DUP", "second");
        addParam(std::string(63, 'L'), "long-name");
        addParam("MAXVAL", std::string(63, 'v'));
        addParam("DB_USER_PASSWD", "s3cret-pw");
        addParam("IPC_ACCESS_KEY", "s3cret-key");
        ShmKeyInfo shm = zero<ShmKeyInfo>();
        shm.mKey = 0x7101;
        put(shm.mName, "ZIDIZ_SHMKEY");
        ASSERT_TRUE(roda.mSetShmKeyInfo(shm, uFalse));
        SemKeyInfo sem = zero<SemKeyInfo>();
        sem.mKey = 0x7302;
        put(sem.mName, "IPC_SEMKEY");
        ASSERT_TRUE(roda.mSetSemKeyInfo(sem, uFalse));
        open();
    }
};

} // namespace

TEST_F(ScfgParam, SizedReadBoundaries) {
    const struct {
        const char* name;
        size_t size;
        ScfgRtn rtn;
        const char* value; // expected buffer contents afterwards
    } cases[] = {
        {"TEN", 10, scfgRtnBadVal, "untouched"}, // 10 characters and the NUL need 11
        {"TEN", 11, scfgRtnSucc, "0123456789"},     {"TEN", 1, scfgRtnBadVal, "untouched"},
        {"TEN", 0, scfgRtnBadVal, "untouched"},     {"MAXVAL", 63, scfgRtnBadVal, "untouched"},
        {"DUP", 64, scfgRtnSucc, "first"}, // the lower slot wins
        {"NOPE", 64, scfgRtnNotExist, "untouched"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " size " + std::to_string(c.size));
        xc8 buf[80];
        memset(buf, 0, sizeof(buf));
        strcpy(buf, "untouched");
        EXPECT_EQ(scfgGetSysParamValue(c.name, buf, c.size), c.rtn);
        EXPECT_STREQ(buf, c.value);
    }
    xc8 buf[64];
    EXPECT_EQ(scfgGetSysParamValue("MAXVAL", buf, sizeof(buf)), scfgRtnSucc);
    EXPECT_EQ(std::string(buf), std::string(63, 'v'));

    LogCapture cap;
    xc8 small[10];
    EXPECT_EQ(scfgGetSysParamValue("TEN", small, sizeof(small)), scfgRtnBadVal);
    std::string out = cap.stop();
    EXPECT_HAS(out, "[ERR][scfgGetSysParamValue]buf size(10) is less then sub name (10)");
}

TEST_F(ScfgParam, PlainReadAndNameBounds) {
    xc8 v[64];
    EXPECT_EQ(scfgGetSysParamValue("MAXVAL", v), scfgRtnSucc);
    EXPECT_EQ(std::string(v), std::string(63, 'v'));
    EXPECT_EQ(scfgGetSysParamValue(std::string(63, 'L').c_str(), v), scfgRtnSucc);
    EXPECT_STREQ(v, "long-name");
    strcpy(v, "untouched");
    EXPECT_EQ(scfgGetSysParamValue(std::string(64, 'L').c_str(), v), scfgRtnNotExist);
    EXPECT_EQ(scfgGetSysParamValue(std::string(64, 'L').c_str(), v, sizeof(v)), scfgRtnNotExist);
    EXPECT_STREQ(v, "untouched");

    LogCapture cap;
    EXPECT_EQ(scfgGetSysParamValue(nullptr, v), scfgRtnBadArg);
    EXPECT_EQ(scfgGetSysParamValue("", v, sizeof(v)), scfgRtnBadArg);
    EXPECT_EQ(scfgGetSysParamValue("TEN", nullptr), scfgRtnBadArg);
    EXPECT_EQ(scfgGetSysParamValue("NOPE", v), scfgRtnNotExist);
    std::string out = cap.stop();
    EXPECT_HAS(out,
               "[ERR][scfgGetSysParamValue]INPUT STRING IS INVAILD. name is null or len is 0)");
    EXPECT_HAS(out, "[ERR][scfgGetSysParamValue]PTR IS NULL. value(");
    EXPECT_HAS(out, "[WARN][scfgGetSysParamValue] param(NOPE) not exist");

    scfgClose();
    EXPECT_EQ(scfgGetSysParamValue("TEN", v), scfgRtnNotOpen);
    EXPECT_EQ(scfgGetSysParamValue("TEN", v, sizeof(v)), scfgRtnNotOpen);
}

// This system's own optional settings: absent is the usual case and says
// nothing; a value, a buffer too small or a closed library answer as the
// sized form does. The ordinary getters keep their lines for an absent one.
TEST_F(ScfgParam, OptionalSettingAbsentSaysNothing) {
    xc8 v[64];
    LogCapture quiet;
    strcpy(v, "untouched");
    EXPECT_EQ(scfgGetOptSysParamValue("SLD_SPOKE_GROUP", v, sizeof(v)), scfgRtnNotExist);
    EXPECT_STREQ(v, "untouched");
    std::string out = quiet.stop();
    EXPECT_HASNT(out, "not exsit");
    EXPECT_HASNT(out, "not exist");
    EXPECT_HASNT(out, "SLD_SPOKE_GROUP");

    EXPECT_EQ(scfgGetOptSysParamValue("TEN", v, sizeof(v)), scfgRtnSucc);
    EXPECT_STREQ(v, "0123456789");
    LogCapture cap;
    xc8 small[10];
    EXPECT_EQ(scfgGetOptSysParamValue("TEN", small, sizeof(small)), scfgRtnBadVal);
    EXPECT_EQ(scfgGetSysParamValue("NOPE", v, sizeof(v)), scfgRtnNotExist);
    out = cap.stop();
    EXPECT_HAS(out, "[ERR][scfgGetOptSysParamValue]buf size(10) is less then sub name (10)");
    EXPECT_HAS(out, "[ERR][mGetSysParam]name NOPE SYSPARAM is not exsit!!!");
    EXPECT_HAS(out, "[WARN][scfgGetSysParamValue] param(NOPE) not exist");

    scfgClose();
    EXPECT_EQ(scfgGetOptSysParamValue("TEN", v, sizeof(v)), scfgRtnNotOpen);
}

TEST_F(ScfgParam, DumpLineMasksPasswords) {
    LogCapture cap;
    xc8 v[64];
    EXPECT_EQ(scfgGetSysParamValue("DB_USER_PASSWD", v, sizeof(v)), scfgRtnSucc);
    EXPECT_EQ(scfgGetSysParamValue("DB_USER_PASSWD", v), scfgRtnSucc);
    EXPECT_EQ(scfgGetSysParamValue("IPC_ACCESS_KEY", v, sizeof(v)), scfgRtnSucc);
    EXPECT_STREQ(v, "s3cret-key");
    EXPECT_EQ(scfgGetSysParamValue("TEN", v), scfgRtnSucc);
    std::string out = cap.stop();
    EXPECT_STREQ(v, "0123456789");
    EXPECT_HAS(out, "[DUMP][scfgGetSysParamValue] param(DB_USER_PASSWD) value(****)");
    EXPECT_HAS(out, "[DUMP][scfgGetSysParamValue] param(TEN) value(0123456789)");
    EXPECT_HASNT(out, "s3cret-pw");
    // The IPC handshake key is as secret as a password.
    EXPECT_HAS(out, "param(IPC_ACCESS_KEY) value(****)");
    EXPECT_HAS(out, "[name:IPC_ACCESS_KEY][value:****]");
    EXPECT_HASNT(out, "s3cret-key");
    // The caller still gets the value itself.
    EXPECT_EQ(scfgGetSysParamValue("DB_USER_PASSWD", v), scfgRtnSucc);
    EXPECT_STREQ(v, "s3cret-pw");
}

TEST_F(ScfgParam, NamedKeys) {
    xui32 key = 0;
    EXPECT_EQ(scfgGetShmKey("ZIDIZ_SHMKEY", &key), scfgRtnSucc);
    EXPECT_EQ(key, 0x7101u);
    EXPECT_EQ(scfgGetSemKey("IPC_SEMKEY", &key), scfgRtnSucc);
    EXPECT_EQ(key, 0x7302u);

    LogCapture cap;
    key = 99;
    EXPECT_EQ(scfgGetShmKey("IPC_SEMKEY", &key), scfgRtnNotExist); // not in the other list
    EXPECT_EQ(scfgGetSemKey("ZIDIZ_SHMKEY", &key), scfgRtnNotExist);
    EXPECT_EQ(scfgGetShmKey("", &key), scfgRtnNotExist); // the look-up refuses it
    EXPECT_EQ(scfgGetShmKey(nullptr, &key), scfgRtnBadArg);
    EXPECT_EQ(scfgGetSemKey("IPC_SEMKEY", nullptr), scfgRtnBadArg);
    EXPECT_EQ(key, 99u);
    std::string out = cap.stop();
    EXPECT_HAS(out, "[WARN][scfgGetShmKey] ShmKey(IPC_SEMKEY) not exist");
    EXPECT_HAS(out, "[WARN][scfgGetSemKey] SemKey(ZIDIZ_SHMKEY) not exist");
    EXPECT_HAS(out, "[ERR][scfgGetShmKey]PTR IS NULL. keyName(");
    EXPECT_HAS(out, "[ERR][scfgGetSemKey]PTR IS NULL. pKey(");

    LogCapture dump;
    EXPECT_EQ(scfgGetShmKey("ZIDIZ_SHMKEY", &key), scfgRtnSucc);
    out = dump.stop();
    EXPECT_HAS(out, "[DUMP][scfgGetShmKey] Shm(ZIDIZ_SHMKEY) Key = 7101");

    scfgClose();
    EXPECT_EQ(scfgGetShmKey("ZIDIZ_SHMKEY", &key), scfgRtnNotOpen);
    EXPECT_EQ(scfgGetSemKey("IPC_SEMKEY", &key), scfgRtnNotOpen);
}

// The library's lines name its one source, Scfg, whichever of its files
// writes them; the manager's lines, the page step's included, name CfgSHMMng.
TEST_F(ScfgParam, LinesNameTheLibrarySource) {
    LogCapture cap;
    xc8 buf[64];
    EXPECT_EQ(scfgGetSysParamValue("TEN", buf, sizeof(buf)), scfgRtnSucc); // frame
    LinkSetIDList ls;
    EXPECT_EQ(scfgGetHostLinkSetIDList(200, &ls), scfgRtnNotExist); // queries
    BkIPvMode mode;
    EXPECT_EQ(scfgGetHostIpcAddr(1, &mode, nullptr, 47), scfgRtnFail);
    EXPECT_EQ(rodaGetNextShmPage(nullptr, 0), nullptr); // the manager's page step
    const std::string out = cap.stop();

    int lib = 0, mng = 0;
    size_t at = 0;
    while (at < out.size()) {
        size_t end = out.find('\n', at);
        if (end == std::string::npos)
            end = out.size();
        const std::string line = out.substr(at, end - at);
        at = end + 1;
        if (line.find("scfgGet") != std::string::npos) {
            ++lib;
            EXPECT_HAS(line, "(Scfg.cpp ");
        } else if (line.find("[mGet") != std::string::npos ||
                   line.find("[rodaGetNextShmPage]") != std::string::npos) {
            ++mng;
            EXPECT_HAS(line, "(CfgSHMMng.cpp ");
        }
    }
    EXPECT_GE(lib, 6); // traces, DUMP and failure lines of three calls
    EXPECT_GE(mng, 3);
    EXPECT_HAS(out, "[ERR][rodaGetNextShmPage]basePtr is null!!!");
    EXPECT_HAS(out, "scfgGetHostLinkSetIpAddr >> input parameter is NULL. ipAddr(");
}
