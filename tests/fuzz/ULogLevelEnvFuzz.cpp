// Fuzz target: the level file's paths from the environment.
//
// Input: fields parted by NUL bytes: $PELO_HOME, $PELO_LOG_LEVEL and the
// level-file text (a missing field leaves its variable unset). The level
// file is written where each source of its path may find it: under
// $PELO_HOME's COMMON/config, at the private directory's lev.ini and as
// ./PELO_LOG_LEVEL.ini; uLogOpen then looks it up with no path of its own,
// so the path comes from the environment. Checked: the texts the logging
// keeps stay terminated within their buffers.
//
// Both variables are kept inside the private working directory (each is
// placed below it, ".." loses a dot), and in the level text every '/' is
// replaced and "destaddr" lines are dropped, so every file the logging
// makes lands below that directory and nothing is resolved or sent.
#include "ULog.h"
#include "ULogOpen.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::string g_dir;

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "ULogLevelEnvFuzz: %s\n", what);
        std::abort();
    }
}

std::string noDotDot(std::string s) {
    size_t at;
    while ((at = s.find("..")) != std::string::npos)
        s.erase(at, 1);
    return s;
}

std::string tame(const std::string& text) {
    std::string out;
    size_t i = 0;
    while (i < text.size()) {
        size_t e = text.find('\n', i);
        std::string line = text.substr(i, e == std::string::npos ? std::string::npos : e - i);
        i = e == std::string::npos ? text.size() : e + 1;
        size_t k = line.find_first_not_of(" \t");
        if (k != std::string::npos && strncasecmp(line.c_str() + k, "destaddr", 8) == 0)
            continue;
        for (char& c : line)
            if (c == '/')
                c = '_';
        out += line + "\n";
    }
    return out;
}

void writeFile(const std::string& path, const std::string& text) {
    FILE* f = std::fopen(path.c_str(), "w");
    if (f == nullptr)
        return;
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char tmpl[] = "/tmp/ulogenv-fuzz-XXXXXX";
    if (mkdtemp(tmpl) == nullptr)
        return 1;
    g_dir = tmpl;
    if (chdir(tmpl) != 0)
        return 1;
    clearenv();
    mkdir((g_dir + "/h").c_str(), 0700);
    mkdir((g_dir + "/h/COMMON").c_str(), 0700);
    mkdir((g_dir + "/h/COMMON/config").c_str(), 0700);
    mkdir((g_dir + "/h/SLD").c_str(), 0700);
    mkdir((g_dir + "/h/SLD/log").c_str(), 0700);
    // uLogOpen prints its banner on every call.
    int devnull = open("/dev/null", O_WRONLY);
    if (devnull >= 0)
        dup2(devnull, 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> f;
    std::string cur;
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0 && f.size() < 2) {
            f.push_back(cur);
            cur.clear();
        } else {
            cur.push_back(static_cast<char>(data[i]));
        }
    }
    f.push_back(cur);
    const std::string home = f.size() > 1 ? f[0] : std::string();
    const std::string level = f.size() > 2 ? f[1] : std::string();
    const std::string text = tame(f.back());

    if (f.size() > 1)
        setenv("PELO_HOME", (g_dir + "/h" + noDotDot(home)).c_str(), 1);
    else
        unsetenv("PELO_HOME");
    if (f.size() > 2 && !level.empty())
        setenv("PELO_LOG_LEVEL", (g_dir + "/" + noDotDot(level)).c_str(), 1);
    else
        unsetenv("PELO_LOG_LEVEL");
    writeFile(g_dir + "/h/COMMON/config/PELO_LOG_LEVEL.ini", text);
    writeFile(g_dir + "/lev.ini", text);
    writeFile(g_dir + "/PELO_LOG_LEVEL.ini", text);

    uLogOpen("SLD", 1, nullptr, nullptr);
    // No terminal and no collector stream from the fuzzed words; a large
    // backup count with a small size limit only costs time.
    g_logLev &= ~(xui32)(LOG_TTY | LOG_NET);
    if (m_bkupNo > 4)
        m_bkupNo = 4;
    check(std::memchr(g_destFile, 0, sizeof g_destFile) != nullptr, "destination unterminated");
    check(std::memchr(m_msgFile, 0, sizeof m_msgFile) != nullptr, "message file unterminated");
    uLogGen(LOG_CRIT, __FILE_NAME__, __LINE__, "one line");
    uLogClose();
    return 0;
}
