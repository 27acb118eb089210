// Fuzz target: the embedded-SQL stand-in's own files and the CONNECT string.
//
// Input: fields parted by NUL bytes: the host map (esql.map), the accounts
// (esql.accounts), the faults (esql.inject), the CONNECT attribute string,
// the user and the password. The files are written into a private instance
// directory, then a CONNECT with those texts runs and, when it succeeds, one
// statement (which takes the faults) and a DISCONNECT. Checked: every
// outcome carries a five-character SQLSTATE and a terminated message, and
// a refused CONNECT leaves no connection to run a statement on.
#include "EsqlClient.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::string g_dir;

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "EsqlFilesFuzz: %s\n", what);
        std::abort();
    }
}

void writeFile(const std::string& name, const std::string& text) {
    FILE* f = std::fopen((g_dir + "/" + name).c_str(), "w");
    if (f == nullptr)
        return;
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
}

// Every instance file an input made goes, so the directory stays small.
void emptyDir() {
    DIR* d = opendir(g_dir.c_str());
    if (d == nullptr)
        return;
    std::vector<std::string> names;
    while (dirent* e = readdir(d))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            names.push_back(e->d_name);
    closedir(d);
    for (const std::string& n : names)
        unlink((g_dir + "/" + n).c_str());
}

void checkOutcome(const esqltest::Result& r) {
    check(r.state.size() == 5, "SQLSTATE of another length");
    check(r.msg.size() < sizeof(((ulpSqlca*)nullptr)->sqlerrm.sqlerrmc), "message too long");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char tmpl[] = "/tmp/esql-fuzz-XXXXXX";
    if (mkdtemp(tmpl) == nullptr)
        return 1;
    g_dir = tmpl;
    setenv("VORM_ESQL_DIR", tmpl, 1);
    setenv("VORM_ESQL_RECORD", "0", 1);
    setenv("VORM_ESQL_BUSY_MS", "0", 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> f;
    std::string cur;
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0 && f.size() < 5) {
            f.push_back(cur);
            cur.clear();
        } else {
            cur.push_back(static_cast<char>(data[i]));
        }
    }
    f.push_back(cur);
    f.resize(6);
    writeFile("esql.map", f[0]);
    writeFile("esql.accounts", f[1]);
    writeFile("esql.inject", f[2]);

    // Each text in a buffer of exactly its length and its NUL.
    std::vector<char> attrs(f[3].begin(), f[3].end()), user(f[4].begin(), f[4].end()),
        pass(f[5].begin(), f[5].end());
    attrs.push_back('\0');
    user.push_back('\0');
    pass.push_back('\0');
    std::vector<ulpHostVar> hv(3);
    std::memset(hv.data(), 0, sizeof(ulpHostVar) * 3);
    hv[0].mHostVar = user.data();
    hv[1].mHostVar = pass.data();
    hv[2].mHostVar = attrs.data();
    esqltest::Result r = esqltest::run("fz", ulpStmt_CONNECT, nullptr, nullptr, nullptr, hv);
    checkOutcome(r);
    esqltest::Result s = esqltest::exec("fz", "SELECT 1 FROM DUAL");
    checkOutcome(s);
    if (r.sqlcode != 0)
        check(s.sqlcode != 0, "a statement ran on a refused connection");
    checkOutcome(esqltest::run("fz", ulpStmt_DISCONNECT));
    esqlCtlReset();
    emptyDir();
    return 0;
}
