// The DBHA role's watch (see IpcPeerDbha.h).
#include "IpcPeerDbha.h"

#include "DbFile.h"

#include <cstring>
#include <sys/stat.h>

std::vector<DbhaEvent> dbhaLook(DbhaState& s, const bool away[2]) {
    std::vector<DbhaEvent> out;
    const int other = 1 - s.inUse;
    if (s.abnormal && !away[other]) {
        out.push_back(DbhaEvent{(uint16_t)s.inUse, kDbhaNormal, kDbhaAbnormal});
        s.abnormal = false;
    }
    // Rule 1 leaves the status normal whenever the other host is up, so a
    // switch always starts from normal.
    if (away[s.inUse] && !away[other]) {
        out.push_back(DbhaEvent{(uint16_t)other, kDbhaAbnormal, kDbhaNormal});
        s.inUse = other;
        s.abnormal = true;
    }
    return out;
}

std::string dbhaEventBody(const DbhaEvent& e) {
    std::string b(32, '\0');
    const uint32_t type = 1; // dbmEventType_DB_STATUS_CHANGED
    memcpy(&b[0], &type, 4);
    memcpy(&b[16], &e.idx, 2);
    memcpy(&b[20], &e.cur, 4);
    memcpy(&b[24], &e.old, 4);
    return b;
}

std::string dbhaHostState(const std::string& dbPath) {
    struct stat st;
    if (dbfile::isDown(dbPath))
        return "down";
    if (stat(dbfile::besideOf(dbPath, ".fail").c_str(), &st) == 0)
        return "failing";
    if (stat(dbfile::besideOf(dbPath, ".full").c_str(), &st) == 0)
        return "full";
    return "up";
}
