/*
 * Decodes shadow request bodies into parameterised SQL and writes them to one of several SQLite
 * files, chosen anew for each batch. A create request changes only the table layouts kept in
 * memory; the row requests after it are decoded against that layout, so a table's create has to
 * come first. A batch is read whole, then applied through a LoggedBatch on the host in use, and
 * started over on another host when that one goes down. Changes logged for the other hosts are
 * left to a shipper thread that is woken after the commit. Every request gets its own outcome,
 * whatever happened to those around it.
 */
#include "IpcPeerDbrm.h"

#include "DbFile.h"
#include "DbReplLog.h"
#include "DbShipper.h"

#include <sqlite3.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <set>

namespace {

// Sizes of the fixed parts. The request head has the command at 0, the table name at 4, VCID at
// 136, the row id at 140 and the data length at 152. A create's data is one table part (row size
// at 132, column count at 136) and one part per column: with 3 columns, 140 + 3 * 144 = 572 bytes,
// a body of 728.
const xui32 kHead = 156, kTbl = 140, kCol = 144;
enum { CMD_CREATE = 0, CMD_INSERT = 1, CMD_UPDATE = 2, CMD_DELETE = 3 };
enum { MODE_INSERT = 0, MODE_UPDATE = 1, MODE_DELETE = 2 };

// Borrowed: nothing here deletes it, so whoever sets it has to clear it before the object goes.
IpcPeerDbrm* gMirror = nullptr;

// The busy wait dbfile::openToWrite gives a host's handle.
const int kBusyMs = 2000;

// Copies instead of casting the pointer, because a column may lie at an unaligned offset. It
// checks no bounds; the caller must know that sizeof(T) bytes are there.
template <class T> T rd(const xc8* p) {
    T v;
    memcpy(&v, p, sizeof v);
    return v;
}

// A name field of n bytes: NUL-terminated inside it and a plain identifier.
bool nameOf(const xc8* p, size_t n, std::string* out) {
    // The search stops at the field's end, so a field without a NUL is refused and never read
    // past.
    const void* nul = memchr(p, '\0', n);
    if (nul == nullptr)
        return false;
    std::string s(p, static_cast<const xc8*>(nul));
    // Names are pasted into SQL between double quotes, so a quote or a blank in one must not get
    // through: "A1$" passes, "1A" does not. The casts keep bytes above 127 from reaching the ctype
    // calls as negative numbers.
    if (s.empty() || !(isalpha((unsigned char)s[0]) || s[0] == '_'))
        return false;
    for (char c : s)
        if (!(isalnum((unsigned char)c) || c == '_' || c == '$'))
            return false;
    *out = s;
    return true;
}

// Folds case for comparing column names and for the keys of mLayouts, since SQLite too takes "Abc"
// and "ABC" for the same table.
std::string upper(std::string s) {
    for (auto& c : s)
        c = (char)toupper((unsigned char)c);
    return s;
}

// Bytes a column of a fixed-width type is read as; 0 for text and
// user-defined columns, which are read within their size.
xi32 widthOf(xi32 type) {
    // These widths have to agree with what valueOf reads for the same type: read() refuses a
    // column smaller than this, and valueOf relies on it without a check of its own.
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

// The row's keys are known by their names; the key field a create carries for each column plays no
// part in it.
bool isKeyName(const std::string& n) {
    const std::string u = upper(n);
    return u == "VCID" || u == "MROWID";
}

// A column's value in the row, as the database is given it.
dbfile::Value valueOf(xi32 type, xi32 size, const xc8* p) {
    dbfile::Value v;
    v.kind = dbfile::Value::Int;
    // The caller has made sure that size is above 0 and that the column lies inside the row.
    switch (type) {
    case 1: // text columns
    case 2:
        // A text column of one byte is taken as a small number, signed for type 1 and unsigned for
        // type 2, not as a character.
        if (size <= 1) {
            v.i = type == 1 ? rd<int8_t>(p) : rd<uint8_t>(p);
        } else {
            v.kind = dbfile::Value::Text;
            // Text that fills its column has no NUL, hence the bounded length: in a column of 4,
            // "AB" gives 2 bytes and "ABCD" all 4.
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
        // A type without a case of its own goes in as its raw bytes, zeros included.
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

// Builds the statements of one table under any name. For T with the columns VCID, mRowId and A,
// the insert lists all three, and the update is UPDATE "T" SET "A" = ? WHERE VCID = ? AND mRowId =
// ?. The order of the marks is a contract with read(), which lists the values in the same order.
IpcPeerDbrm::Layout::Texts IpcPeerDbrm::Layout::textsFor(const std::string& table) const {
    const std::string q = "\"" + table + "\"";
    const std::string where = " WHERE VCID = ? AND mRowId = ?";
    std::string names, marks, set;
    for (const Col& c : cols) {
        names += (names.empty() ? "\"" : ", \"") + c.name + "\"";
        marks += marks.empty() ? "?" : ", ?";
        // The keys name the row and are bound in the WHERE, so an update never sets them.
        if (!c.rowKey)
            set += (set.empty() ? "" : ", ") + ("\"" + c.name + "\" = ?");
    }
    Texts t;
    t.deleteSql = "DELETE FROM " + q + where;
    t.insertSql = "INSERT INTO " + q + " (" + names + ") VALUES (" + marks + ")";
    // A table of key columns alone has nothing to set; its update text stays empty, and read()
    // takes that as no write.
    if (!set.empty())
        t.updateSql = "UPDATE " + q + " SET " + set + where;
    return t;
}

// Serves the WHERE of the deletes and updates. The prefix has to match the one hasIndex looks for,
// and IF NOT EXISTS lets every batch run it again.
std::string IpcPeerDbrm::indexText(const std::string& table) {
    return "CREATE INDEX IF NOT EXISTS \"DBRM_ROW_" + table + "\" ON \"" + table +
           "\" (VCID, mRowId)";
}

namespace {

// The host's name as the log shipper knows it: "HOST1.db" gives "HOST1". A name that is nothing
// but ".db" is left whole.
std::string instanceOf(const std::string& path) {
    std::string n = dbfile::nameOf(path);
    if (n.size() > 3 && n.compare(n.size() - 3, 3, ".db") == 0)
        n.resize(n.size() - 3);
    return n;
}

// A host the mirror may write: up, and not failing every statement (DBHA
// would report it abnormal). A full disk refuses the writes instead.
bool usable(const std::string& path) {
    // This hangs on the word "failing" in refusal's text; another wording there would make a
    // failing host count as usable.
    return !dbfile::isDown(path) && dbfile::refusal(path).find("failing") == std::string::npos;
}

// Answers two questions with one query: whether the row index exists (returned) and whether the
// table does (*table). A failed prepare leaves both false, which the caller treats as nothing to
// do.
bool hasIndex(sqlite3* db, const std::string& name, bool* table) {
    sqlite3_stmt* st = nullptr;
    bool index = false;
    *table = false;
    if (sqlite3_prepare_v2(db,
                           "SELECT type FROM sqlite_master WHERE (type = 'index' AND name = ?1) OR "
                           "(type = 'table' AND upper(name) = upper(?2))",
                           -1, &st, nullptr) == SQLITE_OK) {
        // The text is a temporary that is gone after this statement, so SQLite has to take its own
        // copy.
        sqlite3_bind_text(st, 1, ("DBRM_ROW_" + name).c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(st, 2, name.c_str(), -1, SQLITE_TRANSIENT);
        while (sqlite3_step(st) == SQLITE_ROW) {
            const unsigned char* t = sqlite3_column_text(st, 0);
            if (t != nullptr && strcmp(reinterpret_cast<const char*>(t), "index") == 0)
                index = true;
            else
                *table = true;
        }
    }
    sqlite3_finalize(st);
    return index;
}

} // namespace

IpcPeerDbrm::IpcPeerDbrm() = default;

IpcPeerDbrm::~IpcPeerDbrm() {
    // The shipper goes while the hosts' handles are still open. Each host's statement is finalized
    // before its handle is closed, as sqlite3_close_v2 would otherwise keep the connection alive
    // for it.
    mShipper.reset();
    mLogs.clear();
    mPeers.clear();
    for (Host& h : mHosts) {
        sqlite3_finalize(h.itemsQuery);
        sqlite3_close_v2(h.db);
    }
}

// Opens the first host, the one preferred from then on. Opening the same path again succeeds
// without effect, another path is refused; further hosts come in through addHost.
bool IpcPeerDbrm::open(const std::string& dbPath, std::string* why) {
    if (!mHosts.empty()) {
        if (dbPath == mHosts[0].path)
            return true;
        *why = "the mirror's file is " + mHosts[0].path;
        return false;
    }
    return addHost(dbPath, why);
}

// The order of the calls is the order of preference in hostInUse. A path already there is no
// error, and a failed open leaves the list as it was.
bool IpcPeerDbrm::addHost(const std::string& dbPath, std::string* why) {
    for (const Host& h : mHosts)
        if (h.path == dbPath)
            return true;
    sqlite3* db = dbfile::openToWrite(dbPath, why);
    if (db == nullptr)
        return false;
    // A stand-in's mirror need not survive a power cut: one sync per
    // checkpoint instead of one per row keeps it ahead of the rows it gets.
    sqlite3_exec(db, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
    mHosts.push_back(Host{dbPath, db});
    return true;
}

// Made at the first use of a directory and then kept. The map holds pointers, so a reference given
// out stays good when other directories are added.
dbfile::LogShipper& IpcPeerDbrm::logsOf(const std::string& dir) {
    std::unique_ptr<dbfile::LogShipper>& ls = mLogs[dir];
    if (!ls)
        ls = std::make_unique<dbfile::LogShipper>(dir);
    return *ls;
}

// Returns the index of the host to write to, or npos when none is usable. Say host 0 was away and
// host 1 took its writes: once host 0 is back, this still gives 1 until host 1's log owes host 0
// nothing, and then 0 again.
size_t IpcPeerDbrm::hostInUse() {
    size_t first = 0;
    while (first < mHosts.size() && !usable(mHosts[first].path))
        ++first;
    if (first == mHosts.size())
        return std::string::npos;
    // A later host that still owes the first one commits of its log (the
    // mirror's, written there while the first was away, or anyone's): a
    // write on the first now could be overtaken there by an older one.
    const std::string want = instanceOf(mHosts[first].path);
    for (size_t k = first + 1; k < mHosts.size(); ++k) {
        const Host& h = mHosts[k];
        if (usable(h.path) && dbfile::dirOf(h.path) == dbfile::dirOf(mHosts[first].path) &&
            logsOf(dbfile::dirOf(h.path)).owes(instanceOf(h.path), want))
            return k;
    }
    return first;
}

// Gives the hosts not in use the row index as well, so that writes arriving there by row find it.
// With inUse npos no host is left out on that ground.
void IpcPeerDbrm::indexElsewhere(size_t inUse, const std::set<std::string>& tables) {
    for (size_t k = 0; k < mHosts.size(); ++k) {
        const Host& h = mHosts[k];
        if (k == inUse || dbfile::isDown(h.path) || !dbfile::refusal(h.path).empty())
            continue;
        for (const std::string& t : tables) {
            bool table = false;
            // A table the host does not have yet is passed over, since an index on it could only
            // fail.
            if (hasIndex(h.db, t, &table) || !table)
                continue;
            // Never waiting for the host's writers: the next batch looks again.
            sqlite3_busy_timeout(h.db, 0);
            // The reason is dropped on purpose: a failure costs nothing but the index, and a later
            // batch with this table tries again.
            std::string why;
            dbfile::execText(h.db, indexText(t).c_str(), &why);
            // The same handle takes the batches when this host comes into use, so it gets its
            // usual wait back.
            sqlite3_busy_timeout(h.db, kBusyMs);
        }
    }
}

// The length is given so that zero bytes in the body survive the copy. There is one outcome per
// body, so front() has one to return.
IpcPeerDbrm::Outcome IpcPeerDbrm::applyAll(const xc8* body, xui32 len) {
    return applyBatch({std::string(body, len)}).front();
}

// Returns one outcome per body, in the same order. A negative lockWaitMs leaves the handle's own
// busy wait alone; any other value replaces it while the requests are applied. An outcome with
// held set means that the whole batch is to be given again later; reading its creates a second
// time just stores the same layouts anew.
std::vector<IpcPeerDbrm::Outcome> IpcPeerDbrm::applyBatch(const std::vector<std::string>& bodies,
                                                          int lockWaitMs) {
    // Read once, in order: a create changes how the requests after it read.
    std::vector<Request> reqs;
    reqs.reserve(bodies.size());
    for (const std::string& b : bodies)
        reqs.push_back(read(b.data(), (xui32)b.size()));
    std::vector<Outcome> out(bodies.size());
    std::vector<FileOutcome> files(bodies.size());
    std::set<std::string> tables;
    for (const Request& r : reqs)
        if (r.ok)
            tables.insert(r.table);
    // Without a file the requests are still read, and answered for one file
    // of no name.
    if (mHosts.empty()) {
        for (size_t i = 0; i < reqs.size(); ++i)
            files[i] = FileOutcome{"", reqs[i].ok, reqs[i].what};
    }
    // A host marked down under the batch sends it to the host in use then,
    // as often as there are hosts; a batch still unsettled after that was
    // taken by none.
    size_t inUse = std::string::npos;
    bool settled = mHosts.empty();
    bool held = false;
    // One try and one more per host: with two hosts, three at most.
    for (size_t attempt = 0; !settled && attempt <= mHosts.size(); ++attempt) {
        inUse = hostInUse();
        if (inUse == std::string::npos) {
            for (size_t i = 0; i < reqs.size(); ++i) {
                // A create succeeds even with every host away, as it needs no file.
                const Request& r = reqs[i];
                files[i] = FileOutcome{"", r.ok && r.create,
                                       r.ok && !r.create
                                           ? r.table + ": every database host down or failing, "
                                                       "not applied"
                                           : r.what};
            }
            settled = true;
            break;
        }
        Host& host = mHosts[inUse];
        const std::string name = dbfile::nameOf(host.path);
        if (lockWaitMs >= 0)
            sqlite3_busy_timeout(host.db, lockWaitMs);
        // Made anew for each try, so that nothing of a host that went down is carried to the next
        // one.
        dbfile::LoggedBatch batch(host.db, host.path, mPeers, &host.itemsQuery);
        std::set<std::string> indexed;
        bool again = false;
        for (size_t i = 0; i < reqs.size() && !again && !held; ++i) {
            const Request& r = reqs[i];
            FileOutcome& f = files[i];
            // Written as a success first and corrected below. A repeated try goes through here
            // again and replaces what the last one left.
            f = FileOutcome{name, r.ok, r.what};
            if (!r.ok)
                continue;
            // Every batch makes sure of the index once a table: the system
            // may have made the table again since.
            if (indexed.insert(r.table).second) {
                std::string why;
                // The result is not looked at, because the table may be missing and the request
                // itself will tell. Only a held lock matters here, and it stops the batch before
                // any row is tried.
                batch.exec(indexText(r.table), &why);
                if ((held = batch.lockHeld()))
                    break;
            }
            if (r.create)
                continue;
            // The index i goes along as a tag; commit() hands it back as l.change to find the
            // request that was lost.
            const dbfile::LoggedBatch::Outcome o = batch.apply(r.change, i);
            // Down and a held lock end the loop for the whole batch. The other failures concern
            // this request alone, and those after it are still applied.
            switch (o.state) {
            case dbfile::LoggedBatch::Outcome::Taken:
                break;
            case dbfile::LoggedBatch::Outcome::Down:
                again = true;
                break;
            case dbfile::LoggedBatch::Outcome::Refused:
                f.ok = false;
                f.what = r.table + ": " + o.why + ", not applied";
                break;
            case dbfile::LoggedBatch::Outcome::NotBegun:
                // Not every failure to begin is a lock. Without one, this request has failed for
                // good and the next is tried.
                held = batch.lockHeld();
                f.ok = false;
                f.what = r.what + ": " + o.why;
                break;
            case dbfile::LoggedBatch::Outcome::Undone:
                f.ok = false;
                f.what = r.what + ": " + (o.atPrepare ? "prepare failed: " : "statement failed: ") +
                         o.why;
                break;
            }
        }
        // Done before the commit, which therefore runs with the usual wait, not the short one.
        if (lockWaitMs >= 0)
            sqlite3_busy_timeout(host.db, kBusyMs);
        // Every entry is marked as not taken, creates and unreadable bodies included, so a caller
        // has to look at held before it counts failures.
        if (held) {
            // Nothing was begun: the whole batch waits for the lock.
            for (size_t i = 0; i < reqs.size(); ++i)
                files[i] = FileOutcome{name, false,
                                       reqs[i].what + ": the host's write lock is held by "
                                                      "another writer; kept for a later try"};
            settled = true;
            break;
        }
        // When the host went down on the way there is no commit; the same requests go to the next
        // host instead.
        if (!again) {
            // A host that lost its transaction lost every request it had
            // taken in it.
            for (const dbfile::LoggedBatch::Lost& l : batch.commit()) {
                // One loss with the host down is enough to repeat the whole batch. Losses for
                // another reason stand as failures of their requests.
                again = again || l.down;
                files[l.change].ok = false;
                files[l.change].what = reqs[l.change].what + ": " + l.why;
            }
        }
        if (again)
            continue;
        settled = true;
        // The thread is made when there is first something to ship, and woken only after the
        // commit, when the logged changes are there for it to find.
        if (!batch.peersLogged().empty()) {
            if (!mShipper)
                mShipper = std::make_unique<dbfile::ShipperThread>(
                    [](const std::string& peer) {
                        dbfile::ShipOptions opt;
                        // The peer's name is captured by value, since the callback outlives this
                        // call.
                        opt.skipped = [peer](const std::string& tag, const std::string& sql,
                                             const std::string& why) {
                            fprintf(stderr,
                                    "vorm-ipcpeer: replication %s to %s: %s; change skipped: %s\n",
                                    tag.c_str(), peer.c_str(), why.c_str(), sql.c_str());
                        };
                        return opt;
                    },
                    [](const std::string& src, const std::string& peer, const std::string& cause) {
                        // An empty cause is the sign that the peer has caught up.
                        if (cause.empty())
                            fprintf(stderr, "vorm-ipcpeer: replication of %s to %s: caught up\n",
                                    src.c_str(), peer.c_str());
                        else
                            fprintf(stderr,
                                    "vorm-ipcpeer: replication of %s to %s: %s; changes kept in "
                                    "the log, sent when it takes them\n",
                                    src.c_str(), peer.c_str(), cause.c_str());
                    });
            mShipper->wake(dbfile::dirOf(host.path), instanceOf(host.path));
        }
        break;
    }
    // The last try may have left entries that read as taken, so the row requests are overwritten.
    // Creates and unreadable bodies keep what they have, as no host decides about them.
    if (!settled)
        for (size_t i = 0; i < reqs.size(); ++i)
            if (reqs[i].ok && !reqs[i].create)
                files[i] = FileOutcome{"", false,
                                       reqs[i].table + ": every host in use went down under the "
                                                       "batch, not applied"};
    // A held batch is going to be tried again, so the look at the other hosts is left to the try
    // that gets through.
    if (!held)
        indexElsewhere(inUse, tables);
    // The one file listed is the host written to; the other hosts get the change through the log
    // and are not counted here.
    for (size_t i = 0; i < out.size(); ++i) {
        out[i].files.push_back(files[i]);
        out[i].taken = files[i].ok ? 1 : 0;
        out[i].held = held;
    }
    return out;
}

// Puts the outcome into one line of text, such as "insert T 1/5", with "FAILED " before the text
// of a file that did not take it.
bool IpcPeerDbrm::apply(const xc8* body, xui32 len, std::string* what) {
    Outcome o = applyAll(body, len);
    what->clear();
    for (size_t i = 0; i < o.files.size(); ++i) {
        const FileOutcome& f = o.files[i];
        if (i > 0)
            *what += "; " + f.db + ": ";
        *what += f.ok ? f.what : "FAILED " + f.what;
    }
    return o.all();
}

// Looks at the length and the command only, so a delete with a bad table name or data length
// counts as one too.
bool IpcPeerDbrm::sIsDelete(const xc8* body, xui32 len) {
    return len >= kHead && rd<xi32>(body) == CMD_DELETE;
}

// Checks a body and turns it into writes, without touching a database. On a refusal ok stays false
// and what holds the reason. It is not free of effects: a create replaces the table's layout at
// once, whatever becomes of the batch.
IpcPeerDbrm::Request IpcPeerDbrm::read(const xc8* body, xui32 len) {
    Request r;
    std::string* what = &r.what;

    if (len < kHead) {
        *what = "short body " + std::to_string(len);
        return r;
    }
    const xi32 cmd = rd<xi32>(body);
    const xui32 dataLen = rd<xui32>(body + 152);
    // The length check above keeps this subtraction from wrapping. A body of 200 bytes must
    // announce 44.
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
            // Added up in 64 bits so that a huge offset cannot overflow. In a row of 20 bytes,
            // offset 16 with size 4 ends at 20 and passes; size 5 does not.
            if (col.size <= 0 || col.offset < 0 || (int64_t)col.offset + col.size > rowSize) {
                *what = "create of " + tbl + ": column " + col.name + " outside the row";
                return r;
            }
            // A type 9 column of size 4, for example, would have valueOf read 8 bytes and run past
            // the column.
            if (col.size < widthOf(col.type)) {
                *what = "create of " + tbl + ": column " + col.name + " narrower than its type";
                return r;
            }
            hasVc |= upper(col.name) == "VCID";
            hasRow |= upper(col.name) == "MROWID";
            col.rowKey = isKeyName(col.name);
            l.cols.push_back(col);
        }
        // Every delete and update finds its row by these two, and the index is built on them.
        if (!hasVc || !hasRow) {
            *what = "create of " + tbl + " without the columns VCID and mRowId";
            return r;
        }
        l.texts = l.textsFor(tbl);
        auto made = std::make_shared<Layout>(std::move(l));
        const Layout* self = made.get();
        // Takes a plain pointer to the layout: a shared_ptr in a function the layout itself holds
        // would keep it alive for ever. The function is therefore good only as long as someone
        // else holds the layout.
        made->rename = [self](const std::vector<dbfile::Write>& writes, const std::string& name) {
            const Layout::Texts t = self->textsFor(name);
            std::vector<dbfile::Write> out = writes;
            // Each write is recognised by its exact text and gets the same statement for the other
            // table name; the bound values stay. The texts must therefore come unchanged from this
            // layout.
            for (dbfile::Write& w : out)
                w.sql = w.sql == self->texts.deleteSql   ? t.deleteSql
                        : w.sql == self->texts.updateSql ? t.updateSql
                                                         : t.insertSql;
            return out;
        };
        // Replaces an earlier layout of the table. Requests already read keep the old one through
        // their own pointer.
        mLayouts[upper(tbl)] = std::move(made);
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
    const std::shared_ptr<const Layout> layout = it->second;
    const Layout& l = *layout;
    // VCID is a single byte, read as unsigned so that 200 does not become -56.
    const xui32 vcId = (xui8)body[136], rowId = rd<xui32>(body + 140);
    // With the row exactly as long as the layout says, the column checks made at the create hold
    // for this data too. A delete reads no columns, so its data is not measured.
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
    // VCID first, then the row id, as in the WHERE of the statements.
    const std::vector<dbfile::Value> named = {intValue(vcId), intValue(rowId)};
    std::vector<dbfile::Write>& writes = r.change.writes;
    if (cmd == CMD_DELETE) {
        writes.push_back({l.texts.deleteSql, named});
    } else if (cmd == CMD_UPDATE) {
        // A table of keys alone gives an update without writes, which still counts as read well.
        if (!l.texts.updateSql.empty()) {
            std::vector<dbfile::Value> v = cols(false);
            // The SET values come before the keys: for VCID 1, row 5 and A = 7, the update binds
            // 7, 1, 5.
            v.insert(v.end(), named.begin(), named.end());
            writes.push_back({l.texts.updateSql, std::move(v)});
        }
    } else {
        // An insert replaces a row left at the same place.
        writes.push_back({l.texts.deleteSql, named});
        writes.push_back({l.texts.insertSql, cols(true)});
    }
    r.change.table = tbl;
    // The change below points into the layout, so the request holds on to it; a later create of
    // the same table could otherwise free it while the batch is being applied.
    r.layout = layout;
    r.change.renamed = &layout->rename;
    const char* verb = cmd == CMD_INSERT ? "insert " : cmd == CMD_UPDATE ? "update " : "delete ";
    *what = verb + tbl + " " + std::to_string(vcId) + "/" + std::to_string(rowId);
    r.ok = true;
    return r;
}
