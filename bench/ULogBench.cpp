// Cost of one log line to a file: uLogGen opening the file per line (FILE),
// uLogGen keeping it open (FILE|ONCEOPEN), and the baseline: one write() per
// line of the same bytes to a descriptor opened for appending, its file moved
// aside at the same size as the log. The logger must not hold a line in a
// buffer when the process dies, so an unbuffered write per line is what it
// is measured against.
#include "BenchRatio.h"
#include "ULog.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

namespace {

// Both sides keep their file below this size, as a log in service does.
const xi32 kLimit = 50000000;

std::string benchDir() {
    static std::string dir;
    if (dir.empty()) {
        char tmpl[] = "/tmp/ulogbenchXXXXXX";
        dir = mkdtemp(tmpl) ? tmpl : "/tmp";
    }
    return dir;
}

void setUp(xui32 lev) {
    snprintf(g_destFile, sizeof g_destFile, "%s/bench.log", benchDir().c_str());
    unlink(g_destFile);
    g_logSize = kLimit;
    m_bkupNo = 1;
    g_logLev = lev;
}

void tearDown() {
    if (m_destFd >= 0)
        close(m_destFd);
    m_destFd = -1;
    g_logLev = 0;
}

void logLine() {
    uLogGen(LOG_INFO, "ULogBench.cpp", 42, "call %d from %s state=%u", 1234, "bench", 7u);
}

// The exact bytes uLogGen writes for the benchmark's line.
std::string sampleLine() {
    setUp(LOG_FILE | LOG_DATE | LOG_INFO);
    logLine();
    tearDown();
    std::ifstream in(g_destFile, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    unlink(g_destFile);
    return ss.str();
}

void BM_ULogGenFile(benchmark::State& st) {
    setUp(LOG_FILE | LOG_DATE | LOG_INFO);
    for (auto _ : st)
        logLine();
    tearDown();
}
BENCHMARK(BM_ULogGenFile);

void BM_ULogGenFileOnceOpen(benchmark::State& st) {
    setUp(LOG_FILE | LOG_ONCEOPEN | LOG_DATE | LOG_INFO);
    for (auto _ : st)
        logLine();
    tearDown();
}
BENCHMARK(BM_ULogGenFileOnceOpen);

void BM_WriteBaseline(benchmark::State& st) {
    const std::string line = sampleLine();
    const std::string p = benchDir() + "/baseline.log";
    const std::string old = p + ".old";
    unlink(p.c_str());
    int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd < 0) {
        st.SkipWithError("cannot open the baseline file");
        return;
    }
    // The file is moved aside at the size the logger moves its file aside,
    // the same way, so that both sides do the same file-system work.
    const size_t perFile = kLimit / line.size() + 1;
    size_t n = 0;
    for (auto _ : st) {
        if (write(fd, line.data(), line.size()) < 0)
            st.SkipWithError("write failed");
        if (++n % perFile == 0) {
            close(fd);
            unlink(old.c_str());
            rename(p.c_str(), old.c_str());
            fd = open(p.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            if (fd < 0) {
                st.SkipWithError("cannot open the baseline file");
                return;
            }
        }
    }
    close(fd);
    st.SetLabel(std::to_string(line.size()) + " bytes per line");
}
BENCHMARK(BM_WriteBaseline);

} // namespace

int main(int argc, char** argv) {
    const char* plain = "one write() per line of the same bytes, already formatted, to a "
                        "descriptor kept open for appending; its file moved aside at the same size";
    std::vector<benchratio::Pair> pairs = {
        {"a line, file kept open (ONCEOPEN)", "BM_ULogGenFileOnceOpen", "BM_WriteBaseline", plain,
         "the logger formats each line with its date and looks at the file's actual size before "
         "every line, to move it aside by its real size"},
        {"a line, file opened per line", "BM_ULogGenFile", "BM_WriteBaseline", plain,
         "without ONCEOPEN every line opens, sizes and closes the log file"},
    };
    return benchratio::run(argc, argv, pairs, 5);
}
