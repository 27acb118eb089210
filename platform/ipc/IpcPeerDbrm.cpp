#include "IpcPeerDbrm.h"

#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>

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
    if (mDb != nullptr)
        sqlite3_close(mDb);
    for (auto& o : mOthers)
        if (o.second != nullptr)
            sqlite3_close(o.second);
}

bool IpcPeerDbrm::open(const std::string& dbPath, std::string* why) {
    if (mDb != nullptr) {
        sqlite3_close(mDb);
        mDb = nullptr;
    }
    if (sqlite3_open_v2(dbPath.c_str(), &mDb, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                        nullptr) != SQLITE_OK) {
        *why = "cannot open " + dbPath + ": " + (mDb ? sqlite3_errmsg(mDb) : "no memory");
        if (mDb != nullptr)
            sqlite3_close(mDb);
        mDb = nullptr;
        return false;
    }
    sqlite3_busy_timeout(mDb, 2000);
    // "<dir>/<instance>.db" is an instance of the embedded-SQL stand-in:
    // its marks and its replication peers live beside it.
    mDir.clear();
    mInstance.clear();
    const size_t slash = dbPath.rfind('/');
    if (slash != std::string::npos && dbPath.size() > slash + 4 &&
        dbPath.compare(dbPath.size() - 3, 3, ".db") == 0) {
        mDir = dbPath.substr(0, slash);
        mInstance = dbPath.substr(slash + 1, dbPath.size() - slash - 4);
    }
    return true;
}

bool IpcPeerDbrm::isDown(const std::string& instance) const {
    struct stat st;
    return stat((mDir + "/" + instance + ".down").c_str(), &st) == 0;
}

sqlite3* IpcPeerDbrm::handle(const std::string& instance) {
    if (instance == mInstance)
        return mDb;
    auto it = mOthers.find(instance);
    if (it != mOthers.end())
        return it->second;
    sqlite3* db = nullptr;
    const std::string path = mDir + "/" + instance + ".db";
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        if (db != nullptr)
            sqlite3_close(db);
        return nullptr; // not kept: the instance may be made later
    }
    sqlite3_busy_timeout(db, 2000);
    mOthers[instance] = db;
    return db;
}

bool IpcPeerDbrm::replOf(const std::string& instance, const std::string& tbl, Repl* r) {
    sqlite3* db = handle(instance);
    sqlite3_stmt* st = nullptr;
    if (db == nullptr ||
        sqlite3_prepare_v2(db,
                           "SELECT i.REPLICATION_NAME, r.IS_STARTED, i.REMOTE_TABLE_NAME"
                           " FROM SYS_REPL_ITEMS_ i JOIN SYS_REPLICATIONS_ r"
                           " ON r.REPLICATION_NAME = i.REPLICATION_NAME"
                           " WHERE i.LOCAL_TABLE_NAME = ? ORDER BY i.REPLICATION_NAME",
                           -1, &st, nullptr) != SQLITE_OK) {
        sqlite3_finalize(st);
        return false;
    }
    sqlite3_bind_text(st, 1, upper(tbl).c_str(), -1, SQLITE_TRANSIENT);
    bool found = false;
    if (sqlite3_step(st) == SQLITE_ROW) {
        const unsigned char* name = sqlite3_column_text(st, 0);
        const unsigned char* remote = sqlite3_column_text(st, 2);
        r->name = name != nullptr ? reinterpret_cast<const char*>(name) : "";
        r->started = sqlite3_column_int(st, 1) == 1;
        r->remoteTable = remote != nullptr ? reinterpret_cast<const char*>(remote) : tbl;
        // The peer's table is quoted as a name: only a plain identifier.
        std::string plain;
        if (!nameOf(r->remoteTable.c_str(), r->remoteTable.size() + 1, &plain))
            r->remoteTable = tbl;
        found = !r->name.empty();
    }
    sqlite3_finalize(st);
    return found;
}

std::string IpcPeerDbrm::peerOf(const std::string& instance, const std::string& repl) {
    std::vector<std::string> names;
    if (DIR* d = opendir(mDir.c_str())) {
        while (struct dirent* e = readdir(d)) {
            std::string n = e->d_name;
            if (n.size() <= 3 || n.compare(n.size() - 3, 3, ".db") != 0)
                continue;
            n.resize(n.size() - 3);
            std::string plain;
            if (n != instance && nameOf(n.c_str(), n.size() + 1, &plain))
                names.push_back(n);
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    for (const std::string& n : names) {
        sqlite3* db = handle(n);
        sqlite3_stmt* st = nullptr;
        if (db == nullptr ||
            sqlite3_prepare_v2(db, "SELECT 1 FROM SYS_REPLICATIONS_ WHERE REPLICATION_NAME = ?", -1,
                               &st, nullptr) != SQLITE_OK) {
            sqlite3_finalize(st);
            continue;
        }
        sqlite3_bind_text(st, 1, repl.c_str(), -1, SQLITE_TRANSIENT);
        const bool knows = sqlite3_step(st) == SQLITE_ROW;
        sqlite3_finalize(st);
        if (knows)
            return n;
    }
    return "";
}

bool IpcPeerDbrm::exec(sqlite3* db, const std::string& sql, const Layout* l, const xc8* row,
                       xui32 rowLen, xui32 vcId, xui32 rowId, int mode, std::string* why) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
        *why = std::string("prepare failed: ") + sqlite3_errmsg(db);
        sqlite3_finalize(st);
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
        *why = std::string("statement failed: ") + sqlite3_errmsg(db);
        return false;
    }
    return true;
}

bool IpcPeerDbrm::apply(const xc8* body, xui32 len, std::string* what) {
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
    // Where the row goes: the instance opened, or its peer while it is down.
    Repl repl;
    const bool replicated = !mDir.empty() && replOf(mInstance, tbl, &repl);
    const std::string peer = replicated ? peerOf(mInstance, repl.name) : "";
    sqlite3* target = mDb;
    std::string targetTbl = tbl, where = mInstance;
    bool replay = replicated && repl.started && !peer.empty();
    if (!mDir.empty() && isDown(mInstance)) {
        if (peer.empty() || isDown(peer) || handle(peer) == nullptr) {
            *what = std::string(cmd == CMD_INSERT   ? "insert "
                                : cmd == CMD_UPDATE ? "update "
                                                    : "delete ") +
                    tbl + ": " + mInstance + " is down and no peer is up";
            return false;
        }
        target = handle(peer);
        targetTbl = repl.remoteTable;
        where = peer;
        replay = false; // the one it would go back to is down
    }
    std::string why;
    const bool ok = change(target, cmd, targetTbl, l, data, dataLen, vcId, rowId, &why);
    std::string note = mDir.empty() ? "" : " on " + where;
    if (ok && replay) {
        std::string rwhy;
        if (isDown(peer))
            note += "; peer " + peer + " is down, not replicated";
        else if (handle(peer) == nullptr ||
                 !change(handle(peer), cmd, repl.remoteTable, l, data, dataLen, vcId, rowId, &rwhy))
            note += "; replication to " + peer + " failed: " + rwhy;
        else
            note += ", replicated to " + peer;
    }
    const char* verb = cmd == CMD_INSERT ? "insert " : cmd == CMD_UPDATE ? "update " : "delete ";
    *what = verb + tbl + " " + std::to_string(vcId) + "/" + std::to_string(rowId) + note +
            (ok ? "" : ": " + why);
    return ok;
}

bool IpcPeerDbrm::change(sqlite3* db, xi32 cmd, const std::string& tbl, const Layout& l,
                         const xc8* data, xui32 dataLen, xui32 vcId, xui32 rowId,
                         std::string* why) {
    const std::string q = "\"" + tbl + "\"";
    const std::string where = " WHERE VCID = ? AND mRowId = ?";
    if (cmd == CMD_DELETE)
        return exec(db, "DELETE FROM " + q + where, &l, nullptr, 0, vcId, rowId, MODE_DELETE, why);
    if (cmd == CMD_UPDATE) {
        std::string set;
        for (const Col& c : l.cols)
            if (!isKeyName(c.name))
                set += (set.empty() ? "" : ", ") + ("\"" + c.name + "\" = ?");
        return set.empty() || exec(db, "UPDATE " + q + " SET " + set + where, &l, data, dataLen,
                                   vcId, rowId, MODE_UPDATE, why);
    }
    // An insert replaces a row left at the same place.
    std::string names, marks;
    for (const Col& c : l.cols) {
        names += (names.empty() ? "\"" : ", \"") + c.name + "\"";
        marks += marks.empty() ? "?" : ", ?";
    }
    sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    const bool ok =
        exec(db, "DELETE FROM " + q + where, &l, nullptr, 0, vcId, rowId, MODE_DELETE, why) &&
        exec(db, "INSERT INTO " + q + " (" + names + ") VALUES (" + marks + ")", &l, data, dataLen,
             vcId, rowId, MODE_INSERT, why);
    sqlite3_exec(db, ok ? "COMMIT" : "ROLLBACK", nullptr, nullptr, nullptr);
    return ok;
}
