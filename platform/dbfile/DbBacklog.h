// The changes a file did not take while its host was marked down, kept for
// it in "<dir>/<instance>.backlog" until setDown(path, false) applies them:
// the stand-ins' sender's log, from which a peer that was away is caught up
// before it serves again.
//
// One record a change, in the order kept, each appended in one write():
//
//     change <bytes>\n<writes>end\n
//
// where <writes> is, for each write, "write <sql bytes> <values>\n<sql>\n"
// and then for each bound value one of "null\n", "int <i>\n", "real <r>\n"
// (i and r: the value's 64 bits as an unsigned decimal), "text <n>\n<n
// bytes>\n" or "blob <n>\n<n bytes>\n". A record cut short (its writer died
// in the middle) or otherwise unreadable is reported on standard error and
// left out; reading goes on at the next line that starts with "change ".
//
// Looking at a file's down mark to keep a change, and applying the backlog
// and clearing the mark, both hold the file's lock: flock on
// "<dir>/<instance>.lock", which stays in place. So a change is either in
// the backlog before it is applied, or written to the file after the file
// was caught up. A backlog is only good while its mark is there: a mark
// removed by other means than setDown (rm) leaves its file not caught up,
// and the backlog left behind is dropped, reported, at the file's next
// setDown.
#ifndef VORM_DBBACKLOG_H
#define VORM_DBBACKLOG_H

#include "DbReplicas.h"

#include <string>
#include <vector>

namespace dbfile {

// The file's backlog: ".db" replaced by ".backlog", or ".backlog" added.
std::string backlogOf(const std::string& path);
// The file's lock: ".db" replaced by ".lock", or ".lock" added.
std::string lockOf(const std::string& path);

enum class Kept {
    Kept,  // the host is marked down: the change is in the backlog
    Up,    // the mark is gone: the file is caught up, the caller writes it
    Failed // the host is marked down and the change could not be kept (why)
};
// Holding the file's lock: keeps the change for the file while its host is
// marked down. A change of no writes is kept as nothing.
Kept keepWhileDown(const std::string& path, const std::vector<Write>& writes, std::string* why);

} // namespace dbfile

#endif
