// The sectioned configuration-file reader and writer.
#include "UCfg.h"
#include "UtilLog.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <strings.h>

namespace {

const int kPiece = 2048; // a line is read in pieces of at most 2047 characters

// Reads the next piece of a line without its newline; false at the end.
bool readPiece(FILE* fp, char* buf) {
    if (!fgets(buf, kPiece, fp))
        return false;
    // The newline is tested for before it is cut, because an overlong line's first piece and a
    // last line without one both lack it. A blank line becomes an empty string, which the callers
    // skip.
    size_t n = strlen(buf);
    if (n > 0 && buf[n - 1] == '\n')
        buf[n - 1] = 0;
    return true;
}

// The header's name: the first piece of the line between '[' and ']'.
void headerName(char* line, char* out) {
    // strtok_r skips leading brackets and writes into line, so the caller's text is used up:
    // "[NET] x" gives "NET", and "[]" gives no token and so an empty name. A name that does not
    // fit out is cut to UCFG_SECTION_LEN - 1 characters.
    char* save = nullptr;
    char* name = strtok_r(line, "[]", &save);
    snprintf(out, UCFG_SECTION_LEN, "%s", name ? name : "");
}

// Section and field names both compare without regard to case, so "[Net]" answers to "NET".
bool sameName(const char* a, const char* b) {
    return strcasecmp(a, b) == 0;
}

// Appends a copy of word w; false (nothing appended) when memory runs out.
bool pushStr(UCfgStrList* list, const char* w) {
    // The object and its text are allocated separately, so both are checked. Once pushed, s is in
    // use by the list; only the failure path deletes it.
    UCfgStr* s = new (std::nothrow) UCfgStr(w);
    if (s && s->value && list->endPush(&s) == uTrue)
        return true;
    delete s;
    return false;
}

// Reads the leading decimal number and ignores what follows, without reporting errors: "-12ab"
// gives -12 and "abc" gives 0.
int readInt(const char* s) {
    while (*s == ' ' || *s == '\t')
        ++s;
    bool neg = false;
    if (*s == '+' || *s == '-')
        neg = *s++ == '-';
    long long v = 0;
    // Once v has passed 2147483648, further digits are consumed but not added, so v cannot
    // overflow however long the text is. "99999999999" stops growing at 9999999999, and the limits
    // below turn that into 2147483647.
    for (; *s >= '0' && *s <= '9'; ++s) {
        if (v <= 2147483648LL)
            v = v * 10 + (*s - '0');
    }
    // The sign is applied before the limits because 2147483648 is in range only as a negative
    // number: "-2147483648" is kept, while "2147483648" becomes 2147483647.
    if (neg)
        v = -v;
    // Out-of-range values saturate instead of wrapping.
    if (v > 2147483647LL)
        v = 2147483647LL;
    if (v < -2147483648LL)
        v = -2147483648LL;
    return (int)v;
}

} // namespace

// Null is stored as an empty string. The constructor cannot report a failed allocation, so value
// stays null then and pushStr checks for it.
UCfgStr::UCfgStr(const char* val) {
    size_t n = strlen(val ? val : "") + 1;
    value = new (std::nothrow) char[n];
    if (value)
        memcpy(value, val ? val : "", n);
}

UCfgStr::~UCfgStr() {
    delete[] value;
}

// A section name too long for the field is left empty, not cut. vlist may be null after a failed
// allocation, so it must be checked before use.
UCfgEntry::UCfgEntry(const char* sec)
    : argc(0), argv(nullptr), vlist(new (std::nothrow) UCfgStrList) {
    section[0] = 0;
    if (sec && strlen(sec) < sizeof section)
        memcpy(section, sec, strlen(sec) + 1);
}

// The elements of argv point at strings held through vlist, so only the pointer array itself is
// freed here.
UCfgEntry::~UCfgEntry() {
    delete[] argv;
    delete vlist;
}

// Appends one entry per field line of the section, or of the whole file when section is null.
// Without elist nothing is collected, and the call returns 1 at the first line it would have
// stored. A section with a header but no entries still counts as read.
int uCfgGetSection(const char* fname, const char* section, UCfgEntryList* elist) {
    FILE* fp = fopen(fname, "r");
    if (!fp) {
        printf("file open error: name(%s) e(%s)\n", fname, strerror(errno));
        return 0;
    }
    char line[kPiece];
    char current[UCFG_SECTION_LEN] = "";
    // Read whole, the entries before the first header count too, but only a
    // header makes the file's sections found.
    bool found = false;
    while (readPiece(fp, line)) {
        if (line[0] == 0 || line[0] == '#')
            continue;
        if (line[0] == '[') {
            char name[UCFG_SECTION_LEN];
            headerName(line, name);
            if (!section) {
                memcpy(current, name, sizeof current);
                found = true;
            } else if (sameName(name, section)) {
                memcpy(current, name, sizeof current);
                found = true;
            } else if (found) {
                // The first header with another name ends the read, so a section of the same name
                // further down is not reached. A repeated header directly after its own section
                // continues it.
                fclose(fp);
                return 1;
            }
            continue;
        }
        if (section && !found)
            continue;
        if (!elist) {
            fclose(fp);
            return 1;
        }
        char* save = nullptr;
        // '=' separates only the first word from the rest; later words keep theirs. "url=a=b"
        // gives "url" and "a=b".
        char* w = strtok_r(line, " ,=\t", &save);
        if (!w || w[0] == '#')
            continue;
        UCfgEntry* e = new (std::nothrow) UCfgEntry(current);
        bool whole = e && e->vlist;
        // The key is pushed first, as part of the same list. A word starting with '#' ends the
        // entry, while a '#' inside a word belongs to it.
        for (; whole && w && w[0] != '#'; w = strtok_r(nullptr, " ,\t", &save))
            whole = pushStr(e->vlist, w);
        if (whole) {
            // argc counts the key too: "port=80" gives argc 2, with argv[0] "port" and argv[1]
            // "80". At least the key is present here, so the array is never empty.
            e->argc = e->vlist->length;
            e->argv = new (std::nothrow) char*[(size_t)e->argc];
            whole = e->argv != nullptr;
        }
        if (whole) {
            int i = 0;
            for (UCfgStrCons* c = e->vlist->head; c; c = c->cdr)
                e->argv[i++] = c->car->value;
            // The entry is pushed last, so elist does not receive one whose argv is still
            // unfilled.
            whole = elist->endPush(&e) == uTrue;
        }
        if (!whole) {
            // Out of memory: what was read so far stays in the list, the
            // section is reported as not read.
            delete e;
            UCFGLOG(LOG_MIN, "out of memory: file(%s) section(%s)", fname, current);
            fclose(fp);
            return 0;
        }
    }
    fclose(fp);
    if (found)
        return 1;
    UCFGLOG(LOG_MIN, "section find fail: file(%s) section(%s)", fname,
            section ? section : "(null)");
    return 0;
}

// Collects the words after the first line whose key matches. With a null section, headers are
// skipped and the first match anywhere in the file wins. A field without words still returns 1,
// leaving vlist as it was; a null vlist makes this a test for the field.
int uCfgGetStrs(const char* fname, const char* section, const char* field, UCfgStrList* vlist,
                const char* deliminator) {
    FILE* fp = fopen(fname, "r");
    if (!fp) {
        UCFGLOG(LOG_MIN, "file open error: name(%s) e(%s)", fname, strerror(errno));
        return 0;
    }
    // The default splits at blanks only, unlike uCfgGetSection: "port=80" is then a single word
    // and does not match the field "port".
    const char* delim = deliminator ? deliminator : " \t";
    char line[kPiece];
    bool found = false;
    while (readPiece(fp, line)) {
        if (line[0] == 0 || line[0] == '#')
            continue;
        if (line[0] == '[') {
            if (!section)
                continue;
            char name[UCFG_SECTION_LEN];
            headerName(line, name);
            if (sameName(name, section)) {
                found = true;
            } else if (found) {
                UCFGLOG(LOG_MIN, "field find fail: file(%s) field(%s)", fname, field);
                fclose(fp);
                return 0;
            }
            continue;
        }
        if (section && !found)
            continue;
        char* save = nullptr;
        char* key = strtok_r(line, delim, &save);
        if (!key || !sameName(key, field))
            continue;
        for (char* w = strtok_r(nullptr, delim, &save); w && w[0] != '#';
             w = strtok_r(nullptr, delim, &save)) {
            if (vlist && !pushStr(vlist, w)) {
                UCFGLOG(LOG_MIN, "out of memory: file(%s) field(%s)", fname, field);
                fclose(fp);
                return 0;
            }
        }
        fclose(fp);
        return 1;
    }
    if (section)
        UCFGLOG(LOG_MIN, "section find fail: file(%s) section(%s)", fname, section);
    else
        UCFGLOG(LOG_MIN, "field find fail: file(%s) field", fname);
    fclose(fp);
    return 0;
}

int uCfgGetStr(const char* fname, const char* section, const char* field, char* value, int size,
               const char* deliminator) {
    UCfgStrList list;
    if (!uCfgGetStrs(fname, section, field, &list, deliminator))
        return 0;
    // uCfgGetStrs succeeds for a field without words, so this check must come before head is
    // followed.
    if (list.length == 0) {
        UCFGLOG(LOG_MIN, "field has no value: file(%s) field(%s) count(%d)", fname, field,
                (int)list.length);
        return 0;
    }
    const char* first = list.head->car->value;
    // need includes the terminator: "abc" needs 4 bytes, and a size of 3 is refused with value
    // untouched, not filled with a cut text.
    int need = (int)strlen(first) + 1;
    if (need > size) {
        UCFGLOG(LOG_MIN, "buf size too short: bufSize(%d) strSize(%d)", size, need);
        return 0;
    }
    memcpy(value, first, (size_t)need);
    return 1;
}

int uCfgGetInt(const char* fname, const char* section, const char* field, int* value,
               const char* deliminator) {
    char buf[1024];
    if (!uCfgGetStr(fname, section, field, buf, sizeof buf, deliminator))
        return 0;
    *value = readInt(buf);
    return 1;
}

// Each word goes through readInt, so "1 x 3" gives 1, 0, 3. All words are gathered in a local list
// first, so a missing field adds nothing to vlist; running out of memory in the loop leaves the
// numbers already added.
int uCfgGetInts(const char* fname, const char* section, const char* field, UCfgIntList* vlist,
                const char* deliminator) {
    UCfgStrList list;
    if (!uCfgGetStrs(fname, section, field, &list, deliminator))
        return 0;
    for (UCfgStrCons* c = list.head; c; c = c->cdr) {
        if (!vlist)
            continue;
        UCfgInt* n = new (std::nothrow) UCfgInt(readInt(c->car->value));
        if (!n || vlist->endPush(&n) != uTrue) {
            delete n;
            UCFGLOG(LOG_MIN, "out of memory: file(%s) field(%s)", fname, field);
            return 0;
        }
    }
    return 1;
}

namespace {

bool renameLogged(const char* from, const char* to) {
    if (rename(from, to) == 0)
        return true;
    UCFGLOG(LOG_MIN, "rename() error: fname(%s->%s) e(%s)", from, to, strerror(errno));
    return false;
}

// Reads one whole line with its newline (if any); false at the end, and
// with *nomem set when the line could not be held.
bool readWholeLine(FILE* fp, std::string* line, bool* nomem) {
    line->clear();
    char buf[kPiece];
    try {
        while (fgets(buf, sizeof buf, fp)) {
            line->append(buf);
            if (!line->empty() && line->back() == '\n')
                return true;
        }
    } catch (const std::bad_alloc&) {
        *nomem = true;
        return false;
    }
    // A last line without a newline is still delivered; the following call reads nothing and
    // returns false.
    return !line->empty();
}

} // namespace

// Replaces the value of an existing field and never adds one. The file is renamed to its .bak name
// and copied back line by line with the one line changed. On success the .bak stays; on failure it
// is renamed back over fname.
int uCfgSetStr(const char* fname, const char* section, const char* field, const char* value,
               const char* deliminator) {
    char bak[4096];
    // A cut backup name would refer to a different file, so it is refused before anything is
    // renamed.
    if (snprintf(bak, sizeof bak, "%s.bak", fname) >= (int)sizeof bak) {
        UCFGLOG(LOG_MIN, "file name too long: name(%s)", fname);
        return 0;
    }
    if (!renameLogged(fname, bak))
        return 0;
    FILE* in = fopen(bak, "r");
    if (!in) {
        UCFGLOG(LOG_MIN, "file open error: name(%s) e(%s)", bak, strerror(errno));
        renameLogged(bak, fname);
        return 0;
    }
    FILE* out = fopen(fname, "w");
    if (!out) {
        UCFGLOG(LOG_MIN, "file open error: name(%s) e(%s)", fname, strerror(errno));
        fclose(in);
        renameLogged(bak, fname);
        return 0;
    }
    const char* delim = deliminator ? deliminator : " \t";
    bool found = false;
    bool written = false;
    bool sectionEnded = false;
    std::string whole;
    bool nomem = false;
    // Lines are copied whole, so a line longer than a read piece is kept as
    // it was; only its first piece is looked at, as the readers do.
    while (readWholeLine(in, &whole, &nomem)) {
        // After the replacement, or past the section's end, lines are copied unexamined, so at
        // most one line changes.
        if (written || sectionEnded) {
            fputs(whole.c_str(), out);
            continue;
        }
        char line[kPiece];
        // Parsing works on a copy because strtok_r writes terminators into it, while whole must
        // stay intact for output.
        snprintf(line, sizeof line, "%s", whole.c_str());
        line[strcspn(line, "\n")] = 0;
        if (line[0] == 0 || line[0] == '#') {
            fputs(whole.c_str(), out);
            continue;
        }
        if (line[0] == '[') {
            fputs(whole.c_str(), out);
            if (!section)
                continue;
            char name[UCFG_SECTION_LEN];
            headerName(line, name);
            if (sameName(name, section))
                found = true;
            else if (found)
                sectionEnded = true;
            continue;
        }
        if (section && !found) {
            fputs(whole.c_str(), out);
            continue;
        }
        char* save = nullptr;
        char* key = strtok_r(line, delim, &save);
        if (!key || !sameName(key, field)) {
            fputs(whole.c_str(), out);
            continue;
        }
        const char* rest = save ? strchr(save, '#') : nullptr;
        if (rest)
            fprintf(out, "%s \t%s \t%s\n", field, value, rest);
        else
            fprintf(out, "%s \t%s\n", field, value);
        written = true;
    }
    fclose(in);
    // A short write (full disk) must not pass for a rewritten file.
    bool ioOk = !ferror(out);
    // fclose flushes what is still buffered, so its result counts too. It stands first so that it
    // runs even after an earlier error.
    ioOk = fclose(out) == 0 && ioOk;
    if (written && ioOk && !nomem)
        return 1;
    if (nomem)
        UCFGLOG(LOG_MIN, "out of memory: file(%s)", fname);
    else if (!ioOk)
        UCFGLOG(LOG_MIN, "file write error: name(%s) e(%s)", fname, strerror(errno));
    else if (sectionEnded || !section)
        UCFGLOG(LOG_MIN, "field find fail: file(%s) field(%s)", fname, field);
    else
        UCFGLOG(LOG_MIN, "section find fail: file(%s) section(%s)", fname, section);
    // The rename replaces the incomplete copy with the untouched original.
    renameLogged(bak, fname);
    return 0;
}

int uCfgSetInt(const char* fname, const char* section, const char* field, int value,
               const char* deliminator) {
    // The longest text, "-2147483648", takes 12 bytes with its terminator.
    char buf[16];
    snprintf(buf, sizeof buf, "%d", value);
    return uCfgSetStr(fname, section, field, buf, deliminator);
}

xc8* uCfgGetEnv(const xc8* pVarName) {
    // Static, so the pointer stays valid after the return. An unset variable or a null name gives
    // ".", and the result is never null.
    static xc8 dot[] = ".";
    xc8* v = pVarName ? getenv(pVarName) : nullptr;
    return v ? v : dot;
}

// Reverses the four bytes whatever the host's order: 00 00 80 3f, 1.0 on a little-endian host,
// becomes 3f 80 00 00. The result is a byte pattern to send, not a number to calculate with.
float uHTONF(float ff) {
    unsigned char b[4];
    memcpy(b, &ff, 4);
    unsigned char r[4] = {b[3], b[2], b[1], b[0]};
    float out;
    memcpy(&out, r, 4);
    return out;
}

float uNTOHF(float ff) {
    // Reversing twice restores the original order, so the same function serves both directions.
    return uHTONF(ff);
}
