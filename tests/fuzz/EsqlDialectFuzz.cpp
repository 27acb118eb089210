// Fuzz target: statement texts of any bytes through the runtime stand-in's
// dialect helpers (rewrite, classification, replication statements, the
// check for a second statement).
//
// Checked: the table a classification names lies inside the text; a
// rewrite never grows a text beyond one extra character for each literal it
// changes (a minus sign) or each qualifier it drops (a blank); a parsed
// replication statement names a replication and, for item changes, tables;
// a change's shape is never longer than its text and has no more marks than
// it has characters.
#include "EsqlInternal.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    std::string sql = esql::rewriteSql(text);
    if (sql.size() > text.size() + text.size() / 8 + 1)
        std::abort();
    esql::SqlInfo info = esql::classifySql(sql);
    if (info.tablePos + info.tableLen > sql.size())
        std::abort();
    esql::Shape shape;
    for (int hosts : {0, 1})
        if (esql::shapeOf(sql, info, hosts, &shape) &&
            (shape.text.size() > sql.size() || shape.slots.size() > sql.size()))
            std::abort();
    esql::ReplCmd cmd;
    std::string err;
    if (esql::parseAlterReplication(sql, cmd, err)) {
        if (cmd.name.empty() && sql.find("\"\"") == std::string::npos)
            std::abort();
        if ((cmd.op == esql::ReplCmd::Add || cmd.op == esql::ReplCmd::Drop) &&
            (cmd.localTable.empty() || cmd.remoteTable.empty()) &&
            sql.find("\"\"") == std::string::npos)
            std::abort();
    }
    std::string z = sql.substr(0, sql.find('\0'));
    esql::hasMoreStatements(z.c_str());
    return 0;
}
