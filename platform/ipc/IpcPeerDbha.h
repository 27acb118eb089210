// The DBHA role's watch over the two database hosts: what it makes of the
// hosts' marks (the embedded-SQL stand-in's "down", "fail" and "full"
// beside each host's file) and which status events ("DB_rsDbmOp", a
// DbmEvent body) it sends the processes it is linked to.
//
// A host is away while it is marked down (takes no connection), failing
// (fails every statement) or full (takes no write): the processes cannot
// write to it. DBHA keeps one host in use (the first, index 0, at its
// start) and the database's status, and at each look, in this order:
// 1. abnormal, and the host it left is back: ABNORMAL -> NORMAL naming the
//    host in use (a process stays there, reconnecting if it is not
//    connected);
// 2. the host in use away and the other not: NORMAL -> ABNORMAL naming the
//    other, which becomes the host in use (a process disconnects and
//    reconnects there one second later);
// 3. both away: nothing can be named; the status stays as it is until one
//    is back.
// So a look in which the host left is back while the host in use went away
// sends both events, and the processes end on the host that answers.
// A process that links while the database is abnormal hears NORMAL ->
// ABNORMAL naming the host in use: the status as it stands, as it would
// have heard it had it been linked.
#ifndef VORM_IPCPEERDBHA_H
#define VORM_IPCPEERDBHA_H

#include <cstdint>
#include <string>
#include <vector>

// DbmStatus values of the event (the database status client's wire form).
const uint32_t kDbhaNormal = 2;
const uint32_t kDbhaAbnormal = 4;

// One status event: the host index named (0 the first host), the status
// now and the one before.
struct DbhaEvent {
    uint16_t idx;
    uint32_t cur;
    uint32_t old;
    bool operator==(const DbhaEvent& o) const {
        return idx == o.idx && cur == o.cur && old == o.old;
    }
};

// What DBHA has reported so far.
struct DbhaState {
    int inUse = 0;         // the host index the processes were told to use
    bool abnormal = false; // the host left (the other one) was away then
};

// One look at the hosts (away[i]: host index i is away): the events to send,
// in order, with the state moved on.
std::vector<DbhaEvent> dbhaLook(DbhaState& s, const bool away[2]);

// The 32-byte body of "DB_rsDbmOp" for a status change, in the sender's
// (little-endian) order.
std::string dbhaEventBody(const DbhaEvent& e);

// A host's state from its marks beside its database file: "down", "failing",
// "full" (the first that holds, in that order) or "up".
std::string dbhaHostState(const std::string& dbPath);

#endif
