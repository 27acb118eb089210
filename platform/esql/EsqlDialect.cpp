// The statement texts of the database server as SQLite runs them, and the
// few statements the runtime carries out itself.
#include "EsqlInternal.h"

#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace esql {

namespace {

// Splits a statement into tokens and works on these instead of parsing SQL in full: it rewrites
// the server's own syntax for SQLite, finds the statement's kind and table, turns a data change's
// literals into marks, and parses two ALTER statements into plain values. Each step begins with
// lex(), whose tokens are only positions in the text, so they are read together with the string
// they came from. classifySql() goes before shapeOf(), which needs its kind and table position.
// The one state kept between calls is lex()'s last text and tokens, one set a thread.
enum TokType { tIdent, tNumber, tString, tQuoted, tPunct };

// Byte offsets into the lexed string, with no copy of the text. Quotes are inside the range: 'ab'
// has len 4.
struct Tok {
    TokType type;
    size_t pos;
    size_t len;
};

bool identStart(char c) {
    return std::isalpha(static_cast<unsigned char>(c)) || c == '_';
}
bool identChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$' || c == '#';
}

// The tokens of s. A statement is read three times on its way (rewritten,
// classified, shaped), mostly as the same text: the last text's tokens are
// kept, and the answer holds until the thread's next call. Not for
// destructors run at exit: the thread's copies may be gone by then.
const std::vector<Tok>& lex(const std::string& s) {
    thread_local std::string lastText;
    thread_local std::vector<Tok> out;
    thread_local bool have = false;
    // Callers that hold the returned reference must not lex another text meanwhile: the same
    // vector would be cleared and refilled under them.
    if (have && lastText == s)
        return out;
    // Dropped before the refill, so that an exception halfway through leaves no half-filled list
    // to be taken for the answer to the old text.
    have = false;
    out.clear();
    size_t i = 0, n = s.size();
    while (i < n) {
        char c = s[i];
        if (std::isspace(static_cast<unsigned char>(c))) {
            ++i;
        } else if (c == '-' && i + 1 < n && s[i + 1] == '-') {
            while (i < n && s[i] != '\n')
                ++i;
        } else if (c == '/' && i + 1 < n && s[i + 1] == '*') {
            size_t e = s.find("*/", i + 2);
            // A comment that is not closed takes the rest of the text and yields no token.
            i = e == std::string::npos ? n : e + 2;
        } else if (c == '\'' || c == '"') {
            size_t b = i++;
            while (i < n) {
                if (s[i] == c) {
                    // A doubled quote stays inside the token: 'a''b' is one token of six bytes.
                    // Without a closing quote the token runs to the end of the text, which
                    // shapeOf() checks for itself.
                    if (i + 1 < n && s[i + 1] == c) {
                        i += 2;
                        continue;
                    }
                    ++i;
                    break;
                }
                ++i;
            }
            out.push_back({c == '\'' ? tString : tQuoted, b, i - b});
        } else if (identStart(c)) {
            size_t b = i;
            while (i < n && identChar(s[i]))
                ++i;
            out.push_back({tIdent, b, i - b});
        } else if (std::isdigit(static_cast<unsigned char>(c))) {
            // Letters and dots belong to the number, so 1.5 or 0x1F is one token and callers test
            // for digits alone. A minus sign is a token of its own.
            size_t b = i;
            while (i < n && (std::isalnum(static_cast<unsigned char>(s[i])) || s[i] == '.'))
                ++i;
            out.push_back({tNumber, b, i - b});
        } else {
            // One byte a token, so "<=" comes as two, and "?1" as a mark followed by a number.
            out.push_back({tPunct, i, 1});
            ++i;
        }
    }
    lastText = s;
    have = true;
    return out;
}

// Matches unquoted identifiers only: a column quoted as "FROM" or a string 'FROM' is never taken
// for the keyword.
bool is(const std::string& s, const Tok& t, const char* word) {
    return t.type == tIdent && t.len == std::strlen(word) &&
           strncasecmp(s.data() + t.pos, word, t.len) == 0;
}

bool isPunct(const std::string& s, const Tok& t, char c) {
    return t.type == tPunct && s[t.pos] == c;
}

std::string text(const std::string& s, const Tok& t) {
    return s.substr(t.pos, t.len);
}

// An identifier as the server names it: unquoted ones as written (the
// runtime compares names without regard to case), quoted ones without quotes.
std::string name(const std::string& s, const Tok& t) {
    if (t.type == tQuoted && t.len >= 2)
        return s.substr(t.pos + 1, t.len - 2);
    return text(s, t);
}

bool isName(const Tok& t) {
    return t.type == tIdent || t.type == tQuoted;
}

// [user.]table at token k; fills table and its place, answers the next token.
size_t qualified(const std::string& s, const std::vector<Tok>& tk, size_t k, std::string* user,
                 SqlInfo* info, std::string* table) {
    if (k >= tk.size() || !isName(tk[k]))
        return std::string::npos;
    size_t t = k;
    // For u.t at k the table is token k + 2 and the answer k + 3; for a bare t the answer is k +
    // 1. Spaces around the dot do not matter here.
    if (k + 2 < tk.size() && isPunct(s, tk[k + 1], '.') && isName(tk[k + 2])) {
        if (user)
            *user = name(s, tk[k]);
        t = k + 2;
    }
    if (table)
        *table = name(s, tk[t]);
    if (info) {
        info->table = name(s, tk[t]);
        // The place covers the table's own token, quotes included but not the user before it.
        // queueChange() puts the peer's table name over exactly this range.
        info->tablePos = tk[t].pos;
        info->tableLen = tk[t].len;
    }
    return t + 1;
}

} // namespace

std::string upper(const std::string& s) {
    std::string r(s);
    for (char& c : r)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return r;
}

std::string rewriteSql(const std::string& s) {
    const std::vector<Tok>& tk = lex(s);
    std::string out;
    out.reserve(s.size());
    // End of the part of s already dealt with. Each replacement first appends the untouched bytes
    // since then, so whatever is not replaced goes over as written.
    size_t copied = 0;
    for (size_t k = 0; k < tk.size(); ++k) {
        const Tok& t = tk[k];
        if (is(s, t, "SYSTEM_") && k + 2 < tk.size() && isPunct(s, tk[k + 1], '.') &&
            tk[k + 1].pos == t.pos + t.len && isName(tk[k + 2])) {
            out.append(s, copied, t.pos - copied);
            out += ' '; // never joins its neighbours into a new token
            // Goes on right after the dot: "FROM SYSTEM_.T" becomes "FROM", two spaces and "T".
            // Skipping the dot's token lets the loop look at the name itself next.
            copied = tk[k + 1].pos + 1;
            ++k;
        } else if (is(s, t, "INDEXTYPE") && k + 2 < tk.size() && is(s, tk[k + 1], "IS") &&
                   tk[k + 2].type == tIdent) {
            out.append(s, copied, t.pos - copied);
            out += ' ';
            copied = tk[k + 2].pos + tk[k + 2].len;
            k += 2;
        } else if (t.type == tNumber) {
            bool digits = true;
            for (size_t i = 0; i < t.len; ++i)
                digits = digits && std::isdigit(static_cast<unsigned char>(s[t.pos + i]));
            // The signed value written below begins with a minus. Directly behind another minus it
            // would start a "--" comment and swallow the rest of the line.
            bool negated = k > 0 && isPunct(s, tk[k - 1], '-');
            // The largest signed value has 19 digits and the largest unsigned one 20, so other
            // lengths need no conversion.
            if (!digits || negated || t.len < 19 || t.len > 20)
                continue;
            // strtoull sets errno only on failure, so an older ERANGE has to be cleared first.
            errno = 0;
            unsigned long long v = std::strtoull(s.c_str() + t.pos, nullptr, 10);
            if (errno == ERANGE || v <= static_cast<unsigned long long>(INT64_MAX))
                continue;
            char buf[32];
            // 18446744073709551615 becomes -1, and 9223372036854775808 becomes
            // -9223372036854775808.
            std::snprintf(buf, sizeof buf, "%" PRId64, static_cast<int64_t>(v));
            out.append(s, copied, t.pos - copied);
            out += buf;
            copied = t.pos + t.len;
        }
    }
    out.append(s, copied, std::string::npos);
    return out;
}

// The first one or two tokens decide. For a data change, CREATE TABLE or DROP TABLE the kind is
// set only once a table name was found, else it stays Other, as it does for a text without tokens.
SqlInfo classifySql(const std::string& s) {
    SqlInfo info;
    const std::vector<Tok>& tk = lex(s);
    if (tk.empty())
        return info;
    if (is(s, tk[0], "SELECT") || is(s, tk[0], "WITH")) {
        info.kind = SqlKind::Select;
        // The first table it reads: whose statistics its plan needs.
        for (size_t k = 1; k + 1 < tk.size(); ++k)
            if (is(s, tk[k], "FROM")) {
                // The first FROM at any depth ends the search. Before a subquery, as in "FROM
                // (SELECT", qualified() finds no name: the kind is still Select and the table
                // stays empty.
                qualified(s, tk, k + 1, nullptr, &info, nullptr);
                break;
            }
    } else if (is(s, tk[0], "INSERT") && tk.size() > 1 && is(s, tk[1], "INTO")) {
        if (qualified(s, tk, 2, nullptr, &info, nullptr) != std::string::npos)
            info.kind = SqlKind::Insert;
    } else if (is(s, tk[0], "UPDATE")) {
        if (qualified(s, tk, 1, nullptr, &info, nullptr) != std::string::npos)
            info.kind = SqlKind::Update;
    } else if (is(s, tk[0], "DELETE")) {
        // FROM is optional after DELETE. An index past the end is fine, as qualified() checks it.
        size_t k = tk.size() > 1 && is(s, tk[1], "FROM") ? 2 : 1;
        if (qualified(s, tk, k, nullptr, &info, nullptr) != std::string::npos)
            info.kind = SqlKind::Delete;
    } else if (is(s, tk[0], "CREATE") && tk.size() > 1 && is(s, tk[1], "TABLE")) {
        if (qualified(s, tk, 2, nullptr, &info, nullptr) != std::string::npos)
            info.kind = SqlKind::CreateTable;
    } else if (is(s, tk[0], "DROP") && tk.size() > 1 && is(s, tk[1], "TABLE")) {
        if (qualified(s, tk, 2, nullptr, &info, nullptr) != std::string::npos)
            info.kind = SqlKind::DropTable;
    } else if (is(s, tk[0], "ALTER") && tk.size() > 1 && is(s, tk[1], "REPLICATION")) {
        info.kind = SqlKind::AlterReplication;
    } else if (is(s, tk[0], "ALTER") && tk.size() > 1 && is(s, tk[1], "SESSION")) {
        info.kind = SqlKind::AlterSession;
    }
    return info;
}

// "UPDATE t SET a = 'x''y' WHERE k = ?" with hosts 1 gives "UPDATE t SET a = ? WHERE k = ?" and
// two slots: the literal x'y, then host 0. When the answer is false, out may be partly filled and
// must not be used.
bool shapeOf(const std::string& s, const SqlInfo& info, int hosts, Shape* out) {
    if (info.kind != SqlKind::Insert && info.kind != SqlKind::Update &&
        info.kind != SqlKind::Delete)
        return false;
    out->text.clear();
    out->slots.clear();
    out->text.reserve(s.size());
    size_t copied = 0;
    int own = 0;
    for (const Tok& t : lex(s)) {
        if (t.type == tIdent && (is(s, t, "ORDER") || is(s, t, "GROUP")))
            return false;
        if (t.type == tPunct) {
            const char c = s[t.pos];
            if (c == ':' || c == '@' || c == '$' ||
                (c == '?' && t.pos + 1 < s.size() &&
                 std::isdigit(static_cast<unsigned char>(s[t.pos + 1]))))
                return false;
            if (c == '?') {
                Shape::Slot slot;
                // Counts the statement's own marks only, so literals between them do not shift the
                // host numbers.
                slot.host = own++;
                out->slots.push_back(slot);
            }
            continue;
        }
        Shape::Slot slot;
        if (t.type == tString) {
            slot.lit.kind = Value::Text;
            // Closed by a quote that is not half of a doubled one: a text
            // that ends in "''" ends inside its literal, which is left to
            // the text's own error.
            const size_t end = t.pos + t.len;
            bool closed = false;
            for (size_t i = t.pos + 1; i < end; ++i) {
                if (s[i] == '\'') {
                    if (i + 1 < end && s[i + 1] == '\'') {
                        slot.lit.s += '\'';
                        ++i;
                        continue;
                    }
                    closed = i + 1 == end;
                    break;
                }
                slot.lit.s += s[i];
            }
            if (!closed)
                return false;
        } else if (t.type == tNumber) {
            bool digits = true;
            for (size_t i = 0; i < t.len; ++i)
                digits = digits && std::isdigit(static_cast<unsigned char>(s[t.pos + i]));
            // A number such as 1.5 stays in the text as written, without a slot.
            if (!digits)
                continue;
            errno = 0;
            const long long v = std::strtoll(s.c_str() + t.pos, nullptr, 10);
            // Beyond the signed range it stays in the text too, as the digits of
            // -9223372036854775808 do. The sign is never part of the slot: "-5" becomes "-?" with
            // the literal 5.
            if (errno == ERANGE)
                continue;
            slot.lit.kind = Value::Int;
            slot.lit.i = v;
        } else {
            continue;
        }
        // With nothing replaced up to the end of the table's name, tablePos and tableLen hold for
        // out->text as well.
        if (t.pos < info.tablePos + info.tableLen)
            return false;
        out->text.append(s, copied, t.pos - copied);
        out->text += '?';
        copied = t.pos + t.len;
        out->slots.push_back(std::move(slot));
    }
    if (own != hosts)
        return false;
    out->text.append(s, copied, std::string::npos);
    return true;
}

bool parseAlterReplication(const std::string& s, ReplCmd& out, std::string& err) {
    const std::vector<Tok>& tk = lex(s);
    // Set ahead of the checks, so each early return carries it; only success clears it. On failure
    // out may already hold some of the parts.
    err = "syntax error in ALTER REPLICATION";
    if (tk.size() < 4 || !is(s, tk[0], "ALTER") || !is(s, tk[1], "REPLICATION") || !isName(tk[2]))
        return false;
    out.name = name(s, tk[2]);
    size_t k = 3;
    if (is(s, tk[k], "STOP") || is(s, tk[k], "START")) {
        out.op = is(s, tk[k], "STOP") ? ReplCmd::Stop : ReplCmd::Start;
        k += 1;
    } else if (is(s, tk[k], "ADD") || is(s, tk[k], "DROP")) {
        out.op = is(s, tk[k], "ADD") ? ReplCmd::Add : ReplCmd::Drop;
        if (k + 2 >= tk.size() || !is(s, tk[k + 1], "TABLE") || !is(s, tk[k + 2], "FROM"))
            return false;
        // Without a user before the table localUser stays empty, and alterReplication() then takes
        // the connection's user; the same goes for remoteUser.
        k = qualified(s, tk, k + 3, &out.localUser, nullptr, &out.localTable);
        if (k == std::string::npos || k >= tk.size() || !is(s, tk[k], "TO"))
            return false;
        k = qualified(s, tk, k + 1, &out.remoteUser, nullptr, &out.remoteTable);
        if (k == std::string::npos)
            return false;
    } else {
        return false;
    }
    // The command must use up all tokens, so even a trailing semicolon is an error. "ALTER
    // REPLICATION r ADD TABLE FROM a.t TO b.t" has 13 tokens, and the second qualified() answers
    // 13.
    if (k != tk.size())
        return false;
    err.clear();
    return true;
}

bool parseAlterSession(const std::string& s, int* replication, std::string& err) {
    const std::vector<Tok>& tk = lex(s);
    err = "syntax error in ALTER SESSION";
    *replication = 0;
    if (tk.size() < 6 || !is(s, tk[0], "ALTER") || !is(s, tk[1], "SESSION") ||
        !is(s, tk[2], "SET") || tk[3].type != tIdent || !isPunct(s, tk[4], '='))
        return false;
    // Another property is accepted with whatever follows its "=", even several tokens.
    if (!is(s, tk[3], "REPLICATION")) {
        err.clear();
        return true;
    }
    // REPLICATION takes exactly one value token, and it must be an unquoted word, since is()
    // matches nothing else.
    if (tk.size() != 6)
        return false;
    if (is(s, tk[5], "FALSE"))
        *replication = -1;
    else if (is(s, tk[5], "TRUE") || is(s, tk[5], "DEFAULT") || is(s, tk[5], "LAZY") ||
             is(s, tk[5], "EAGER"))
        *replication = 1;
    else
        return false;
    err.clear();
    return true;
}

bool hasMoreStatements(const char* tail) {
    if (!tail)
        return false;
    // The copy has to outlive the loop, as the tokens are positions in it. Lexing it also replaces
    // the tokens the thread kept for the statement.
    std::string rest(tail);
    for (const Tok& t : lex(rest))
        if (!(t.type == tPunct && rest[t.pos] == ';'))
            return true;
    return false;
}

} // namespace esql
