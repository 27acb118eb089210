#include "IpcPeerDbrm.h"

#include "ULog.h"

#include <sqlite3.h>

#include <cctype>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <unistd.h>

namespace {

const xui32 kHead = 156, kTbl = 140, kCol = 144;
enum { CMD_CREATE = 0, CMD_INSERT = 1, CMD_UPDATE = 2, CMD_DELETE = 3 };
enum { MODE_INSERT = 0, MODE_UPDATE = 1, MODE_DELETE = 2 };

IpcPeerDbrm* gMirror = nullptr;

template <class T> T rd(const xc8* p) {
    T v;
    memcpy(&v, p, sizeof v);
    return v;
}

// A name field of n bytes: NUL-terminated inside it and a plain identifier.
bool nameOf(const xc8* p, size_t n, std::string* out) {
    const void* nul = memchr(p, '\0', n);
    if (nul == nullptr)
        return false;
    std::string s(p, static_cast<const xc8*>(nul));
    if (s.empty() || !(isalpha((unsigned char)s[0]) || s[0] == '_'))
        return false;
    for (char c : s)
        if (!(isalnum((unsigned char)c) || c == '_' || c == '$'))
            return false;
    *out = s;
    return true;
}

std::string upper(std::string s) {
    for (auto& c : s)
        c = (char)toupper((unsigned char)c);
    return s;
}

// Bytes a column of a fixed-width type is read as; 0 for text and
// user-defined columns, which are read within their size.
xi32 widthOf(xi32 type) {
    switch (type) {
    case 3:
    case 4:
    case 13:
        return 1;
    case 5:
    case 6:
        return 2;
    case 7:
    case 8:
    case 11:
    case 14:
        return 4;
    case 9:
    case 10:
    case 12:
        return 8;
    default:
        return 0;
    }
}

bool isKeyName(const std::string& n) {
    const std::string u = upper(n);
    return u == "VCID" || u == "MROWID";
}

} // namespace

void ipcPeerDbrmSet(IpcPeerDbrm* m) {
    gMirror = m;
}

IpcPeerDbrm* ipcPeerDbrm() {
    return gMirror;
}

IpcPeerDbrm::~IpcPeerDbrm() {
    for (IpcPeerDbrm* r : mReplicas)
        delete r;
    if (mDb != nullptr)
        sqlite3_close(mDb);
}

bool IpcPeerDbrm::addReplica(const std::string& dbPath, std::string* why) {
    IpcPeerDbrm* r = new (std::nothrow) IpcPeerDbrm;
    if (r == nullptr) {
        *why = "no memory";
        return false;
    }
    if (!r->open(dbPath, why)) {
        delete r;
        return false;
    }
    mReplicas.push_back(r);
    return true;
}

IpcPeerDbrm::Outcome IpcPeerDbrm::applyAll(const xc8* body, xui32 len) {
    Outcome o;
    auto one = [&](IpcPeerDbrm* m) {
        FileOutcome f;
        f.db = m->mName;
        f.ok = m->applyHere(body, len, &f.what);
        o.taken += f.ok ? 1 : 0;
        o.files.push_back(f);
    };
    one(this);
    for (IpcPeerDbrm* r : mReplicas)
        one(r);
    return o;
}

bool IpcPeerDbrm::apply(const xc8* body, xui32 len, std::string* what) {
    Outcome o = applyAll(body, len);
    what->clear();
    for (size_t i = 0; i < o.files.size(); ++i) {
        const FileOutcome& f = o.files[i];
        if (i > 0)
            *what += "; replica " + f.db + ": ";
        *what += f.ok ? f.what : "FAILED " + f.what;
    }
    return o.all();
}

bool IpcPeerDbrm::open(const std::string& dbPath, std::string* why) {
    if (mDb != nullptr) {
        sqlite3_close(mDb);
        mDb = nullptr;
    }
    // A database file made here gets the mode the system gives the files it
    // makes (SQLite's journals follow the database's).
    const int made = uLogCreateOpen(dbPath.c_str(), O_RDWR | O_CLOEXEC);
    if (made >= 0)
        ::close(made);
    if (sqlite3_open_v2(dbPath.c_str(), &mDb, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                        nullptr) != SQLITE_OK) {
        *why = "cannot open " + dbPath + ": " + (mDb ? sqlite3_errmsg(mDb) : "no memory");
        if (mDb != nullptr)
            sqlite3_close(mDb);
        mDb = nullptr;
        return false;
    }
    sqlite3_busy_timeout(mDb, 2000);
    // A stand-in's mirror need not survive a power cut: one sync per
    // checkpoint instead of one per row keeps it ahead of the rows it gets.
    sqlite3_exec(mDb, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
    const size_t slash = dbPath.rfind('/');
    mName = slash == std::string::npos ? dbPath : dbPath.substr(slash + 1);
    const size_t dot = dbPath.rfind(".db");
    mDownMark =
        (dot != std::string::npos && dot + 3 == dbPath.size() ? dbPath.substr(0, dot) : dbPath) +
        ".down";
    return true;
}

bool IpcPeerDbrm::exec(const std::string& sql, const Layout* l, const xc8* row, xui32 rowLen,
                       xui32 vcId, xui32 rowId, int mode, std::string* why) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(mDb, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
        *why = std::string("prepare failed: ") + sqlite3_errmsg(mDb);
        return false;
    }
    int k = 1;
    if (mode != MODE_DELETE) {
        for (const Col& c : l->cols) {
            if (mode == MODE_UPDATE && isKeyName(c.name))
                continue;
            const xc8* p = row + c.offset;
            (void)rowLen;
            switch (c.type) {
            case 1: // text columns
            case 2:
                if (c.size <= 1)
                    sqlite3_bind_int(st, k, c.type == 1 ? rd<int8_t>(p) : rd<uint8_t>(p));
                else
                    sqlite3_bind_text(st, k, p, (int)strnlen(p, (size_t)c.size), SQLITE_TRANSIENT);
                break;
            case 3:
                sqlite3_bind_int(st, k, rd<int8_t>(p));
                break;
            case 4:
            case 13:
                sqlite3_bind_int(st, k, rd<uint8_t>(p));
                break;
            case 5:
                sqlite3_bind_int(st, k, rd<int16_t>(p));
                break;
            case 6:
                sqlite3_bind_int(st, k, rd<uint16_t>(p));
                break;
            case 7:
            case 14:
                sqlite3_bind_int(st, k, rd<int32_t>(p));
                break;
            case 8:
                sqlite3_bind_int64(st, k, rd<uint32_t>(p));
                break;
            case 9:
            case 10:
                sqlite3_bind_int64(st, k, rd<int64_t>(p));
                break;
            case 11:
                sqlite3_bind_double(st, k, rd<float>(p));
                break;
            case 12:
                sqlite3_bind_double(st, k, rd<double>(p));
                break;
            default:
                sqlite3_bind_blob(st, k, p, c.size, SQLITE_TRANSIENT);
                break;
            }
            k++;
        }
    }
    if (mode != MODE_INSERT) {
        sqlite3_bind_int64(st, k++, vcId);
        sqlite3_bind_int64(st, k++, rowId);
    }
    const int rc = sqlite3_step(st);
    sqlite3_finalize(st);
    if (rc != SQLITE_DONE) {
        *why = std::string("statement failed: ") + sqlite3_errmsg(mDb);
        return false;
    }
    return true;
}

bool IpcPeerDbrm::applyHere(const xc8* body, xui32 len, std::string* what) {
    if (len < kHead) {
        *what = "short body " + std::to_string(len);
        return false;
    }
    const xi32 cmd = rd<xi32>(body);
    const xui32 dataLen = rd<xui32>(body + 152);
    if (dataLen != len - kHead) {
        *what = "dataLen " + std::to_string(dataLen) + " does not match the body";
        return false;
    }
    std::string tbl;
    if (!nameOf(body + 4, 128, &tbl)) {
        *what = "bad table name";
        return false;
    }
    const xc8* data = body + kHead;
    if (cmd == CMD_CREATE) {
        if (dataLen < kTbl) {
            *what = "create of " + tbl + " without a table description";
            return false;
        }
        const xi32 rowSize = rd<xi32>(data + 132), colCnt = rd<xi32>(data + 136);
        if (colCnt < 0 || rowSize < 0 || dataLen != kTbl + kCol * (xui32)colCnt) {
            *what = "create of " + tbl + " with a column count that does not match";
            return false;
        }
        Layout l;
        l.rowSize = rowSize;
        bool hasVc = false, hasRow = false;
        for (xi32 i = 0; i < colCnt; ++i) {
            const xc8* c = data + kTbl + kCol * (xui32)i;
            Col col;
            if (!nameOf(c, 128, &col.name)) {
                *what = "create of " + tbl + ": bad column name";
                return false;
            }
            col.type = rd<xi32>(c + 128);
            col.size = rd<xi32>(c + 132);
            col.offset = rd<xi32>(c + 136);
            col.key = rd<xi32>(c + 140);
            if (col.size <= 0 || col.offset < 0 || (int64_t)col.offset + col.size > rowSize) {
                *what = "create of " + tbl + ": column " + col.name + " outside the row";
                return false;
            }
            if (col.size < widthOf(col.type)) {
                *what = "create of " + tbl + ": column " + col.name + " narrower than its type";
                return false;
            }
            hasVc |= upper(col.name) == "VCID";
            hasRow |= upper(col.name) == "MROWID";
            l.cols.push_back(col);
        }
        if (!hasVc || !hasRow) {
            *what = "create of " + tbl + " without the columns VCID and mRowId";
            return false;
        }
        mLayouts[upper(tbl)] = l;
        *what = "create " + tbl + " cols " + std::to_string(colCnt);
        return true;
    }
    if (cmd != CMD_INSERT && cmd != CMD_UPDATE && cmd != CMD_DELETE) {
        *what = "unknown command " + std::to_string(cmd);
        return false;
    }
    auto it = mLayouts.find(upper(tbl));
    if (it == mLayouts.end()) {
        *what = "no shadow created for " + tbl;
        return false;
    }
    const Layout& l = it->second;
    const xui32 vcId = (xui8)body[136], rowId = rd<xui32>(body + 140);
    if (cmd != CMD_DELETE && dataLen != (xui32)l.rowSize) {
        *what = "row of " + std::to_string(dataLen) + " bytes for " + tbl + " of " +
                std::to_string(l.rowSize);
        return false;
    }
    if (mDb == nullptr) {
        *what = "no database";
        return false;
    }
    if (access(mDownMark.c_str(), F_OK) == 0) {
        *what = tbl + ": host down, not applied";
        return false;
    }
    const std::string q = "\"" + tbl + "\"";
    const std::string where = " WHERE VCID = ? AND mRowId = ?";
    std::string why;
    bool ok = true;
    if (cmd == CMD_DELETE) {
        ok = exec("DELETE FROM " + q + where, &l, nullptr, 0, vcId, rowId, MODE_DELETE, &why);
    } else if (cmd == CMD_UPDATE) {
        std::string set;
        for (const Col& c : l.cols)
            if (!isKeyName(c.name))
                set += (set.empty() ? "" : ", ") + ("\"" + c.name + "\" = ?");
        ok = set.empty() || exec("UPDATE " + q + " SET " + set + where, &l, data, dataLen, vcId,
                                 rowId, MODE_UPDATE, &why);
    } else {
        // An insert replaces a row left at the same place.
        std::string names, marks;
        for (const Col& c : l.cols) {
            names += (names.empty() ? "\"" : ", \"") + c.name + "\"";
            marks += marks.empty() ? "?" : ", ?";
        }
        sqlite3_exec(mDb, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
        ok = exec("DELETE FROM " + q + where, &l, nullptr, 0, vcId, rowId, MODE_DELETE, &why) &&
             exec("INSERT INTO " + q + " (" + names + ") VALUES (" + marks + ")", &l, data, dataLen,
                  vcId, rowId, MODE_INSERT, &why);
        sqlite3_exec(mDb, ok ? "COMMIT" : "ROLLBACK", nullptr, nullptr, nullptr);
    }
    const char* verb = cmd == CMD_INSERT ? "insert " : cmd == CMD_UPDATE ? "update " : "delete ";
    *what = verb + tbl + " " + std::to_string(vcId) + "/" + std::to_string(rowId) +
            (ok ? "" : ": " + why);
    return ok;
}
