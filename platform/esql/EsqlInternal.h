// Inside the embedded-SQL runtime stand-in: the statement dialect helpers.
#ifndef VORM_ESQLINTERNAL_H
#define VORM_ESQLINTERNAL_H

#include <cstddef>
#include <string>

namespace esql {

enum class SqlKind {
    Other,
    Select,
    Insert,
    Update,
    Delete,
    CreateTable,
    DropTable,
    AlterReplication,
    AlterSession
};

// What a statement text is and the table it names (bare name, without a
// user qualifier), with the table's place in the text.
struct SqlInfo {
    SqlKind kind = SqlKind::Other;
    std::string table;
    size_t tablePos = 0;
    size_t tableLen = 0;
};

// The server's dialect turned into SQLite's: the "SYSTEM_." qualifier of the
// catalogue goes, "INDEXTYPE IS <type>" goes, and integer literals above the
// signed 64-bit range (unsigned 64-bit values) become the signed value of the
// same bits, which is how such values are stored.
std::string rewriteSql(const std::string& sql);

SqlInfo classifySql(const std::string& sql);

// "ALTER REPLICATION <name> STOP | START | ADD TABLE FROM u.t TO u.t |
// DROP TABLE FROM u.t TO u.t".
struct ReplCmd {
    enum Op { Stop, Start, Add, Drop } op = Stop;
    std::string name;
    std::string localUser, localTable, remoteUser, remoteTable;
};
bool parseAlterReplication(const std::string& sql, ReplCmd& out, std::string& err);

// True when the text holds a second statement after the first one.
bool hasMoreStatements(const char* tail);

std::string upper(const std::string& s);

} // namespace esql

#endif
