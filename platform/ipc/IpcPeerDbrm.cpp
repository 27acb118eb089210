#include "IpcPeerDbrm.h"

#include "DbFile.h"

#include <sqlite3.h>

#include <cctype>
#include <cstring>
#include <set>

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

// A column's value in the row, as the database is given it.
dbfile::Value valueOf(xi32 type, xi32 size, const xc8* p) {
    dbfile::Value v;
    v.kind = dbfile::Value::Int;
    switch (type) {
    case 1: // text columns
    case 2:
        if (size <= 1) {
            v.i = type == 1 ? rd<int8_t>(p) : rd<uint8_t>(p);
        } else {
            v.kind = dbfile::Value::Text;
            v.s.assign(p, strnlen(p, (size_t)size));
        }
        break;
    case 3:
        v.i = rd<int8_t>(p);
        break;
    case 4:
    case 13:
        v.i = rd<uint8_t>(p);
        break;
    case 5:
        v.i = rd<int16_t>(p);
        break;
    case 6:
        v.i = rd<uint16_t>(p);
        break;
    case 7:
    case 14:
        v.i = rd<int32_t>(p);
        break;
    case 8:
        v.i = rd<uint32_t>(p);
        break;
    case 9:
    case 10:
        v.i = rd<int64_t>(p);
        break;
    case 11:
        v.kind = dbfile::Value::Real;
        v.d = rd<float>(p);
        break;
    case 12:
        v.kind = dbfile::Value::Real;
        v.d = rd<double>(p);
        break;
    default:
        v.kind = dbfile::Value::Blob;
        v.s.assign(p, (size_t)size);
        break;
    }
    return v;
}

dbfile::Value intValue(int64_t i) {
    dbfile::Value v;
    v.kind = dbfile::Value::Int;
    v.i = i;
    return v;
}

} // namespace

void ipcPeerDbrmSet(IpcPeerDbrm* m) {
    gMirror = m;
}

IpcPeerDbrm* ipcPeerDbrm() {
    return gMirror;
}

std::string IpcPeerDbrm::indexText(const std::string& table) {
    return "CREATE INDEX IF NOT EXISTS \"DBRM_ROW_" + table + "\" ON \"" + table +
           "\" (VCID, mRowId)";
}

IpcPeerDbrm::~IpcPeerDbrm() = default;

bool IpcPeerDbrm::open(const std::string& dbPath, std::string* why) {
    if (!mFiles.paths().empty()) {
        if (dbPath == mFiles.paths()[0])
            return true;
        *why = "the mirror's file is " + mFiles.paths()[0];
        return false;
    }
    return addReplica(dbPath, why);
}

bool IpcPeerDbrm::addReplica(const std::string& dbPath, std::string* why) {
    sqlite3* db = dbfile::openToWrite(dbPath, why);
    if (db == nullptr)
        return false;
    // A stand-in's mirror need not survive a power cut: one sync per
    // checkpoint instead of one per row keeps it ahead of the rows it gets.
    sqlite3_exec(db, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
    mFiles.add(dbPath, db);
    return true;
}

IpcPeerDbrm::Outcome IpcPeerDbrm::applyAll(const xc8* body, xui32 len) {
    return applyBatch({std::string(body, len)}).front();
}

std::vector<IpcPeerDbrm::Outcome> IpcPeerDbrm::applyBatch(const std::vector<std::string>& bodies) {
    std::vector<Outcome> out(bodies.size());
    std::vector<std::string> whats(bodies.size());
    // Without a file opened the requests are still read, and answered for
    // one file of no name.
    std::vector<std::string> paths = mFiles.paths();
    const bool none = paths.empty();
    if (none)
        paths.push_back("");
    dbfile::Batch batch(mFiles);
    std::set<std::pair<std::string, std::string>> indexed; // file, table: in this batch
    for (size_t i = 0; i < bodies.size(); ++i) {
        const Request r = read(bodies[i].data(), (xui32)bodies[i].size());
        whats[i] = r.what;
        Outcome& o = out[i];
        for (const std::string& path : paths) {
            FileOutcome f;
            f.db = dbfile::nameOf(path);
            f.ok = r.ok;
            f.what = r.what;
            // Every batch makes sure of the index once a file and table:
            // the system may have made the table again since.
            if (r.ok && !none && indexed.count({path, r.table}) == 0) {
                std::string why;
                if (batch.exec(path, indexText(r.table), &why))
                    indexed.insert({path, r.table});
            }
            if (r.ok && !r.create) {
                const dbfile::FileOutcome d = batch.applyTo(path, r.writes, i);
                f.ok = d.ok();
                if (d.state == dbfile::FileOutcome::Down)
                    f.what = r.table + ": host down, not applied";
                else if (d.state == dbfile::FileOutcome::NoFile)
                    f.what = "no database";
                else if (!d.ok())
                    f.what =
                        r.what + ": " +
                        (d.state == dbfile::FileOutcome::Undone
                             ? std::string(d.atPrepare ? "prepare failed: " : "statement failed: ")
                             : std::string()) +
                        d.why;
            }
            o.files.push_back(f);
        }
    }
    // A file that lost its transaction lost every request it had taken in it.
    for (const dbfile::Batch::Lost& l : batch.commit())
        for (size_t j = 0; j < paths.size(); ++j)
            if (paths[j] == l.path && out[l.change].files[j].ok) {
                out[l.change].files[j].ok = false;
                out[l.change].files[j].what = whats[l.change] + ": " + l.why;
            }
    for (Outcome& o : out)
        for (const FileOutcome& f : o.files)
            o.taken += f.ok ? 1 : 0;
    return out;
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

bool IpcPeerDbrm::sIsDelete(const xc8* body, xui32 len) {
    return len >= kHead && rd<xi32>(body) == CMD_DELETE;
}

IpcPeerDbrm::Request IpcPeerDbrm::read(const xc8* body, xui32 len) {
    Request r;
    std::string* what = &r.what;

    if (len < kHead) {
        *what = "short body " + std::to_string(len);
        return r;
    }
    const xi32 cmd = rd<xi32>(body);
    const xui32 dataLen = rd<xui32>(body + 152);
    if (dataLen != len - kHead) {
        *what = "dataLen " + std::to_string(dataLen) + " does not match the body";
        return r;
    }
    std::string& tbl = r.table;
    if (!nameOf(body + 4, 128, &tbl)) {
        *what = "bad table name";
        return r;
    }
    const xc8* data = body + kHead;
    if (cmd == CMD_CREATE) {
        if (dataLen < kTbl) {
            *what = "create of " + tbl + " without a table description";
            return r;
        }
        const xi32 rowSize = rd<xi32>(data + 132), colCnt = rd<xi32>(data + 136);
        if (colCnt < 0 || rowSize < 0 || dataLen != kTbl + kCol * (xui32)colCnt) {
            *what = "create of " + tbl + " with a column count that does not match";
            return r;
        }
        Layout l;
        l.rowSize = rowSize;
        bool hasVc = false, hasRow = false;
        for (xi32 i = 0; i < colCnt; ++i) {
            const xc8* c = data + kTbl + kCol * (xui32)i;
            Col col;
            if (!nameOf(c, 128, &col.name)) {
                *what = "create of " + tbl + ": bad column name";
                return r;
            }
            col.type = rd<xi32>(c + 128);
            col.size = rd<xi32>(c + 132);
            col.offset = rd<xi32>(c + 136);
            col.key = rd<xi32>(c + 140);
            if (col.size <= 0 || col.offset < 0 || (int64_t)col.offset + col.size > rowSize) {
                *what = "create of " + tbl + ": column " + col.name + " outside the row";
                return r;
            }
            if (col.size < widthOf(col.type)) {
                *what = "create of " + tbl + ": column " + col.name + " narrower than its type";
                return r;
            }
            hasVc |= upper(col.name) == "VCID";
            hasRow |= upper(col.name) == "MROWID";
            col.rowKey = isKeyName(col.name);
            l.cols.push_back(col);
        }
        if (!hasVc || !hasRow) {
            *what = "create of " + tbl + " without the columns VCID and mRowId";
            return r;
        }
        const std::string q = "\"" + tbl + "\"";
        const std::string where = " WHERE VCID = ? AND mRowId = ?";
        std::string names, marks, set;
        for (const Col& c : l.cols) {
            names += (names.empty() ? "\"" : ", \"") + c.name + "\"";
            marks += marks.empty() ? "?" : ", ?";
            if (!c.rowKey)
                set += (set.empty() ? "" : ", ") + ("\"" + c.name + "\" = ?");
        }
        l.deleteSql = "DELETE FROM " + q + where;
        l.insertSql = "INSERT INTO " + q + " (" + names + ") VALUES (" + marks + ")";
        if (!set.empty())
            l.updateSql = "UPDATE " + q + " SET " + set + where;
        mLayouts[upper(tbl)] = l;
        *what = "create " + tbl + " cols " + std::to_string(colCnt);
        r.ok = r.create = true;
        return r;
    }
    if (cmd != CMD_INSERT && cmd != CMD_UPDATE && cmd != CMD_DELETE) {
        *what = "unknown command " + std::to_string(cmd);
        return r;
    }
    auto it = mLayouts.find(upper(tbl));
    if (it == mLayouts.end()) {
        *what = "no shadow created for " + tbl;
        return r;
    }
    const Layout& l = it->second;
    const xui32 vcId = (xui8)body[136], rowId = rd<xui32>(body + 140);
    if (cmd != CMD_DELETE && dataLen != (xui32)l.rowSize) {
        *what = "row of " + std::to_string(dataLen) + " bytes for " + tbl + " of " +
                std::to_string(l.rowSize);
        return r;
    }
    // The row's columns in layout order (an update leaves the keys out),
    // then the keys of a row named by VCID and row id.
    auto cols = [&](bool keys) {
        std::vector<dbfile::Value> v;
        v.reserve(l.cols.size() + 2);
        for (const Col& c : l.cols)
            if (keys || !c.rowKey)
                v.push_back(valueOf(c.type, c.size, data + c.offset));
        return v;
    };
    const std::vector<dbfile::Value> named = {intValue(vcId), intValue(rowId)};
    if (cmd == CMD_DELETE) {
        r.writes.push_back({l.deleteSql, named});
    } else if (cmd == CMD_UPDATE) {
        if (!l.updateSql.empty()) {
            std::vector<dbfile::Value> v = cols(false);
            v.insert(v.end(), named.begin(), named.end());
            r.writes.push_back({l.updateSql, v});
        }
    } else {
        // An insert replaces a row left at the same place.
        r.writes.push_back({l.deleteSql, named});
        r.writes.push_back({l.insertSql, cols(true)});
    }
    const char* verb = cmd == CMD_INSERT ? "insert " : cmd == CMD_UPDATE ? "update " : "delete ";
    *what = verb + tbl + " " + std::to_string(vcId) + "/" + std::to_string(rowId);
    r.ok = true;
    return r;
}
