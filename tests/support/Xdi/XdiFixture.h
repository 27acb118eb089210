// Test fixture of the database layer: a configuration segment with the
// database settings as system parameters, a fresh instance directory of the
// embedded-SQL stand-in (accounts VORM/VORMPW and SYS/MANAGER), the
// connection object back in its state before main, and a pause between
// connection attempts that only counts.
#ifndef VORM_TEST_XDIFIXTURE_H
#define VORM_TEST_XDIFIXTURE_H

#include "EsqlClient.h"
#include "ScfgTestSeg.h"
#include "XdiAltibase.h"

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace xditest {

const char* const kH1 = "127.0.0.1";
const char* const kH2 = "127.0.0.2";
const uint16_t kPort = 20300;

inline int& pauseCount() {
    static int n = 0;
    return n;
}
inline std::function<void(int)>& pauseHook() {
    static std::function<void(int)> f;
    return f;
}
inline void countingPause() {
    int n = ++pauseCount();
    if (pauseHook())
        pauseHook()(n);
}

class XdiFixture : public scfgtest::ScfgSeg {
  protected:
    void SetUp() override {
        ScfgSeg::SetUp();
        gXdiConn = XdiConn();
        gAutoCommitFlag = uTrue;
        pauseCount() = 0;
        pauseHook() = nullptr;
        xdiSetConnPause(countingPause);
        esqlCtlReset();
        open();
    }
    void TearDown() override {
        esqlCtlReset();
        xdiSetConnPause(nullptr);
        pauseHook() = nullptr;
        ScfgSeg::TearDown();
    }

    // The twelve parameters; an empty value leaves the parameter out.
    std::map<std::string, std::string> params() const {
        return {
            {"DB_IP_VERSION", "IPv4"}, {"DB_USER_ID", "vorm"},       {"DB_USER_PASSWD", "vormpw"},
            {"DB_SYS_ID", "sys"},      {"DB_SYS_PASSWD", "manager"}, {"DB_HOST1", kH1},
            {"DB_HOST2", kH2},         {"DB_PORT", "20300"},         {"DB_REP_NAME", "Rep_Sld"},
            {"DB_REP_HOST1", kH1},     {"DB_REP_HOST2", kH2},        {"DB_REP_PORT", "20301"}};
    }
    void setParams(const std::map<std::string, std::string>& p) {
        for (const auto& kv : p)
            if (!kv.second.empty())
                addParam(kv.first, kv.second);
    }
    void setParams() { setParams(params()); }
    // Settings read and the main connection open on DB_HOST1.
    void connectMain() {
        setParams();
        gXdiConn.mConnScfg.mDbHostIdx = 1; // the first attempt switches to the other host
        ASSERT_EQ(xdiAltibaseConnect(uTrue), xdiRtn_SUCCESS);
        ASSERT_EQ(gXdiConn.mConnScfg.mDbHostIdx, 0);
        esqlCtlClearRecords();
    }

    static std::vector<EsqlStmtRecord> recs(int32_t kind = 0) {
        std::vector<EsqlStmtRecord> out;
        for (auto& r : esqlCtlRecords())
            if (kind == 0 || r.kind == kind)
                out.push_back(r);
        return out;
    }
    // "kind conn stmt" of every statement, for order checks.
    static std::vector<std::string> trace(bool withAutocommit = false) {
        std::vector<std::string> out;
        for (auto& r : esqlCtlRecords())
            if (withAutocommit || r.kind != ulpStmt_AUTOCOMMIT)
                out.push_back(std::to_string(r.kind) + " " + r.conn + " " + r.stmt);
        return out;
    }

    esqltest::EsqlDir dir;
};

} // namespace xditest

#endif
