// Start-up of the logging from the level file, the history copy of the
// previous log and the generated level-file section.
//
// Every value taken from the level file or the environment goes into a
// fixed buffer only when it fits; a value that does not fit is refused with
// a line and the previous value stays.
#include "ULogOpen.h"
#include "UCfg.h"
#include "ULog.h"
#include "ULogNet.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

// Starts the logging by turning one section of a level file into the global settings. uLogOpen
// finds the section, applySection sets the globals from it, and fixed defaults are used when no
// section is found. It then opens the collector socket, copies the tail of the old log to the
// history file and, if the section asks for it, deletes the old log. uLogOpen2 runs the same path
// but first has makeLogFile append a section when the block has none. These steps share the g_ and
// m_ globals, so their order matters: address and file names must be set before the socket,
// history and delete steps use them.
const char* version_release = "this release is for testing";

namespace {

// Buffers of this size hold at most 255 characters and the terminator; the length checks below
// compare against it.
const int kNameLen = 256; // level-file path, section name, hisfile, ret

// ---- level-file section

typedef std::vector<std::string> CfgWords;

// The words of each entry of one section of the level file, read with the
// configuration-file reader; an empty out only asks whether it exists.
int levelFileSection(const char* fname, const char* section, std::vector<CfgWords>* out) {
    if (!out)
        return uCfgGetSection(fname, section, nullptr);
    UCfgEntryList list;
    int rc = uCfgGetSection(fname, section, &list);
    // The words are copied into strings of their own, so the entries stay usable after the
    // reader's list goes out of scope.
    try {
        for (UCfgEntryCons* c = list.head; c; c = c->cdr)
            out->emplace_back(c->car->argv, c->car->argv + c->car->argc);
    } catch (const std::bad_alloc&) {
        // Out of memory: the section counts as not read.
        out->clear();
        return 0;
    }
    return rc;
}

// ---- word lists of the level file

struct NameValue {
    const char* name;
    xui32 value;
};

// The tables work in both directions: applySection turns words into bits, makeLogFile turns bits
// back into words. The null name ends each loop, so it must stay last.
const NameValue kLevelWords[] = {
    {"LOG_INFO", LOG_INFO},   {"LOG_WARN", LOG_WARN},   {"LOG_MIN", LOG_MIN},
    {"LOG_MAJ", LOG_MAJ},     {"LOG_CRIT", LOG_CRIT},   {"LOG_DEB0", LOG_DEB0},
    {"LOG_DEB1", LOG_DEB1},   {"LOG_DEB2", LOG_DEB2},   {"LOG_DEB3", LOG_DEB3},
    {"LOG_MSGHD", LOG_MSGHD}, {"LOG_MSGBD", LOG_MSGBD}, {nullptr, 0},
};
const NameValue kFormatWords[] = {
    {"SEQNO", LOG_SEQNO},       {"YEAR", LOG_YEAR}, {"DATE", LOG_DATE},
    {"ONCEOPEN", LOG_ONCEOPEN}, {nullptr, 0},
};
const NameValue kDestWords[] = {
    {"TTY", LOG_TTY},
    {"NET", LOG_NET},
    {"FILE", LOG_FILE},
    {nullptr, 0},
};
// Modules that only the level file knows, beside the keyword table's.
const NameValue kExtraModuleWords[] = {
    {"LIBOAM", 0x400000},
    {"LIBSTAT", 0x800000},
    {nullptr, 0},
};

// The value following the first name equal to word (without case), or -1.
xi64 uGetValue(const char* word, const NameValue* list) {
    for (; list->name; ++list) {
        if (strcasecmp(word, list->name) == 0)
            return list->value;
    }
    // The values are unsigned 32-bit numbers returned in a wider signed type, so even one with the
    // top bit set cannot be mistaken for -1.
    return -1;
}

// The keyword table is asked first and ends at an empty name; entries of other holders are
// skipped. The id is made unsigned before it is widened, otherwise an id using the top bit would
// come back negative and count as unknown.
xi64 moduleValue(const char* word) {
    for (const KeywordInfo* k = m_keyword; k->name[0]; ++k) {
        if (k->holder == ULOG_PROCMASK && strcasecmp(word, k->name) == 0)
            return (xui32)k->id;
    }
    return uGetValue(word, kExtraModuleWords);
}

// A decimal number: blanks, an optional sign, digits up to the first other
// character. False when there is no digit.
bool readNumber(const char* s, long long* out) {
    while (*s == ' ' || *s == '\t')
        ++s;
    bool neg = false;
    if (*s == '+' || *s == '-')
        neg = *s++ == '-';
    if (*s < '0' || *s > '9')
        return false;
    long long v = 0;
    for (; *s >= '0' && *s <= '9'; ++s) {
        // Once v has reached 1000000000000 further digits are read but dropped, so a long digit
        // string cannot overflow. The result stays far above the upper limits of logsize and
        // logbkup, which still cut it. "12abc" gives 12, "-5" gives -5.
        if (v < 1000000000000LL)
            v = v * 10 + (*s - '0');
    }
    *out = neg ? -v : v;
    return true;
}

// Copies the text with its terminator or leaves dst untouched: with a size of 256, 255 characters
// fit and 256 are refused.
bool copyBounded(char* dst, size_t size, const char* src) {
    if (strlen(src) >= size)
        return false;
    memcpy(dst, src, strlen(src) + 1);
    return true;
}

// The level file's path: the argument, $PELO_LOG_LEVEL, or the file under
// $PELO_HOME. False when it does not fit the buffer.
bool levelFilePath(const xc8* pCfgFile, char* path) {
    // An empty argument counts as none, while a PELO_LOG_LEVEL that is set but empty is taken as
    // it is. A path that does not fit is refused without trying the next source.
    if (pCfgFile && *pCfgFile)
        return copyBounded(path, kNameLen, pCfgFile);
    const char* env = getenv("PELO_LOG_LEVEL");
    if (env)
        return copyBounded(path, kNameLen, env);
    const char* home = getenv("PELO_HOME");
    int n =
        snprintf(path, kNameLen, "%s/%s", home ? home : ".", "COMMON/config/PELO_LOG_LEVEL.ini");
    // snprintf returns the length it needed, so a cut path shows as n >= kNameLen. The buffer then
    // holds the cut text, and the caller must not use it.
    return n > 0 && n < kNameLen;
}

// Reads the globals as they are at the call, so it belongs after the section or the defaults have
// been applied.
void writeSummary(const char* cfgFile) {
    uLogGen(LOG_INFO, __FILE_NAME__, __LINE__,
            "uLogOpen(blkName=%s, instId=%d)\n\tcfgFile=%s\n\tlogLev=0x%08x, procMask=0x%08x, "
            "destFile=%s,\n\tdestAddr=%s, logSize=%d bytes, msgFile=%s",
            g_blkName, g_instId, cfgFile, g_logLev, g_procMask, g_destFile, g_destAddr, g_logSize,
            m_msgFile);
}

// "destfile:": the log and message-body file names from one path form.
void applyDestFile(const char* value, bool exactSection) {
    // Both pointers lead into the static buffer of uLogPathInfo, so the names are built from them
    // before anything calls it again.
    xc8* dir = nullptr;
    xc8* file = nullptr;
    uLogPathInfo(value, &dir, &file);
    if (!dir) {
        uLogGen(LOG_MIN, __FILE_NAME__, __LINE__,
                "invalid destfile(=%s): path longer than %d characters", value, kNameLen - 1);
        return;
    }
    if ((g_logLev & LOG_DEB1) && (g_procMask & LOG_APP))
        uLogGen(LOG_DEB1, __FILE_NAME__, __LINE__, "uLogPathInfo: %s -> %s", value, dir);
    // An empty directory text is the current directory for a bare name but
    // the root for "/name" (and for a '$' form whose variable is empty).
    const char* d = dir[0] ? dir : (value[0] == '$' || strchr(value, '/')) ? "" : ".";
    // Both names are built in larger local buffers and checked before either global changes. A
    // refused value thus leaves the old pair in place, and log and message file stay in the same
    // directory.
    char logName[ULOG_PATH_LEN * 4];
    char msgName[ULOG_PATH_LEN * 4];
    int n;
    // The file name counts just for the block's own section. Otherwise block and instance form the
    // name, so instances sharing a section do not write to one file: "/var/log/x.log" read by
    // instance 3 of block BLK becomes "/var/log/BLK_3.log". The bracket form has no file part and
    // ends here too.
    if (file && file[0] && exactSection)
        n = snprintf(logName, sizeof logName, "%s/%s", d, file);
    else
        n = snprintf(logName, sizeof logName, "%s/%s_%d.log", d, g_blkName, g_instId);
    int m = snprintf(msgName, sizeof msgName, "%s/%s_%d.msg", d, g_blkName, g_instId);
    if (n < 0 || n >= ULOG_PATH_LEN || m < 0 || m >= ULOG_PATH_LEN) {
        uLogGen(LOG_MIN, __FILE_NAME__, __LINE__,
                "invalid destfile(=%s): path longer than %d characters", value, ULOG_PATH_LEN - 1);
        return;
    }
    memcpy(g_destFile, logName, (size_t)n + 1);
    memcpy(m_msgFile, msgName, (size_t)m + 1);
}

// Splits "host:port" at the first colon. "host:5000:TCP" gives host and 5000, since readNumber
// stops at the second colon. Without a readable port the previous one stays; a host that is too
// long leaves both unchanged.
void applyDestAddr(const char* value) {
    const char* colon = strchr(value, ':');
    size_t hostLen = colon ? (size_t)(colon - value) : strlen(value);
    if (hostLen >= ULOG_PATH_LEN) {
        uLogGen(LOG_MIN, __FILE_NAME__, __LINE__,
                "invalid destaddr(=%s): host longer than %d characters", value, ULOG_PATH_LEN - 1);
        return;
    }
    memcpy(g_destAddr, value, hostLen);
    g_destAddr[hostLen] = 0;
    long long port;
    if (colon && readNumber(colon + 1, &port))
        m_portNum = (xi32)port;
}

// Applies the entries of a found section. Result: the fileflag CREATE.
bool applySection(const std::vector<CfgWords>& entries, bool exactSection) {
    // Level, format and destination words are gathered here and replace g_logLev as a whole at the
    // end. Messages written during the loop therefore still follow the old level, and a section
    // without destmask: drops the destinations set before.
    xui32 levelBits = 0;
    bool create = false;
    for (const CfgWords& e : entries) {
        // A key without a value is skipped and leaves its setting alone.
        if (e.size() < 2)
            continue;
        const char* key = e[0].c_str();
        const NameValue* list = strcasecmp(key, "loglevel:") == 0    ? kLevelWords
                                : strcasecmp(key, "logformat:") == 0 ? kFormatWords
                                : strcasecmp(key, "destmask:") == 0  ? kDestWords
                                                                     : nullptr;
        if (list) {
            for (size_t i = 1; i < e.size(); ++i) {
                xi64 v = uGetValue(e[i].c_str(), list);
                if (v < 0)
                    uLogGen(LOG_MIN, __FILE_NAME__, __LINE__, "unknown loglevel(=%s)",
                            e[i].c_str());
                else
                    levelBits |= (xui32)v;
            }
        } else if (strcasecmp(key, "logsize:") == 0) {
            long long v;
            // A negative size would rotate the file before every line.
            if (!readNumber(e[1].c_str(), &v) || v < 0)
                uLogGen(LOG_MIN, __FILE_NAME__, __LINE__, "invalid logsize");
            else
                g_logSize = v == 0 ? 2000000 : v > 100000000 ? 100000000 : (xi32)v;
        } else if (strcasecmp(key, "logbkup:") == 0) {
            long long v = 0;
            // The result is not checked: without a number v stays 0 and gives 1, unlike logsize:,
            // where the previous value stays.
            readNumber(e[1].c_str(), &v);
            // A rotation renames every copy in turn, inside the logging
            // call: a thousand copies bound the time it may take.
            m_bkupNo = v < 2 ? 1 : v > 1000 ? 1000 : (xi32)v;
        } else if (strcasecmp(key, "destfile:") == 0) {
            applyDestFile(e[1].c_str(), exactSection);
        } else if (strcasecmp(key, "destaddr:") == 0) {
            applyDestAddr(e[1].c_str());
        } else if (strcasecmp(key, "fileflag:") == 0) {
            create = strcasecmp(e[1].c_str(), "CREATE") == 0;
        } else if (strcasecmp(key, "procmask:") == 0) {
            xui32 bits = 0;
            for (size_t i = 1; i < e.size(); ++i) {
                xi64 v = moduleValue(e[i].c_str());
                if (v < 0)
                    uLogGen(LOG_MIN, __FILE_NAME__, __LINE__, "unknown loglevel (%s)",
                            e[i].c_str());
                else
                    bits |= (xui32)v;
            }
            // A line with nothing but unknown words keeps the previous mask instead of switching
            // off every module. With several procmask: lines the last one with a known word wins.
            if (bits)
                g_procMask = bits;
        }
    }
    if (levelBits)
        g_logLev = levelBits;
    return create;
}

void setBlock(const char* blkName, int instId) {
    // A longer block name is cut to the buffer.
    snprintf(g_blkName, sizeof g_blkName, "%s", blkName ? blkName : "");
    g_instId = instId;
}

// Appends one text to the history file, rotating it by g_logSize.
bool appendHistory(const char* hisfile, const char* text, size_t n) {
    // The file is opened and closed for each text, so the size limit is applied again before each
    // piece of a long copy.
    FILE* fp = uLogFileOpen(hisfile, g_logSize);
    if (!fp)
        return false;
    bool ok = fwrite(text, 1, n, fp) == n;
    uLogFileClose(fp);
    return ok;
}

void pathInfoTrace(const char* value, const char* dir) {
    if ((g_logLev & LOG_DEB1) && (g_procMask & LOG_APP))
        uLogGen(LOG_DEB1, __FILE_NAME__, __LINE__, "uLogPathInfo: %s -> %s", value, dir);
}

} // namespace

// Splits a path of the form "[A|B]", "$VAR/file" or plain text into directory and file. Both
// results point into a static buffer that the next call overwrites. A null *pDir means the path
// did not fit or memory ran out; *pFile also stays null for the bracket form.
void uLogPathInfo(const xc8* pStr, xc8** pDir, xc8** pFile) {
    static char ret[kNameLen];
    *pDir = nullptr;
    *pFile = nullptr;
    if (!pStr)
        pStr = "";

    if (pStr[0] == '[') {
        char names[kNameLen];
        // strtok_r writes into the text it splits, so it gets a copy.
        if (!copyBounded(names, sizeof names, pStr))
            return;
        const char* home = getenv("PELO_HOME");
        char* save = nullptr;
        bool found = false;
        // The names are tried in order and the first with an existing directory wins: "[A|B]"
        // tests $PELO_HOME/A/log, then $PELO_HOME/B/log. If none exists, /tmp is used.
        for (char* n = strtok_r(names, "[]| \t\n", &save); n && !found;
             n = strtok_r(nullptr, "[]| \t\n", &save)) {
            char dir[kNameLen * 2];
            int len = snprintf(dir, sizeof dir, "%s/%s/log", home ? home : ".", n);
            struct stat st;
            if (len > 0 && len < kNameLen && stat(dir, &st) == 0 && S_ISDIR(st.st_mode)) {
                memcpy(ret, dir, (size_t)len + 1);
                found = true;
            }
        }
        if (!found)
            snprintf(ret, sizeof ret, "/tmp");
        *pDir = ret;
        pathInfoTrace(pStr, ret);
        return;
    }

    size_t plen = 0;
    try {
        std::string path = pStr;
        // Text up to the first '/' names the variable, with '$' and parentheses removed. With
        // LOGDIR=/var/log, "$(LOGDIR)/a.log" becomes "/var/log/a.log"; an unset variable gives
        // "./a.log". "$LOGDIR" alone gives "/var/log/", so the file part is empty.
        if (pStr[0] == '$') {
            const char* slash = strchr(pStr, '/');
            std::string var(pStr, slash ? (size_t)(slash - pStr) : strlen(pStr));
            std::string name;
            for (char c : var) {
                if (c != '(' && c != ')' && c != '$')
                    name += c;
            }
            const char* val = name.empty() ? nullptr : getenv(name.c_str());
            path = std::string(val ? val : ".") + "/" + (slash ? slash + 1 : "");
        }
        // A name without '/' takes one more byte: the empty directory text.
        const size_t need = path.size() + 1 + (path.find('/') == std::string::npos ? 1 : 0);
        // With a '/' 255 characters still fit; without one the limit is 254.
        if (need > sizeof ret)
            return;
        memcpy(ret, path.c_str(), path.size() + 1);
        plen = path.size();
    } catch (const std::bad_alloc&) {
        return; // out of memory: no path, as for one too long
    }
    // The path is cut in place at its last '/': "/var/log/a.log" becomes "/var/log" and "a.log",
    // while "/a.log" leaves an empty directory text.
    char* last = strrchr(ret, '/');
    if (last) {
        *last = 0;
        *pDir = ret;
        *pFile = last + 1;
    } else {
        // No directory part: an empty directory text in front of the name.
        memmove(ret + 1, ret, plen + 1);
        // The move took the terminator along, so "a.log" now lies one byte further on and this
        // zero forms the empty text before it.
        ret[0] = 0;
        *pDir = ret;
        *pFile = ret + 1;
    }
    pathInfoTrace(pStr, *pDir);
}

// Appends the end of the log to "<log>.history", followed by a separator line. Returns 0 if the
// name is too long or the log cannot be opened, as on a first start; after that it returns 1 even
// when an append fails.
xi32 uLogFnHistory(const xc8* pSFile) {
    static char hisfile[kNameLen];
    int n = snprintf(hisfile, sizeof hisfile, "%s.history", pSFile ? pSFile : "");
    if (n < 0 || n >= (int)sizeof hisfile) {
        if (isatty(1))
            printf("%s open(\"%s\") fail : %s\n", "[uLogFnHistory]", pSFile,
                   strerror(ENAMETOOLONG));
        return 0;
    }
    FILE* in = fopen(pSFile, "r");
    if (!in) {
        if (isatty(1))
            printf("%s open(\"%s\") fail : %s\n", "[uLogFnHistory]", pSFile, strerror(errno));
        return 0;
    }
    struct stat st;
    // At most the last 40000 bytes are kept, so the copy may begin in the middle of a line. They
    // are read as 39 full pieces of 1024 bytes and one of 64. If the size cannot be read, the
    // whole file is copied.
    if (fstat(fileno(in), &st) == 0 && st.st_size > 40000)
        fseek(in, -40000L, SEEK_END);
    char piece[1024];
    size_t got;
    while ((got = fread(piece, 1, sizeof piece, in)) > 0) {
        if (!appendHistory(hisfile, piece, got))
            break;
    }
    fclose(in);
    static const char sep[] =
        "\nSTART A NEW LOG SESSION ------------------------------------------\n\n";
    appendHistory(hisfile, sep, sizeof sep - 1);
    return 1;
}

// Returns 1 in every case: a missing section or a failed socket is logged and start-up goes on. It
// may be called again, as it closes the descriptors of an earlier call before replacing them.
xi32 uLogOpen(const char* blkName, int instId, const xc8* pCfgFile, const xc8* pDefTag) {
    setBlock(blkName, instId);

    printf("PELO_REL (%p)\n", (const void*)version_release);
    printf("PELO_REL (%s)\n", version_release);
    printf("PELO_TIME(%s)\n", __DATE__ __TIME__);
    printf("PELO_DIR (%s)\n", "@(#) none");
    printf("PELO_FILE(%s)\n", "@(#) none");
    printf("PELO_VER (%s)\n", "this version is for testing");
    printf("PELO_VIEW(%s)\n", "@(#) none");
    fflush(stdout);

    char section[kNameLen];
    // At most 240 characters of the name, the underscore and up to 11 characters of number make
    // 252, which fits the buffer.
    char section0[kNameLen];
    // An overlong block name is cut so that the instance stays in the name.
    snprintf(section, sizeof section, "%.*s_%d", kNameLen - 16, g_blkName, g_instId);
    snprintf(section0, sizeof section0, "%.*s_0", kNameLen - 16, g_blkName);
    char path[kNameLen];
    bool pathOk = levelFilePath(pCfgFile, path);
    if (!pathOk) {
        uLogGen(LOG_WARN, __FILE_NAME__, __LINE__,
                "uLogOpen():: level file path longer than %d characters refused", kNameLen - 1);
        // A refused path may have left the buffer unset or cut, and the next line prints it.
        path[0] = 0;
    }
    uLogGen(LOG_WARN, __FILE_NAME__, __LINE__, "uLogOpen():: filename(%s)", path);
    if (pDefTag)
        snprintf(m_defTag, sizeof m_defTag, "%s", pDefTag);

    std::vector<CfgWords> entries;
    // The section of this very instance comes first; "_0" serves as the common section for
    // instances without their own. With a refused path neither is read.
    bool exact = pathOk && levelFileSection(path, section, &entries) == 1;
    bool found = exact;
    if (!found)
        found = pathOk && levelFileSection(path, section0, &entries) == 1;
    if (!found) {
        uLogGen(LOG_WARN, __FILE_NAME__, __LINE__,
                "uLogOpen()::uCfgGetSection(\"%s\") fail ==> Open Fail", path);
        // The last try is a file in the current directory, with the instance's own section alone.
        // The path is overwritten, so the summary names the file tried last.
        snprintf(path, sizeof path, "./PELO_LOG_LEVEL.ini");
        found = levelFileSection(path, section, &entries) == 1;
        if (!found)
            uLogGen(LOG_WARN, __FILE_NAME__, __LINE__,
                    "uLogOpen()::uCfgGetSection(\"%s\") fail ==> Open Fail", path);
    }

    bool create = false;
    if (found) {
        create = applySection(entries, exact);
    } else {
        // Without a section just level, mask and log file name are replaced; size, copies, address
        // and port keep their values.
        g_logLev = 0x3F1F45;
        g_procMask = 0x0FFFFFFF;
        char def[ULOG_PATH_LEN * 4];
        int n = snprintf(def, sizeof def, "./%s_%u.log", g_blkName, (unsigned)g_instId);
        if (n > 0 && n < ULOG_PATH_LEN)
            memcpy(g_destFile, def, (size_t)n + 1);
        else
            uLogGen(LOG_MIN, __FILE_NAME__, __LINE__,
                    "invalid destfile(=%s): path longer than %d characters", def,
                    ULOG_PATH_LEN - 1);
    }

    // The new socket needs the address and port set above. The one from an earlier call is closed
    // first, or each reopening would leave a descriptor behind.
    if (m_netFd > 0)
        close(m_netFd);
    m_netFd = uLogNetEstablishClient(g_destAddr, m_portNum, g_blkName, g_instId);
    if (m_netFd <= 0)
        uLogGen(LOG_CRIT, __FILE_NAME__, __LINE__, "uLogNetEstablishClient failed (%d)", m_netFd);

    writeSummary(path);
    if (g_logLev & LOG_ONCEOPEN)
        uLogGen(LOG_INFO, __FILE_NAME__, __LINE__, "ONCEOPEN detected");
    uLogKeepSpareFd(uTrue);

    // The history copy must precede the delete below, or the old log would be gone before its tail
    // is saved.
    uLogFnHistory(g_destFile);
    if (create) {
        // Deleting a file does not detach an open descriptor: lines written through it would go to
        // the removed file. Hence it is closed and marked as not open.
        if (m_destFd >= 0) {
            close(m_destFd);
            m_destFd = -1;
        }
        unlink(g_destFile);
        // The first summary went away with the deleted file, so it is written again for the new
        // one.
        writeSummary(path);
    }
    return 1;
}

namespace {

// Steps shared by uMakeLogFile and uLogOpen2.
xi32 makeLogFile(const char* blkName, int instId, const xc8* pCfgFile) {
    // The globals are set first and the section is printed from them, so reading it back yields
    // the same settings. They stay changed even when the level file cannot be opened and the
    // result is 0.
    setBlock(blkName, instId);
    uLogSet("+INFO WARN MIN MAJ CRIT DEB0 DEB1 FILE TTY APP", nullptr);
    g_logLev |= LOG_DATE;
    g_logSize = 10000000;
    snprintf(g_destFile, sizeof g_destFile, "%s/%.100s_%d.log", "/tmp", g_blkName, g_instId);
    snprintf(m_msgFile, sizeof m_msgFile, "%s/%.100s_%d.msg", "/tmp", g_blkName, g_instId);
    m_portNum = 5000;

    uLogGen(LOG_INFO, __FILE_NAME__, __LINE__, "uMakeLogFile %s", pCfgFile);
    int cfd = uLogCreateOpen(pCfgFile, O_RDWR | O_APPEND | O_CLOEXEC);
    FILE* fp = cfd >= 0 ? fdopen(cfd, "a+") : nullptr;
    // A failed fdopen leaves the descriptor open; after a successful one fclose closes it.
    if (!fp && cfd >= 0)
        close(cfd);
    if (!fp) {
        uLogGen(LOG_INFO, __FILE_NAME__, __LINE__, "uMakeLogFile \"%s\" open fail", pCfgFile);
        return 0;
    }
    uLogGen(LOG_INFO, __FILE_NAME__, __LINE__, "uMakeLogFile writing....");
    // The section goes to the end of the file, so sections already there are kept.
    fseek(fp, 0, SEEK_END);
    fprintf(fp, "\n## automatic generated .... for [%s_%d]\n", g_blkName, g_instId);
    fprintf(fp, "[%s_%d]\n", g_blkName, g_instId);
    fprintf(fp, "loglevel: ");
    for (const NameValue* w = kLevelWords; w->name; ++w) {
        if (g_logLev & w->value)
            fprintf(fp, "%s ", w->name);
    }
    fprintf(fp, "\nlogformat: ");
    for (const NameValue* w = kFormatWords; w->name; ++w) {
        if (g_logLev & w->value)
            fprintf(fp, "%s ", w->name);
    }
    fprintf(fp, "\ndestmask: ");
    for (const NameValue* w = kDestWords; w->name; ++w) {
        if (g_logLev & w->value)
            fprintf(fp, "%s ", w->name);
    }
    fprintf(fp, "\nlogsize: %d\n", g_logSize);
    // With this flag each later uLogOpen on this section starts with an empty log, after the
    // history copy.
    fprintf(fp, "fileflag: CREATE\n");
    fprintf(fp, "procmask: %s\n", (g_procMask & LOG_APP) ? "APP " : "");
    // The section carries the block's own name, so applyDestFile takes this file name unchanged.
    fprintf(fp, "destfile: %s\n", g_destFile);
    // The third part is not read back: applyDestAddr uses just host and port.
    fprintf(fp, "destaddr: %s:%d:TCP\n", g_destAddr, m_portNum);
    fclose(fp);
    uLogGen(LOG_INFO, __FILE_NAME__, __LINE__, "uMakeLogFile close");
    return 1;
}

} // namespace

// Does not look for an existing section, so a second call appends the same section again;
// uLogOpen2 checks before it generates one.
xi32 uMakeLogFile(const char* blkName, int instId, const xc8* pCfgFile, const xc8*) {
    return makeLogFile(blkName, instId, pCfgFile ? pCfgFile : "");
}

xi32 uLogOpen2(const char* blkName, int instId, const xc8* pCfgFile, const xc8* pDefTag) {
    char path[kNameLen];
    if (!levelFilePath(pCfgFile, path)) {
        uLogGen(LOG_WARN, __FILE_NAME__, __LINE__,
                "uLogOpen():: level file path longer than %d characters refused", kNameLen - 1);
        // With a null path uLogOpen turns to the environment. If the refused path came from there,
        // it is refused again and the file in the current directory is tried.
        return uLogOpen(blkName, instId, nullptr, pDefTag);
    }
    char section[kNameLen];
    snprintf(section, sizeof section, "%.*s_%d", kNameLen - 16, blkName ? blkName : "", instId);
    // Just the instance's own section is looked for. A block so far served by a "_0" section also
    // gets one of its own, which then takes precedence. A failed write is not checked, since
    // uLogOpen has its own fallbacks.
    if (levelFileSection(path, section, nullptr) != 1)
        makeLogFile(blkName, instId, path);
    return uLogOpen(blkName, instId, path, pDefTag);
}
