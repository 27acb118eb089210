// Cost of one log line to a file: uLogGen opening the file per line (FILE),
// uLogGen keeping it open (FILE|ONCEOPEN), and a baseline that fwrite()s the
// same preformatted line to an open stream. Compare the times per line.
#include "ULog.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

std::string benchDir()
{
    static std::string dir;
    if (dir.empty()) {
        char tmpl[] = "/tmp/ulogbenchXXXXXX";
        dir = mkdtemp(tmpl) ? tmpl : "/tmp";
    }
    return dir;
}

void setUp(xui32 lev)
{
    snprintf(g_destFile, sizeof g_destFile, "%s/bench.log", benchDir().c_str());
    unlink(g_destFile);
    g_logSize = 50000000;  // rotation happens now and then, as in service
    m_bkupNo = 1;
    g_logLev = lev;
}

void tearDown()
{
    if (m_destFd >= 0)
        close(m_destFd);
    m_destFd = -1;
    g_logLev = 0;
}

void BM_ULogGenFile(benchmark::State& st)
{
    setUp(LOG_FILE | LOG_DATE | LOG_INFO);
    for (auto _ : st)
        uLogGen(LOG_INFO, "ULogBench.cpp", 42, "call %d from %s state=%u", 1234, "bench", 7u);
    tearDown();
}
BENCHMARK(BM_ULogGenFile);

void BM_ULogGenFileOnceOpen(benchmark::State& st)
{
    setUp(LOG_FILE | LOG_ONCEOPEN | LOG_DATE | LOG_INFO);
    for (auto _ : st)
        uLogGen(LOG_INFO, "ULogBench.cpp", 42, "call %d from %s state=%u", 1234, "bench", 7u);
    tearDown();
}
BENCHMARK(BM_ULogGenFileOnceOpen);

void BM_FwriteBaseline(benchmark::State& st)
{
    std::string p = benchDir() + "/baseline.log";
    unlink(p.c_str());
    FILE* fp = fopen(p.c_str(), "a");
    const char line[] =
        "1212 13:52:17.1234 3 (ULogBench.cpp ,   42) INF call 1234 from bench state=7\n";
    size_t n = 0;
    for (auto _ : st) {
        fwrite(line, 1, sizeof line - 1, fp);
        if (++n % 500000 == 0)  // keep the file to the size uLogGen keeps
            ftruncate(fileno(fp), 0);
    }
    fclose(fp);
}
BENCHMARK(BM_FwriteBaseline);

}  // namespace

BENCHMARK_MAIN();
