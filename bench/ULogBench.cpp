// Cost of one log line in the local run's configuration: the level file the
// local run writes for the hub (production levels, the date, the log file
// kept open, see vormlocal::logLevelFileText) read by uLogOpen as the hub
// reads it, and a warning logged through the call sites' level test. The
// anchor is one write() per line of the same bytes, already formatted, to a
// descriptor opened for appending, its file moved aside at the size the log
// file is moved aside at. The logger must not hold a line in a buffer when
// the process dies, so an unbuffered write per line is what it is measured
// against. The same configuration without ONCEOPEN (each line opens, sizes
// and closes the file) is measured beside it. Everything is written under a
// private directory in /tmp, removed at the end.
#include "BenchPlatform.h"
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

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A warning as a call site writes it: level and module tested first.
void logLine() {
    if ((g_logLev & LOG_WARN) && (g_procMask & LOG_APP))
        uLogGen(LOG_WARN, "ULogBench.cpp", 42, "call %d from %s state=%u", 1234, "bench", 7u);
}

// The exact bytes a line takes in the log file.
std::string sampleLine() {
    const std::string p = std::string(g_destFile) + ".sample";
    const std::string keep = g_destFile;
    const int keptFd = m_destFd;
    snprintf(g_destFile, sizeof g_destFile, "%s", p.c_str());
    m_destFd = -1;
    logLine();
    if (m_destFd >= 0)
        close(m_destFd);
    m_destFd = keptFd;
    snprintf(g_destFile, sizeof g_destFile, "%s", keep.c_str());
    std::string line = readAll(p);
    unlink(p.c_str());
    return line;
}

void BM_LocalRunLine(benchmark::State& st) {
    for (auto _ : st)
        logLine();
}
BENCHMARK(BM_LocalRunLine);

void BM_LocalRunLineNoOnceOpen(benchmark::State& st) {
    const xui32 lev = g_logLev;
    g_logLev &= ~(xui32)LOG_ONCEOPEN;
    for (auto _ : st)
        logLine();
    g_logLev = lev;
}
BENCHMARK(BM_LocalRunLineNoOnceOpen);

void BM_WriteBaseline(benchmark::State& st) {
    const std::string line = sampleLine();
    if (line.empty()) {
        st.SkipWithError("no sample line");
        return;
    }
    const std::string p = benchplatform::dir() + "/baseline.log";
    const std::string old = p + ".old";
    unlink(p.c_str());
    int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd < 0) {
        st.SkipWithError("cannot open the baseline file");
        return;
    }
    // The file is moved aside at the size the logger moves its file aside,
    // the same way, so that both sides do the same file-system work.
    const size_t perFile = (size_t)g_logSize / line.size() + 1;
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
    std::string why;
    if (!benchplatform::makeDir("ulogbench", &why) || !benchplatform::openLogAsTheHub(&why) ||
        !(g_logLev & LOG_ONCEOPEN) || !(g_logLev & LOG_WARN)) {
        fprintf(stderr, "ULogBench: %s\n", why.empty() ? "no ONCEOPEN or WARN" : why.c_str());
        benchplatform::removeDir();
        return 1;
    }
    const char* plain = "one write() per line of the same bytes, already formatted, to a "
                        "descriptor kept open for appending; its file moved aside at the same size";
    std::vector<benchratio::Pair> pairs = {
        {"a warning, the local run's level file", "BM_LocalRunLine", "BM_WriteBaseline", plain,
         "the logger looks at the log file's actual size (a seek to its end) before every line, "
         "to move it aside by its real size: two system calls a line where the anchor makes one"},
        {"a warning, the same without ONCEOPEN", "BM_LocalRunLineNoOnceOpen", "BM_WriteBaseline",
         plain, "without ONCEOPEN every line opens, sizes and closes the log file"},
    };
    const int rc = benchratio::run(argc, argv, pairs, 5);
    benchplatform::removeDir();
    return rc;
}
