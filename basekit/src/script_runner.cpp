// script_runner.cpp: TSQLDB<RSQLite28>::RunScript, the SQL script runner.
//
// The input loop, dot commands and output modes of the SQLite command-line shell, working
// on the connection's own handle, plus the rules of this system: the guard on table
// `system`, errors about `system` or `sessions` that do not fail a run, and code columns
// written as quoted texts in insert output. RunScript is the only symbol this file
// exports; everything else has file scope.
//
// Where the shell would print to the console, the runner prints into the run's output
// file; rows go to the current output, which ".output" may point at another file.
#include <basekit/sqlw.h>
#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace sqlw {
namespace {

namespace fs = std::filesystem;

// A script that reads itself would otherwise recurse until the stack runs out.
constexpr int kMaxReadDepth = 16;

enum class Mode { Line, Column, List, Semi, Html, Insert };

const char* const kModeNames[] = {"line", "column", "list", "semi", "html", "insert"};

// Columns whose values are codes: leading zeros are data, so insert output quotes them
// even when they look like numbers. Sorted; compared upper-cased and cut to 63 characters.
const char* const kCodeColumns[] = {
    "ACCCODE",   "ALTEXT",        "CITYCODE",     "CITY_CODE", "CODE",       "COMMPORT", "COUNTCODE",
    "COUNTNAME", "COUNT_IDDCODE", "DESCRIPTION",  "DISPVALUE", "DRIVERNAME", "EXT",      "FULLCODE",
    "IDDCODE",   "INNERVALUE",    "NAME",         "NUMBER",    "PATH",       "PBXID",    "PBXINDEX",
    "PHONE",     "TELCODE",       "USER_ACCCODE", "USER_EXT",
};

const char kHelp[] =
    ".dump ?TABLE? ...      Dump the database in a text format\n"
    ".echo ON|OFF           Turn command echo on or off\n"
    ".exit                  Exit this program\n"
    ".explain ON|OFF        Turn output mode suitable for EXPLAIN on or off.\n"
    ".header(s) ON|OFF      Turn display of headers on or off\n"
    ".help                  Show this message\n"
    ".indices TABLE         Show names of all indices on TABLE\n"
    ".mode MODE             Set mode to one of \"line(s)\", \"column(s)\", \n"
    "                       \"insert\", \"list\", or \"html\"\n"
    ".mode insert TABLE     Generate SQL insert statements for TABLE\n"
    ".nullvalue STRING      Print STRING instead of nothing for NULL data\n"
    ".output FILENAME       Send output to FILENAME\n"
    ".output stdout         Send output back to the run's output file\n"
    ".prompt MAIN CONTINUE  Replace the standard prompts\n"
    ".quit                  Exit this program\n"
    ".read FILENAME         Execute SQL in FILENAME\n"
    ".schema ?TABLE?        Show the CREATE statements\n"
    ".separator STRING      Change separator string for \"list\" mode\n"
    ".show                  Show the current values for various settings\n"
    ".tables ?PATTERN?      List names of tables matching a LIKE pattern\n"
    ".timeout MS            Try opening locked tables for MS milliseconds\n"
    ".width NUM NUM ...     Set column widths for \"column\" mode\n";

// ---------------------------------------------------------------------------------------
// Text helpers

bool IsSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// SQLite folds identifiers in ASCII only; so do we.
bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

// Optional sign, digits, optional point and digits, optional exponent; nothing else.
bool LooksNumeric(std::string_view z) {
  size_t i = 0;
  if (i < z.size() && (z[i] == '-' || z[i] == '+')) ++i;
  if (i >= z.size() || !IsDigit(z[i])) return false;
  while (i < z.size() && IsDigit(z[i])) ++i;
  if (i < z.size() && z[i] == '.') {
    ++i;
    if (i >= z.size() || !IsDigit(z[i])) return false;
    while (i < z.size() && IsDigit(z[i])) ++i;
  }
  if (i < z.size() && (z[i] == 'e' || z[i] == 'E')) {
    ++i;
    if (i < z.size() && (z[i] == '+' || z[i] == '-')) ++i;
    if (i >= z.size() || !IsDigit(z[i])) return false;
    while (i < z.size() && IsDigit(z[i])) ++i;
  }
  return i == z.size();
}

// Blanks and comments only: nothing that SQLite would run.
bool AllWhitespace(std::string_view z) {
  size_t i = 0;
  while (i < z.size()) {
    if (IsSpace(z[i])) {
      ++i;
    } else if (z.compare(i, 2, "--") == 0) {
      while (i < z.size() && z[i] != '\n') ++i;
    } else if (z.compare(i, 2, "/*") == 0) {
      size_t close = z.find("*/", i + 2);
      if (close == std::string_view::npos) return false;
      i = close + 2;
    } else {
      return false;
    }
  }
  return true;
}

bool EndsWithSemicolon(std::string_view z) {
  size_t n = z.size();
  while (n > 0 && IsSpace(z[n - 1])) --n;
  return n > 0 && z[n - 1] == ';';
}

// Number of UTF-8 characters (continuation bytes are not counted).
int CharCount(std::string_view s) {
  int n = 0;
  for (char c : s)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

// s left-justified in exactly w characters: cut or padded, never inside a character.
void AppendPadded(std::string& o, std::string_view s, int w) {
  int count = 0;
  size_t i = 0;
  for (; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (count == w) break;
      ++count;
    }
  }
  o.append(s.substr(0, i));
  if (count < w) o.append(static_cast<size_t>(w - count), ' ');
}

void AppendRightJustified(std::string& o, std::string_view s, int w) {
  int n = CharCount(s);
  if (n < w) o.append(static_cast<size_t>(w - n), ' ');
  o.append(s);
}

void AppendHtml(std::string& o, std::string_view s) {
  for (char c : s) {
    if (c == '<')
      o += "&lt;";
    else if (c == '&')
      o += "&amp;";
    else
      o += c;
  }
}

void AppendQuoted(std::string& o, std::string_view s) {
  o += '\'';
  for (char c : s) {
    o += c;
    if (c == '\'') o += '\'';
  }
  o += '\'';
}

void AppendHex(std::string& o, std::string_view bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  o += "X'";
  for (char c : bytes) {
    auto b = static_cast<unsigned char>(c);
    o += kDigits[b >> 4];
    o += kDigits[b & 15];
  }
  o += '\'';
}

// A table name as SQL text: bare when it is a plain word that is no keyword, else
// double-quoted, so "INSERT INTO" works for every name a table can have.
std::string QuoteName(std::string_view name) {
  bool plain = !name.empty() && (std::isalpha(static_cast<unsigned char>(name[0])) || name[0] == '_');
  for (char c : name)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') plain = false;
  if (plain && sqlite3_keyword_check(name.data(), static_cast<int>(name.size()))) plain = false;
  if (plain) return std::string(name);
  std::string o = "\"";
  for (char c : name) {
    o += c;
    if (c == '"') o += '"';
  }
  return o + "\"";
}

bool IsCodeColumn(std::string_view name) {
  // A qualified name ("c3.CODE") is judged by its column part.
  size_t dot = name.rfind('.');
  if (dot != std::string_view::npos) name = name.substr(dot + 1);
  std::string key;
  for (size_t i = 0; i < name.size() && i < 63; ++i) key += Upper(name[i]);
  return std::binary_search(std::begin(kCodeColumns), std::end(kCodeColumns), key,
                            [](std::string_view a, std::string_view b) { return a < b; });
}

// The shortest decimal text that reads back as exactly d, with a point or exponent so
// that it stays a real.
std::string RealText(double d) {
  if (std::isinf(d)) return d > 0 ? "1e999" : "-1e999";
  char buf[64];
  for (int precision = 15; precision <= 17; ++precision) {
    sqlite3_snprintf(sizeof buf, buf, "%!.*g", precision, d);
    double back = 0;
    auto [end, ec] = std::from_chars(buf, buf + std::strlen(buf), back);
    if (ec == std::errc() && back == d) break;
  }
  return buf;
}

// ---------------------------------------------------------------------------------------
// Tokens, just enough to tell names from string literals and comments

struct Token {
  enum Kind { Word, QuotedName, String, Punct } kind;
  std::string text;  // a quoted name or string without its quotes
  size_t end;        // offset just past the token
};

std::vector<Token> Tokenize(std::string_view sql) {
  std::vector<Token> tokens;
  size_t i = 0;
  auto quoted = [&](char close, Token::Kind kind) {
    std::string text;
    ++i;
    while (i < sql.size()) {
      if (sql[i] == close) {
        if (close != ']' && i + 1 < sql.size() && sql[i + 1] == close) {
          text += close;
          i += 2;
          continue;
        }
        ++i;
        break;
      }
      text += sql[i++];
    }
    tokens.push_back({kind, std::move(text), i});
  };
  while (i < sql.size()) {
    char c = sql[i];
    if (IsSpace(c)) {
      ++i;
    } else if (sql.compare(i, 2, "--") == 0) {
      while (i < sql.size() && sql[i] != '\n') ++i;
    } else if (sql.compare(i, 2, "/*") == 0) {
      size_t close = sql.find("*/", i + 2);
      i = close == std::string_view::npos ? sql.size() : close + 2;
    } else if (c == '\'') {
      quoted('\'', Token::String);
    } else if (c == '"') {
      quoted('"', Token::QuotedName);
    } else if (c == '`') {
      quoted('`', Token::QuotedName);
    } else if (c == '[') {
      quoted(']', Token::QuotedName);
    } else if (std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$' ||
               static_cast<unsigned char>(c) >= 0x80) {
      size_t start = i;
      while (i < sql.size() && (std::isalnum(static_cast<unsigned char>(sql[i])) || sql[i] == '_' ||
                                sql[i] == '$' || static_cast<unsigned char>(sql[i]) >= 0x80))
        ++i;
      tokens.push_back({Token::Word, std::string(sql.substr(start, i - start)), i});
    } else {
      ++i;
      tokens.push_back({Token::Punct, std::string(1, c), i});
    }
  }
  return tokens;
}

bool IsWord(const std::vector<Token>& t, size_t i, const char* word) {
  return i < t.size() && t[i].kind == Token::Word && EqualNoCase(t[i].text, word);
}

// The table named at t[i], as "name" or "schema.name"; empty when there is none.
std::string_view TableNameAt(const std::vector<Token>& t, size_t i) {
  if (i >= t.size() || t[i].kind == Token::Punct) return {};
  if (i + 2 < t.size() && t[i + 1].kind == Token::Punct && t[i + 1].text == ".") return t[i + 2].text;
  return t[i].text;
}

// True when the text drops or deletes from table `system`. Only the target of DROP TABLE
// and DELETE FROM counts: a dump's INSERT whose data holds those words must still run.
bool TargetsSystemTable(std::string_view sql) {
  std::vector<Token> t = Tokenize(sql);
  for (size_t i = 0; i < t.size(); ++i) {
    size_t target = 0;
    if (IsWord(t, i, "delete") && IsWord(t, i + 1, "from")) {
      target = i + 2;
    } else if (IsWord(t, i, "drop") && IsWord(t, i + 1, "table")) {
      target = i + 2;
      if (IsWord(t, target, "if") && IsWord(t, target + 1, "exists")) target += 2;
    } else {
      continue;
    }
    if (EqualNoCase(TableNameAt(t, target), "system")) return true;
  }
  return false;
}

// True when the statement names table `system` or `sessions`, which the main program
// keeps up itself; failures there (a restore meeting rows it already wrote) are tolerated.
// Names only: a failing INSERT whose data holds those words still fails the run.
bool AboutProgramTables(std::string_view sql) {
  for (const Token& token : Tokenize(sql)) {
    if (token.kind != Token::Word && token.kind != Token::QuotedName) continue;
    if (EqualNoCase(token.text, "system") || EqualNoCase(token.text, "sessions")) return true;
  }
  return false;
}

// The first statement of a text that SQLite could not compile: up to the first ";"
// outside quotes and comments.
std::string_view FirstStatement(std::string_view sql) {
  for (const Token& token : Tokenize(sql))
    if (token.kind == Token::Punct && token.text == ";") return sql.substr(0, token.end);
  return sql;
}

// ---------------------------------------------------------------------------------------
// Rows in the output modes

// A statement left unfinalized would keep the connection from closing; this one is
// finalized however its scope is left.
struct Finalizer {
  void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};
using Statement = std::unique_ptr<sqlite3_stmt, Finalizer>;

struct Cell {
  int type = SQLITE_NULL;
  std::string text;  // as SQLite renders it; the bytes of a blob
  double real = 0;
};

void ReadRow(sqlite3_stmt* stmt, std::vector<Cell>& row) {
  int n = sqlite3_column_count(stmt);
  row.resize(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    Cell& cell = row[static_cast<size_t>(i)];
    cell.type = sqlite3_column_type(stmt, i);
    cell.text.clear();
    if (cell.type == SQLITE_NULL) continue;
    if (cell.type == SQLITE_FLOAT) cell.real = sqlite3_column_double(stmt, i);
    const void* data = cell.type == SQLITE_BLOB ? sqlite3_column_blob(stmt, i) : sqlite3_column_text(stmt, i);
    int bytes = sqlite3_column_bytes(stmt, i);
    if (!data && bytes > 0) throw std::bad_alloc();
    if (data) cell.text.assign(static_cast<const char*>(data), static_cast<size_t>(bytes));
  }
}

std::vector<std::string> ColumnNames(sqlite3_stmt* stmt) {
  std::vector<std::string> names;
  for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
    const char* name = sqlite3_column_name(stmt, i);
    names.emplace_back(name ? name : "");
  }
  return names;
}

// Writes rows in one output mode. cnt counts the rows of one input statement, so that
// headers and column widths come from its first row.
struct RowPrinter {
  Mode mode = Mode::List;
  FILE* out = nullptr;
  std::string separator = "|";
  std::string nullValue;
  bool showHeader = false;
  std::vector<int> colWidth;
  std::vector<int> actualWidth;
  std::string destTable;  // quoted already
  int cnt = 0;

  void Print(const std::vector<std::string>& names, const std::vector<Cell>& row);

 private:
  std::string_view Shown(const Cell& cell) const {
    return cell.type == SQLITE_NULL ? std::string_view(nullValue) : std::string_view(cell.text);
  }
  void AppendInsertValue(std::string& o, const Cell& cell, bool codeColumn) const;
};

// A value as SQL text that reads back as what was stored. Numbers go bare unless the
// column holds codes; a text stays a text even when it looks like a number (SQLite 3
// would turn '0044' into 44 in a TEXT column).
void RowPrinter::AppendInsertValue(std::string& o, const Cell& cell, bool codeColumn) const {
  switch (cell.type) {
    case SQLITE_NULL:
      o += "NULL";
      return;
    case SQLITE_BLOB:
      AppendHex(o, cell.text);
      return;
    case SQLITE_INTEGER:
      if (!codeColumn && LooksNumeric(cell.text)) {
        o += cell.text;
        return;
      }
      break;
    case SQLITE_FLOAT:
      if (!codeColumn) {
        o += RealText(cell.real);
        return;
      }
      break;
    default:
      break;
  }
  if (cell.text.find('\0') != std::string::npos) {
    // SQL text ends at a zero byte; carry such a text as bytes.
    o += "CAST(";
    AppendHex(o, cell.text);
    o += " AS TEXT)";
    return;
  }
  AppendQuoted(o, cell.text);
}

void RowPrinter::Print(const std::vector<std::string>& names, const std::vector<Cell>& row) {
  const size_t n = row.size();
  std::string o;
  switch (mode) {
    case Mode::Line: {
      int w = 5;
      for (const std::string& name : names) w = std::max(w, CharCount(name));
      if (cnt++ > 0) o += '\n';
      for (size_t i = 0; i < n; ++i) {
        AppendRightJustified(o, names[i], w);
        o += " = ";
        o.append(Shown(row[i]));
        o += '\n';
      }
      break;
    }
    case Mode::Column: {
      if (cnt++ == 0) {
        actualWidth.assign(n, 10);
        for (size_t i = 0; i < n; ++i) {
          int w = i < colWidth.size() ? colWidth[i] : 0;
          if (w <= 0) w = std::max({10, CharCount(names[i]), CharCount(Shown(row[i]))});
          actualWidth[i] = w;
        }
        if (showHeader) {
          for (size_t i = 0; i < n; ++i) {
            AppendPadded(o, names[i], actualWidth[i]);
            o += i + 1 == n ? "\n" : "  ";
          }
          for (size_t i = 0; i < n; ++i) {
            o.append(static_cast<size_t>(actualWidth[i]), '-');
            o += i + 1 == n ? "\n" : "  ";
          }
        }
      }
      for (size_t i = 0; i < n; ++i) {
        AppendPadded(o, Shown(row[i]), i < actualWidth.size() ? actualWidth[i] : 10);
        o += i + 1 == n ? "\n" : "  ";
      }
      break;
    }
    case Mode::List:
    case Mode::Semi: {
      if (cnt++ == 0 && showHeader) {
        for (size_t i = 0; i < n; ++i) {
          o += names[i];
          o += i + 1 == n ? std::string_view("\n") : std::string_view(separator);
        }
      }
      for (size_t i = 0; i < n; ++i) {
        o.append(Shown(row[i]));
        if (i + 1 < n)
          o += separator;
        else
          o += mode == Mode::Semi ? ";\n" : "\n";
      }
      break;
    }
    case Mode::Html: {
      if (cnt++ == 0 && showHeader) {
        o += "<TR>";
        for (const std::string& name : names) {
          o += "<TH>";
          AppendHtml(o, name);
          o += "</TH>";
        }
        o += "</TR>\n";
      }
      o += "<TR>";
      for (const Cell& cell : row) {
        o += "<TD>";
        AppendHtml(o, Shown(cell));
        o += "</TD>\n";
      }
      o += "</TR>\n";
      break;
    }
    case Mode::Insert: {
      ++cnt;
      o += "INSERT INTO ";
      o += destTable;
      o += " VALUES(";
      for (size_t i = 0; i < n; ++i) {
        if (i > 0) o += ',';
        AppendInsertValue(o, row[i], IsCodeColumn(names[i]));
      }
      o += ");\n";
      break;
    }
  }
  std::fwrite(o.data(), 1, o.size(), out);
}

// ---------------------------------------------------------------------------------------
// Shell state of one run

struct Shell {
  sqlite3* db = nullptr;
  FILE* console = nullptr;  // the run's output file: ".output stdout" and every diagnostic
  std::string outName;      // name of the ".output" file; empty while rows go to console
  RowPrinter print;
  bool echo = false;
  bool explain = false;
  Mode savedMode = Mode::List;
  bool savedHeader = false;
  std::vector<int> savedWidth;
  std::string mainPrompt = "sqlite> ";
  std::string continuePrompt = "   ...> ";
  fs::path folder;                // the script's folder; ".output" and ".read" stay inside
  std::vector<fs::path> reading;  // scripts being read, outermost first
  int busyBefore = -1;            // the connection's busy timeout before ".timeout"
  bool ok = true;
  std::string firstError;
  bool firstErrorCounts = false;

  void Say(std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), console);
    std::fputc('\n', console);
  }

  // Writes an error line; counts says whether it fails the run. The error kept for the
  // caller is the first one, unless a later one fails the run where the first did not.
  void Error(const std::string& line, bool counts = true) {
    Say(line);
    if (counts) ok = false;
    if (firstError.empty() || (counts && !firstErrorCounts)) {
      firstError = line;
      firstErrorCounts = counts;
    }
  }

  // Back to the run's output file; a failed write of the file left is an error.
  void CloseOutput() {
    if (print.out && print.out != console) {
      bool failed = std::ferror(print.out) != 0;
      if (std::fclose(print.out) != 0) failed = true;
      if (failed) Error("Error: writing \"" + outName + "\" failed");
    }
    print.out = console;
    outName.clear();
  }
};

// Runs every statement of a text, as sqlite3_exec does: rows are printed in the current
// mode and the first error ends the text. Statements that drop or delete from `system`
// are skipped with a notice. On an error, err gets SQLite's message and failed the text
// of the statement that failed.
bool ExecText(Shell& sh, const std::string& text, std::string& err, std::string& failed) {
  const char* pos = text.c_str();
  const char* end = pos + text.size();
  std::vector<Cell> row;
  while (pos < end) {
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(sh.db, pos, static_cast<int>(end - pos), &raw, &tail);
    Statement stmt(raw);
    std::string_view statement = rc == SQLITE_OK
                                     ? std::string_view(pos, static_cast<size_t>(tail - pos))
                                     : FirstStatement(std::string_view(pos, static_cast<size_t>(end - pos)));
    if (TargetsSystemTable(statement)) {
      // Table `system` belongs to the main program; no script may empty or drop it.
      sh.Say("System database: access denied.");
      pos += std::max<size_t>(statement.size(), 1);
      continue;
    }
    if (rc == SQLITE_OK) {
      pos = tail;
      if (!stmt) continue;  // blanks or a comment
      std::vector<std::string> names = ColumnNames(stmt.get());
      while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
        ReadRow(stmt.get(), row);
        sh.print.Print(names, row);
      }
      if (rc == SQLITE_DONE) continue;
    }
    const char* message = sqlite3_errmsg(sh.db);
    err = message ? message : sqlite3_errstr(rc);
    failed = statement;
    return false;
  }
  return true;
}

void RunPending(Shell& sh, const std::string& sql) {
  sh.print.cnt = 0;
  std::string err, failed;
  if (ExecText(sh, sql, err, failed)) return;
  if (!sh.echo) sh.Say(sql);
  sh.Error("SQL error: " + err, !AboutProgramTables(failed));
}

// Runs a query of the runner's own; each row goes to onRow. False with err on an error.
template <class OnRow>
bool Query(sqlite3* db, const std::string& sql, std::string& err, OnRow onRow) {
  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v2(db, sql.c_str(), -1, &raw, nullptr);
  Statement stmt(raw);
  if (rc == SQLITE_OK) {
    while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) onRow(stmt.get());
    if (rc == SQLITE_DONE) rc = SQLITE_OK;
  }
  if (rc != SQLITE_OK) err = sqlite3_errmsg(db);
  return rc == SQLITE_OK;
}

std::string Format(const char* format, const char* arg) {
  char* text = sqlite3_mprintf(format, arg);
  if (!text) throw std::bad_alloc();
  std::string result(text);
  sqlite3_free(text);
  return result;
}

// Prints every row of sql in the given mode (headers off), as ".schema" and ".indices" do.
bool PrintQuery(Shell& sh, const std::string& sql, Mode mode, std::string& err) {
  RowPrinter printer = sh.print;
  printer.mode = mode;
  printer.showHeader = false;
  printer.cnt = 0;
  std::vector<Cell> row;
  std::vector<std::string> names;
  return Query(sh.db, sql, err, [&](sqlite3_stmt* stmt) {
    if (names.empty()) names = ColumnNames(stmt);
    ReadRow(stmt, row);
    printer.Print(names, row);
  });
}

// SQLite's own objects (sqlite_sequence, sqlite_stat1, automatic indexes) are never
// dumped or listed: a restore cannot create them.
const char kNotOwn[] = "name NOT LIKE 'sqlite\\_%' ESCAPE '\\'";

void DumpCommand(Shell& sh, const std::vector<std::string>& args) {
  struct Object {
    std::string name, type, sql;
  };
  std::vector<Object> objects;
  std::string err;
  auto collect = [&](sqlite3_stmt* stmt) {
    auto text = [&](int i) {
      const unsigned char* v = sqlite3_column_text(stmt, i);
      return std::string(v ? reinterpret_cast<const char*>(v) : "");
    };
    objects.push_back({text(0), text(1), text(2)});
  };
  // substr(type,2,1) puts tables (a) before views (i), indexes (n) and triggers (r), so
  // rows are in before any trigger could fire on them.
  std::string base =
      std::string("SELECT name, type, sql FROM sqlite_master WHERE sql NOT NULL AND ") + kNotOwn;
  const std::string order = " ORDER BY substr(type,2,1), name";
  bool ok = true;
  if (args.size() == 1) {
    ok = Query(sh.db, base + order, err, collect);
  } else {
    for (size_t i = 1; i < args.size() && ok; ++i)
      ok = Query(sh.db, base + Format(" AND tbl_name LIKE %Q", args[i].c_str()) + order, err, collect);
  }
  if (!ok) {
    sh.Error("Error: " + err);
    return;
  }
  std::vector<Cell> row;
  for (const Object& object : objects) {
    std::string create = object.sql + ";\n";
    std::fwrite(create.data(), 1, create.size(), sh.print.out);
    if (object.type != "table") continue;
    RowPrinter inserts = sh.print;
    inserts.mode = Mode::Insert;
    inserts.destTable = QuoteName(object.name);
    std::vector<std::string> names;
    bool done =
        Query(sh.db, Format("SELECT * FROM \"%w\"", object.name.c_str()), err, [&](sqlite3_stmt* stmt) {
          if (names.empty()) names = ColumnNames(stmt);
          ReadRow(stmt, row);
          inserts.Print(names, row);
        });
    // A table that cannot be read leaves the dump incomplete: that fails the run.
    if (!done) sh.Error("Error: " + err);
  }
}

void SchemaCommand(Shell& sh, const std::vector<std::string>& args) {
  std::string err;
  const std::string from =
      "SELECT sql FROM (SELECT * FROM sqlite_master UNION ALL SELECT * FROM sqlite_temp_master) "
      "WHERE sql NOTNULL AND ";
  const std::string order = " ORDER BY substr(type,2,1), name";
  std::string sql;
  if (args.size() > 1 &&
      (EqualNoCase(args[1], "sqlite_master") || EqualNoCase(args[1], "sqlite_temp_master"))) {
    // Not stored in the schema itself; the shell shows what they would look like.
    bool temp = EqualNoCase(args[1], "sqlite_temp_master");
    std::string text =
        std::string("CREATE ") + (temp ? "TEMP " : "") + "TABLE " +
        (temp ? "sqlite_temp_master" : "sqlite_master") +
        " (\n  type text,\n  name text,\n  tbl_name text,\n  rootpage integer,\n  sql text\n);\n";
    std::fwrite(text.data(), 1, text.size(), sh.print.out);
    return;
  }
  if (args.size() > 1)
    sql = from + kNotOwn + Format(" AND tbl_name LIKE %Q", args[1].c_str()) + order;
  else
    sql = from + kNotOwn + order;
  if (!PrintQuery(sh, sql, Mode::Semi, err)) sh.Error("Error: " + err);
}

void TablesCommand(Shell& sh, const std::vector<std::string>& args) {
  std::string filter = args.size() > 1 ? Format(" AND name LIKE '%%%q%%'", args[1].c_str()) : "";
  std::string sql = std::string("SELECT name FROM sqlite_master WHERE type IN ('table','view') AND ") +
                    kNotOwn + filter +
                    " UNION ALL SELECT name FROM sqlite_temp_master WHERE type IN ('table','view') AND " +
                    kNotOwn + filter + " ORDER BY 1";
  std::vector<std::string> names;
  std::string err;
  if (!Query(sh.db, sql, err, [&](sqlite3_stmt* stmt) {
        const unsigned char* v = sqlite3_column_text(stmt, 0);
        names.emplace_back(v ? reinterpret_cast<const char*>(v) : "");
      })) {
    sh.Error("Error: " + err);
    return;
  }
  // Names in as many columns as fit in 80 characters, filled top to bottom.
  int maxLen = 0;
  for (const std::string& name : names) maxLen = std::max(maxLen, CharCount(name));
  int columns = std::max(1, 80 / (maxLen + 2));
  int total = static_cast<int>(names.size());
  int rows = (total + columns - 1) / columns;
  std::string o;
  for (int i = 0; i < rows; ++i) {
    for (int j = i; j < total; j += rows) {
      if (j >= rows) o += "  ";
      AppendPadded(o, names[static_cast<size_t>(j)], maxLen);
    }
    o += '\n';
  }
  std::fwrite(o.data(), 1, o.size(), sh.print.out);
}

void ShowCommand(Shell& sh) {
  char line[512];
  std::string o;
  auto add = [&](const char* key, const std::string& value) {
    std::snprintf(line, sizeof line, "%9.9s: ", key);
    o += line;
    o += value;
    o += '\n';
  };
  add("echo", sh.echo ? "on" : "off");
  add("explain", sh.explain ? "on" : "off");
  add("headers", sh.print.showHeader ? "on" : "off");
  add("mode", kModeNames[static_cast<int>(sh.print.mode)]);
  add("nullvalue", sh.print.nullValue);
  add("output", sh.outName.empty() ? "stdout" : sh.outName);
  add("separator", sh.print.separator);
  std::string widths;
  for (int w : sh.print.colWidth) {
    if (w == 0) break;
    widths += std::to_string(w) + " ";
  }
  add("width", widths);
  o += '\n';
  std::fwrite(o.data(), 1, o.size(), sh.print.out);
}

// "on" and "yes" are true, anything else is read as a number.
bool BooleanArg(const std::string& arg) {
  if (EqualNoCase(arg, "on") || EqualNoCase(arg, "yes")) return true;
  return std::atoi(arg.c_str()) != 0;
}

// Resolves a file named by ".output" or ".read" inside the script's folder. Absolute
// paths and paths leading out of the folder (by "..", or by a link) are refused, so a
// script cannot read or overwrite files elsewhere. Empty on refusal.
fs::path ResolveInFolder(const fs::path& folder, std::string name) {
  std::replace(name.begin(), name.end(), '\\', '/');
  if (name.empty() || name[0] == '/' || (name.size() > 1 && name[1] == ':')) return {};
  std::error_code ec;
  fs::path full = fs::weakly_canonical(folder / name, ec);
  if (ec) return {};
  fs::path rel = full.lexically_relative(folder);
  if (rel.empty() || rel == "." || *rel.begin() == "..") return {};
  // A link left unresolved points nowhere yet; opening it would create its target,
  // wherever that is.
  if (fs::is_symlink(fs::symlink_status(full, ec))) return {};
  return full;
}

bool ProcessInput(Shell& sh, std::istream& in);

void OutputCommand(Shell& sh, const std::string& name) {
  sh.CloseOutput();
  if (name == "stdout") return;
  fs::path path = ResolveInFolder(sh.folder, name);
  if (path.empty()) {
    sh.Error("Error: cannot write to \"" + name + "\": outside the script's folder");
    return;
  }
  std::error_code ec;
  for (const fs::path& script : sh.reading) {
    // Opening a script for writing would cut it while it is being read.
    if (fs::equivalent(path, script, ec)) {
      sh.Error("Error: cannot write to \"" + name + "\": the file is a script being read");
      return;
    }
  }
  FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) {
    sh.Error("can't write to \"" + name + "\"");
    return;
  }
  sh.print.out = file;
  sh.outName = name;
}

// False when the file asked for ".exit".
bool ReadCommand(Shell& sh, const std::string& name) {
  fs::path path = ResolveInFolder(sh.folder, name);
  if (path.empty()) {
    sh.Error("Error: cannot read \"" + name + "\": outside the script's folder");
    return true;
  }
  if (static_cast<int>(sh.reading.size()) >= kMaxReadDepth) {
    sh.Error("Error: cannot read \"" + name + "\": scripts nested too deeply");
    return true;
  }
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    sh.Error("can't open \"" + name + "\"");
    return true;
  }
  sh.reading.push_back(path);
  bool goOn = ProcessInput(sh, file);
  sh.reading.pop_back();
  return goOn;
}

// Splits a dot command into words; '...' and "..." hold blanks. The dot is dropped.
std::vector<std::string> SplitCommand(std::string_view line) {
  std::vector<std::string> args;
  size_t i = 1;
  while (i < line.size()) {
    while (i < line.size() && IsSpace(line[i])) ++i;
    if (i >= line.size()) break;
    if (line[i] == '\'' || line[i] == '"') {
      char delim = line[i++];
      size_t start = i;
      while (i < line.size() && line[i] != delim) ++i;
      args.emplace_back(line.substr(start, i - start));
      if (i < line.size()) ++i;
    } else {
      size_t start = i;
      while (i < line.size() && !IsSpace(line[i])) ++i;
      args.emplace_back(line.substr(start, i - start));
    }
  }
  return args;
}

// True when word is a leading part (an abbreviation) of full.
bool Abbrev(const std::string& word, const char* full) {
  return !word.empty() && word.size() <= std::strlen(full) &&
         std::strncmp(full, word.c_str(), word.size()) == 0;
}

// Runs one dot command; false when the run is to end. The order of the tests decides
// what an abbreviation means (".e" alone is ".exit", ".s" is ".schema").
bool DoMetaCommand(Shell& sh, const std::string& line) {
  std::vector<std::string> args = SplitCommand(line);
  if (args.empty()) return true;
  const std::string& cmd = args[0];
  const size_t nArg = args.size();
  const char c = cmd[0];
  RowPrinter& p = sh.print;

  if (c == 'd' && Abbrev(cmd, "dump")) {
    DumpCommand(sh, args);
  } else if (c == 'e' && Abbrev(cmd, "echo") && nArg > 1) {
    sh.echo = BooleanArg(args[1]);
  } else if (c == 'e' && Abbrev(cmd, "exit")) {
    return false;
  } else if (c == 'e' && Abbrev(cmd, "explain")) {
    bool on = nArg >= 2 ? BooleanArg(args[1]) : true;
    if (on) {
      if (!sh.explain) {
        sh.explain = true;
        sh.savedMode = p.mode;
        sh.savedHeader = p.showHeader;
        sh.savedWidth = p.colWidth;
      }
      p.mode = Mode::Column;
      p.showHeader = true;
      p.colWidth = {4, 12, 10, 10, 35};
    } else if (sh.explain) {
      sh.explain = false;
      p.mode = sh.savedMode;
      p.showHeader = sh.savedHeader;
      p.colWidth = sh.savedWidth;
    }
  } else if (c == 'h' && (Abbrev(cmd, "header") || Abbrev(cmd, "headers")) && nArg > 1) {
    p.showHeader = BooleanArg(args[1]);
  } else if (c == 'h' && Abbrev(cmd, "help")) {
    std::fputs(kHelp, sh.console);
  } else if (c == 'i' && Abbrev(cmd, "indices") && nArg > 1) {
    std::string err;
    std::string sql = Format("SELECT name FROM sqlite_master WHERE type='index' AND tbl_name LIKE %Q AND ",
                             args[1].c_str()) +
                      kNotOwn +
                      Format(
                          " UNION ALL SELECT name FROM sqlite_temp_master WHERE type='index' AND "
                          "tbl_name LIKE %Q AND ",
                          args[1].c_str()) +
                      kNotOwn + " ORDER BY 1";
    if (!PrintQuery(sh, sql, Mode::List, err)) sh.Error("Error: " + err);
  } else if (c == 'm' && Abbrev(cmd, "mode") && nArg >= 2) {
    const std::string& m = args[1];
    auto is = [&](const char* name) {
      return std::strncmp(name, m.c_str(), m.size()) == 0 && m.size() <= std::strlen(name);
    };
    if (is("line") || is("lines")) {
      p.mode = Mode::Line;
    } else if (is("column") || is("columns")) {
      p.mode = Mode::Column;
    } else if (is("list")) {
      p.mode = Mode::List;
    } else if (is("html")) {
      p.mode = Mode::Html;
    } else if (is("insert")) {
      p.mode = Mode::Insert;
      p.destTable = QuoteName(nArg >= 3 ? args[2] : "table");
    } else {
      sh.Say("mode should be on of: column html insert line list");
    }
  } else if (c == 'n' && Abbrev(cmd, "nullvalue") && nArg == 2) {
    p.nullValue = args[1];
  } else if (c == 'o' && Abbrev(cmd, "output") && nArg == 2) {
    OutputCommand(sh, args[1]);
  } else if (c == 'o' && Abbrev(cmd, "openaux")) {
    sh.Say("Error: openaux is no more supported");
  } else if (c == 'p' && Abbrev(cmd, "prompt") && (nArg == 2 || nArg == 3)) {
    sh.mainPrompt = args[1];
    if (nArg == 3) sh.continuePrompt = args[2];
  } else if (c == 'q' && Abbrev(cmd, "quit")) {
    return false;
  } else if (c == 'r' && Abbrev(cmd, "read") && nArg == 2) {
    return ReadCommand(sh, args[1]);
  } else if (c == 's' && Abbrev(cmd, "schema")) {
    SchemaCommand(sh, args);
  } else if (c == 's' && Abbrev(cmd, "separator") && nArg == 2) {
    p.separator = args[1];
  } else if (c == 's' && Abbrev(cmd, "show")) {
    ShowCommand(sh);
  } else if (c == 't' && cmd.size() > 1 && Abbrev(cmd, "tables")) {
    TablesCommand(sh, args);
  } else if (c == 't' && cmd.size() > 1 && Abbrev(cmd, "timeout") && nArg >= 2) {
    if (sh.busyBefore < 0) {
      std::string err;
      Query(sh.db, "PRAGMA busy_timeout", err,
            [&](sqlite3_stmt* stmt) { sh.busyBefore = sqlite3_column_int(stmt, 0); });
    }
    sqlite3_busy_timeout(sh.db, std::atoi(args[1].c_str()));
  } else if (c == 'w' && Abbrev(cmd, "width")) {
    for (size_t j = 1; j < nArg; ++j) {
      if (p.colWidth.size() < j) p.colWidth.resize(j, 0);
      p.colWidth[j - 1] = std::atoi(args[j].c_str());
    }
  } else {
    sh.Say("unknown command or invalid arguments:  \"" + cmd + "\". Enter \".help\" for help");
  }
  return true;
}

// The input loop over one script; false when ".exit" or ".quit" ended the run.
bool ProcessInput(Shell& sh, std::istream& in) {
  std::string line;
  std::string sql;
  while (std::getline(in, line)) {
    if (sh.echo) sh.Say(line);
    if (sql.empty() && AllWhitespace(line)) continue;
    if (sql.empty() && line[0] == '.') {
      if (!DoMetaCommand(sh, line)) return false;
      continue;
    }
    if (sql.empty()) {
      sql = line;
    } else {
      sql += '\n';
      sql += line;
    }
    if (EndsWithSemicolon(sql) && sqlite3_complete(sql.c_str())) {
      RunPending(sh, sql);
      sql.clear();
    }
  }
  if (!sql.empty() && !AllWhitespace(sql)) sh.Error("Incomplete SQL: " + sql);
  return true;
}

// Copies text into buf of len bytes, cut before a partial UTF-8 character, zero-terminated.
void CopyError(std::string_view text, char* buf, int len) {
  if (!buf || len <= 0) return;
  size_t n = std::min(text.size(), static_cast<size_t>(len - 1));
  if (n < text.size())
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  std::memcpy(buf, text.data(), n);
  buf[n] = '\0';
}

// The run itself; the caller has checked the handle and the names.
bool Run(sqlite3* db, const char* scriptPath, const char* outputPath, char* errBuf, int errLen) {
  std::error_code ec;
  if (fs::equivalent(scriptPath, outputPath, ec)) {
    // Creating the output would wipe out the script before it is read.
    CopyError("Error: the output file is the script itself", errBuf, errLen);
    return false;
  }
  std::unique_ptr<FILE, int (*)(FILE*)> console(std::fopen(outputPath, "wb"), &std::fclose);
  if (!console) {
    CopyError(std::string("Error: cannot create \"") + outputPath + "\"", errBuf, errLen);
    return false;
  }
  std::ifstream script(scriptPath, std::ios::binary);
  if (!script) {
    CopyError(std::string("Error: cannot open \"") + scriptPath + "\"", errBuf, errLen);
    return false;
  }

  Shell sh;
  sh.db = db;
  sh.console = console.get();
  sh.print.out = console.get();
  char fatal[256] = "";  // what ended the run early
  try {
    fs::path scriptFile = fs::weakly_canonical(fs::absolute(scriptPath));
    sh.folder = scriptFile.parent_path();
    sh.reading.push_back(scriptFile);
    ProcessInput(sh, script);
  } catch (const std::bad_alloc&) {
    std::snprintf(fatal, sizeof fatal, "%s", "RunScript: out of memory!");
  } catch (const std::exception& e) {
    std::snprintf(fatal, sizeof fatal, "Error: %s", e.what());
  }
  if (fatal[0]) {
    std::fprintf(console.get(), "%s\n", fatal);
    sh.ok = false;
  }
  std::string_view reported = sh.firstError;
  if (fatal[0] && !sh.firstErrorCounts) reported = fatal;
  try {
    sh.CloseOutput();
  } catch (const std::exception&) {
    sh.ok = false;
  }
  if (sh.busyBefore >= 0) sqlite3_busy_timeout(db, sh.busyBefore);
  // A run whose own output could not be written completely has not succeeded.
  bool written = std::ferror(console.get()) == 0;
  if (std::fclose(console.release()) != 0) written = false;
  if (!written && sh.ok) {
    sh.ok = false;
    reported = "Error: writing the output file failed";
  }
  CopyError(reported, errBuf, errLen);
  return sh.ok;
}

}  // namespace

bool TSQLDB<RSQLite28>::RunScript(const char* scriptPath, const char* outputPath, char* errBuf, int errLen) {
  CopyError("", errBuf, errLen);
  if (!db_) {
    CopyError("Error: the database is not open", errBuf, errLen);
    return false;
  }
  if (!scriptPath || !outputPath) {
    CopyError("Error: no script or output file named", errBuf, errLen);
    return false;
  }
  try {
    return Run(db_, scriptPath, outputPath, errBuf, errLen);
  } catch (...) {
    // Only allocations before or after the run itself can get here.
    CopyError("RunScript: out of memory!", errBuf, errLen);
    return false;
  }
}

}  // namespace sqlw
