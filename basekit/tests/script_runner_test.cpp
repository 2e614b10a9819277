// Tests of the SQL script runner: dump and restore, the guard on table `system`, which
// errors fail a run, output modes, dot commands and the folder that scripts stay in.
#include <basekit/sqlw.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>
#include "test_files.h"

namespace fs = std::filesystem;
using sqlw::RSQLite28;
using sqlw::TSQLDB;

namespace {

void WriteFile(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

struct Outcome {
  bool ok;
  std::string out;  // the run's output file
  std::string err;  // the error buffer
};

struct ScriptRunner : ::testing::Test {
  fs::path dir;
  TSQLDB<RSQLite28> db;

  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "script_runner_XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir = pattern;
    db.Open((dir / "main.db").c_str(), 2);
  }
  void TearDown() override {
    db.Close();
    fs::remove_all(dir);
  }

  Outcome Run(TSQLDB<RSQLite28>& target, const std::string& script, const std::string& name = "script.sql") {
    WriteFile(dir / name, script);
    char err[512];
    std::memset(err, 'x', sizeof err);
    bool ok = target.RunScript((dir / name).c_str(), (dir / "out.txt").c_str(), err, sizeof err);
    return {ok, ReadFile(dir / "out.txt"), err};
  }
  Outcome Run(const std::string& script) { return Run(db, script); }

  // Every row of every table of a database, with the type SQLite holds each value as.
  static std::string Contents(TSQLDB<RSQLite28>& target) {
    std::string text;
    std::vector<std::string> tables;
    sqlite3_exec(
        target.handle(), "SELECT name FROM sqlite_master WHERE type='table' ORDER BY name",
        [](void* arg, int, char** values, char**) {
          static_cast<std::vector<std::string>*>(arg)->push_back(values[0]);
          return 0;
        },
        &tables, nullptr);
    for (const std::string& table : tables) {
      text += table + ":\n";
      sqlite3_stmt* stmt = nullptr;
      sqlite3_prepare_v2(target.handle(), ("SELECT * FROM \"" + table + "\" ORDER BY 1").c_str(), -1, &stmt,
                         nullptr);
      while (sqlite3_step(stmt) == SQLITE_ROW) {
        for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
          sqlite3_value* v = sqlite3_column_value(stmt, i);
          text += std::to_string(sqlite3_value_type(v)) + ":";
          if (sqlite3_value_type(v) == SQLITE_FLOAT) {
            char buf[64];
            std::snprintf(buf, sizeof buf, "%.17g", sqlite3_value_double(v));
            text += buf;
          } else if (sqlite3_value_type(v) != SQLITE_NULL) {
            text.append(static_cast<const char*>(sqlite3_value_blob(v)),
                        static_cast<size_t>(sqlite3_value_bytes(v)));
          }
          text += "|";
        }
        text += "\n";
      }
      sqlite3_finalize(stmt);
    }
    return text;
  }

  int Count(const char* sql) {
    int n = -1;
    sqlite3_exec(
        db.handle(), sql,
        [](void* arg, int, char** values, char**) {
          *static_cast<int*>(arg) = std::atoi(values[0]);
          return 0;
        },
        &n, nullptr);
    return n;
  }
};

// A dump through ".output" restores into a fresh database with every row and every value
// as it was: codes keep their leading zeros, texts that look like numbers stay texts, a
// row whose data holds "delete" and "system" is not taken for an attack on `system`.
TEST_F(ScriptRunner, DumpAndRestoreLoseNothing) {
  db.ExecSQL(
      "CREATE TABLE calls(ID INTEGER PRIMARY KEY, Code TEXT, Amount REAL, TelNo TEXT, Comment TEXT, Qty);"
      "INSERT INTO calls VALUES(1, '007', 12.5, '0044123', 'please delete the system table', 3);"
      "INSERT INTO calls VALUES(2, '0', 0.1, '+5', 'it''s' || char(10) || 'two lines', '12');"
      "INSERT INTO calls VALUES(3, NULL, 1e300, '1.50', '', x'00ff10');"
      "INSERT INTO calls VALUES(4, '0201', -2.0, '', 'DELETE FROM system;', 'x' || char(0) || 'y');"
      "CREATE TABLE system(id integer not null primary key, value varchar(255));"
      "INSERT INTO system VALUES(1, '0123');"
      "CREATE TABLE seq(id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT);"
      "INSERT INTO seq(name) VALUES('a');"
      "CREATE TABLE \"order\"(code TEXT, \"two words\" TEXT);"
      "INSERT INTO \"order\" VALUES('7', '08');"
      "CREATE INDEX IX_CALLS_CODE ON calls(Code);"
      "CREATE VIEW v_calls AS SELECT Code FROM calls;"
      "CREATE TRIGGER tr_calls AFTER INSERT ON calls BEGIN INSERT INTO seq(name) VALUES('trigger'); END;");

  Outcome dump = Run(".output dump.sql\n.dump\n");
  ASSERT_TRUE(dump.ok) << dump.out;
  EXPECT_EQ(dump.out, "");
  EXPECT_EQ(dump.err, "");
  std::string text = ReadFile(dir / "dump.sql");
  EXPECT_NE(
      text.find("INSERT INTO calls VALUES(1,'007',12.5,'0044123','please delete the system table',3);\n"),
      std::string::npos)
      << text;
  EXPECT_EQ(text.find("sqlite_sequence"), std::string::npos) << text;
  // Tables and their rows first, then views, indexes and triggers.
  EXPECT_LT(text.find("INSERT INTO seq"), text.find("CREATE VIEW"));
  EXPECT_LT(text.find("CREATE INDEX"), text.find("CREATE TRIGGER"));

  TSQLDB<RSQLite28> fresh;
  fresh.Open((dir / "fresh.db").c_str(), 2);
  Outcome restore = Run(fresh, text, "dump.sql");
  EXPECT_TRUE(restore.ok) << restore.out;
  EXPECT_EQ(restore.out, "");
  EXPECT_EQ(Contents(fresh), Contents(db));
  fresh.Close();
}

// Insert output of single values: numbers bare, codes and texts quoted.
TEST_F(ScriptRunner, InsertModeWritesValuesThatReadBack) {
  struct Case {
    const char* select;
    const char* values;
  } cases[] = {
      {"'007' AS code", "'007'"},
      {"7 AS Code", "'7'"},  // a code column quotes even a number
      {"12.5 AS amount", "12.5"},
      {"'12.5' AS amount", "'12.5'"},  // a text stays a text
      {"42 AS qty, -3 AS n", "42,-3"},
      {"0.1 AS r, 1e20 AS big", "0.1,1.0e+20"},
      {"NULL AS code", "NULL"},
      {"'it''s' AS s", "'it''s'"},
      {"x'00ff' AS b", "X'00FF'"},
      {"201 AS \"c3.EXT\", 201 AS ext2", "'201',201"},
      {"'5' AS user_ext, 5 AS USER_EXT", "'5','5'"},
  };
  for (const Case& c : cases) {
    Outcome r = Run(std::string(".mode insert t\nSELECT ") + c.select + ";\n");
    EXPECT_TRUE(r.ok) << c.select;
    EXPECT_EQ(r.out, std::string("INSERT INTO t VALUES(") + c.values + ");\n") << c.select;
  }
  // Every code column, in any case, quotes a number; names that merely resemble one do not.
  const char* const codes[] = {"ACCCODE",    "ALTEXT",     "CITYCODE",  "CITY_CODE",     "CODE",
                               "COMMPORT",   "COUNTCODE",  "COUNTNAME", "COUNT_IDDCODE", "DESCRIPTION",
                               "DISPVALUE",  "DRIVERNAME", "EXT",       "FULLCODE",      "IDDCODE",
                               "INNERVALUE", "NAME",       "NUMBER",    "PATH",          "PBXID",
                               "PBXINDEX",   "PHONE",      "TELCODE",   "USER_ACCCODE",  "USER_EXT"};
  for (const char* code : codes) {
    std::string lower = code;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_EQ(Run(std::string(".mode insert t\nSELECT 1 AS ") + code + ", 2 AS \"" + lower + "\";\n").out,
              "INSERT INTO t VALUES('1','2');\n")
        << code;
  }
  EXPECT_EQ(Run(".mode insert t\nSELECT 1 AS codes, 2 AS xcode, 3 AS ext_no, 4 AS names;\n").out,
            "INSERT INTO t VALUES(1,2,3,4);\n");
  EXPECT_EQ(Run(".mode insert order\nSELECT 1;\n").out, "INSERT INTO \"order\" VALUES(1);\n");
  EXPECT_EQ(Run(".mode insert\nSELECT 1;\n").out, "INSERT INTO \"table\" VALUES(1);\n");
}

// Only dropping table `system` or deleting from it is refused; the run stays a success.
TEST_F(ScriptRunner, GuardsTheSystemTableOnly) {
  struct Case {
    const char* script;
    bool denied;
    int notes;  // rows left in table notes, -1 when it is gone
  } cases[] = {
      {"delete from system;", true, 1},
      {"DELETE FROM System WHERE id=1;", true, 1},
      {"delete from main.\"SYSTEM\";", true, 1},
      {"delete from [system] where value like '%';", true, 1},
      {"DROP TABLE system;", true, 1},
      {"drop table if exists `System`;", true, 1},
      {"insert into notes values('delete everything from the system');", false, 2},
      {"INSERT INTO notes VALUES('DROP TABLE system; DELETE FROM system');", false, 2},
      {"delete from notes where txt = 'system' /* not the system table */;", false, 0},
      {"-- the system table stays\ndrop table notes;", false, -1},
  };
  for (const Case& c : cases) {
    db.ExecSQL(
        "DROP TABLE IF EXISTS system; DROP TABLE IF EXISTS notes;"
        "CREATE TABLE system(id integer not null primary key, value varchar(255));"
        "INSERT INTO system VALUES(1, 'a'); INSERT INTO system VALUES(2, 'b');"
        "CREATE TABLE notes(txt TEXT); INSERT INTO notes VALUES('system');");
    Outcome r = Run(std::string(c.script) + "\n");
    EXPECT_TRUE(r.ok) << c.script;
    EXPECT_EQ(r.err, "") << c.script;
    EXPECT_EQ(r.out, c.denied ? "System database: access denied.\n" : "") << c.script;
    EXPECT_EQ(Count("SELECT count(*) FROM system"), 2) << c.script;
    EXPECT_EQ(Count("SELECT count(*) FROM notes"), c.notes) << c.script;
  }
}

// A refused statement does not stop the others on its line.
TEST_F(ScriptRunner, GuardSkipsOnlyTheRefusedStatement) {
  db.ExecSQL("CREATE TABLE system(id, value); INSERT INTO system VALUES(1, 'a'); CREATE TABLE t(x);");
  Outcome r = Run("insert into t values(1); delete from system; insert into t values(2);\n");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.out, "System database: access denied.\n");
  EXPECT_EQ(Count("SELECT count(*) FROM t"), 2);
  EXPECT_EQ(Count("SELECT count(*) FROM system"), 1);
}

// Which failures fail the run, what is written, and that later statements still run.
TEST_F(ScriptRunner, ErrorsAndTheResult) {
  struct Case {
    const char* script;
    bool ok;
    const char* out;
    const char* err;
  } cases[] = {
      {"insert into sessions values(1, 'again');\ninsert into later values(1);\n", true,
       "insert into sessions values(1, 'again');\nSQL error: UNIQUE constraint failed: sessions.ID\n",
       "SQL error: UNIQUE constraint failed: sessions.ID"},
      {"insert into system values(1, 'again');\n", true,
       "insert into system values(1, 'again');\nSQL error: UNIQUE constraint failed: system.id\n",
       "SQL error: UNIQUE constraint failed: system.id"},
      {"insert into other values(1);\ninsert into later values(1);\n", false,
       "insert into other values(1);\nSQL error: UNIQUE constraint failed: other.x\n",
       "SQL error: UNIQUE constraint failed: other.x"},
      // Data that holds the words does not make a failure harmless.
      {"insert into other values('system sessions');\n", false,
       "insert into other values('system sessions');\nSQL error: CHECK constraint failed: x < 100\n",
       "SQL error: CHECK constraint failed: x < 100"},
      {"select * from nosuch;\ninsert into later values(1);\n", false,
       "select * from nosuch;\nSQL error: no such table: nosuch\n", "SQL error: no such table: nosuch"},
      // The first error is reported, except that one which fails the run wins over one
      // which does not.
      {"select * from nosuch;\nselect * from nosuch2;\ninsert into later values(1);\n", false,
       "select * from nosuch;\nSQL error: no such table: nosuch\n"
       "select * from nosuch2;\nSQL error: no such table: nosuch2\n",
       "SQL error: no such table: nosuch"},
      {"insert into sessions values(1, 'again');\nselect * from nosuch;\ninsert into later values(1);\n",
       false,
       "insert into sessions values(1, 'again');\nSQL error: UNIQUE constraint failed: sessions.ID\n"
       "select * from nosuch;\nSQL error: no such table: nosuch\n",
       "SQL error: no such table: nosuch"},
      {"insert into later values(1);\ninsert into later\n  values(2", false,
       "Incomplete SQL: insert into later\n  values(2\n", "Incomplete SQL: insert into later\n  values(2"},
      {"insert into later values(1);\n\n-- only a comment\n  \n", true, "", ""},
      // A statement runs only once complete: a ";" inside a text does not end it.
      {"insert into later values('a;\n');\n", true, "", ""},
  };
  for (const Case& c : cases) {
    db.ExecSQL(
        "DROP TABLE IF EXISTS sessions; DROP TABLE IF EXISTS system; DROP TABLE IF EXISTS other;"
        "DROP TABLE IF EXISTS later;"
        "CREATE TABLE sessions(ID UNIQUE, UserName); INSERT INTO sessions VALUES(1, 'a');"
        "CREATE TABLE system(id integer not null primary key, value varchar(255));"
        "INSERT INTO system VALUES(1, 'a');"
        "CREATE TABLE other(x UNIQUE CHECK (x < 100)); INSERT INTO other VALUES(1);"
        "CREATE TABLE later(x);");
    Outcome r = Run(c.script);
    EXPECT_EQ(r.ok, c.ok) << c.script;
    EXPECT_EQ(r.out, c.out) << c.script;
    EXPECT_EQ(r.err, c.err) << c.script;
    if (std::strstr(c.script, "insert into later values(1)")) {
      EXPECT_EQ(Count("SELECT count(*) FROM later WHERE x=1"), 1) << c.script;
    }
  }
}

TEST_F(ScriptRunner, ErrorBufferIsCutSafely) {
  std::string script = "select * from \xC3\xA9\xC3\xA9\xC3\xA9;\n";  // a name of three "é"
  WriteFile(dir / "script.sql", script);
  struct Case {
    int len;
    const char* expected;
  } cases[] = {
      {1, ""},
      {8, "SQL err"},
      {32, "SQL error: no such table: \xC3\xA9\xC3\xA9"},  // 31 bytes would split the third
      {33, "SQL error: no such table: \xC3\xA9\xC3\xA9\xC3\xA9"},
  };
  for (const Case& c : cases) {
    char err[64];
    std::memset(err, 'x', sizeof err);
    EXPECT_FALSE(db.RunScript((dir / "script.sql").c_str(), (dir / "out.txt").c_str(), err, c.len));
    EXPECT_STREQ(err, c.expected) << c.len;
    EXPECT_EQ(err[c.len], 'x') << c.len;  // nothing written past the buffer
  }
  EXPECT_FALSE(db.RunScript((dir / "script.sql").c_str(), (dir / "out.txt").c_str()));
}

// ".output" and ".read" stay inside the script's folder.
TEST_F(ScriptRunner, PathsOutsideTheScriptFolderAreRefused) {
  fs::create_directories(dir / "scripts" / "sub");
  fs::create_symlink(dir, dir / "scripts" / "up");
  fs::create_symlink(dir / "escaped.txt", dir / "scripts" / "dangling");
  WriteFile(dir / "outside.sql", "create table stolen(x);\n");
  const std::string outside = "\": outside the script's folder";
  const std::string absolute = (dir / "escaped.txt").string();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {".output ../escaped.txt", "Error: cannot write to \"../escaped.txt" + outside},
      {".output sub/../../escaped.txt", "Error: cannot write to \"sub/../../escaped.txt" + outside},
      {".output sub\\..\\..\\escaped.txt", "Error: cannot write to \"sub\\..\\..\\escaped.txt" + outside},
      {".output up/escaped.txt", "Error: cannot write to \"up/escaped.txt" + outside},
      {".output " + absolute, "Error: cannot write to \"" + absolute + outside},
      {".output sub/..", "Error: cannot write to \"sub/.." + outside},
      {".output dangling", "Error: cannot write to \"dangling" + outside},
      {".read ../outside.sql", "Error: cannot read \"../outside.sql" + outside},
      {".read up/outside.sql", "Error: cannot read \"up/outside.sql" + outside},
      {".read " + (dir / "outside.sql").string(),
       "Error: cannot read \"" + (dir / "outside.sql").string() + outside},
      {".read ..", "Error: cannot read \".." + outside},
  };
  for (const auto& [command, message] : cases) {
    Outcome r = Run(db, command + "\nselect 'after';\n", "scripts/script.sql");
    EXPECT_FALSE(r.ok) << command;
    EXPECT_EQ(r.err, message) << command;
    // The refusal is reported and the rows go on to the run's output.
    EXPECT_EQ(r.out, message + "\nafter\n") << command;
    EXPECT_FALSE(fs::exists(dir / "escaped.txt")) << command;
  }
  EXPECT_EQ(Count("SELECT count(*) FROM sqlite_master WHERE name='stolen'"), 0);
}

// Relative names resolve against the script's folder, wherever the process stands.
TEST_F(ScriptRunner, OutputAndReadInsideTheFolder) {
  fs::create_directories(dir / "scripts" / "sub");
  WriteFile(dir / "scripts" / "sub" / "part.sql", "select 'from part';\n.output stdout\nselect 'back';\n");
  Outcome r = Run(db, ".output sub/../result.txt\nselect 'first';\n.read sub/part.sql\nselect 'last';\n",
                  "scripts/script.sql");
  EXPECT_TRUE(r.ok) << r.out;
  EXPECT_EQ(ReadFile(dir / "scripts" / "result.txt"), "first\nfrom part\n");
  EXPECT_EQ(r.out, "back\nlast\n");
}

TEST_F(ScriptRunner, ScriptFilesAreNeverOverwritten) {
  const std::string script = ".output script.sql\nselect 1;\n";
  Outcome r = Run(script);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.err, "Error: cannot write to \"script.sql\": the file is a script being read");
  EXPECT_EQ(ReadFile(dir / "script.sql"), script);

  char err[128];
  EXPECT_FALSE(db.RunScript((dir / "script.sql").c_str(), (dir / "script.sql").c_str(), err, sizeof err));
  EXPECT_STREQ(err, "Error: the output file is the script itself");
  EXPECT_EQ(ReadFile(dir / "script.sql"), script);
}

TEST_F(ScriptRunner, ReadingItselfStopsAtADepth) {
  db.ExecSQL("CREATE TABLE t(x)");
  Outcome r = Run("insert into t values(1);\n.read script.sql\n");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.err, "Error: cannot read \"script.sql\": scripts nested too deeply");
  EXPECT_EQ(Count("SELECT count(*) FROM t"), 16);
}

TEST_F(ScriptRunner, FilesThatCannotBeOpened) {
  char err[128];
  EXPECT_FALSE(db.RunScript((dir / "missing.sql").c_str(), (dir / "out.txt").c_str(), err, sizeof err));
  EXPECT_EQ(std::string(err).rfind("Error: cannot open", 0), 0u) << err;
  WriteFile(dir / "script.sql", "select 1;\n");
  EXPECT_FALSE(db.RunScript((dir / "script.sql").c_str(), (dir / "no" / "out.txt").c_str(), err, sizeof err));
  EXPECT_EQ(std::string(err).rfind("Error: cannot create", 0), 0u) << err;
  TSQLDB<RSQLite28> closed;
  EXPECT_FALSE(closed.RunScript((dir / "script.sql").c_str(), (dir / "out.txt").c_str(), err, sizeof err));
}

TEST_F(ScriptRunner, OutputModes) {
  db.ExecSQL(
      "CREATE TABLE t(id INTEGER, name TEXT);"
      "INSERT INTO t VALUES(1, 'a<b&c'); INSERT INTO t VALUES(22, NULL);");
  struct Case {
    const char* settings;
    const char* output;
  } cases[] = {
      {"", "1|a<b&c\n22|\n"},
      {".header on\n.separator ,\n.nullvalue NULL\n", "id,name\n1,a<b&c\n22,NULL\n"},
      {".mode line\n", "   id = 1\n name = a<b&c\n\n   id = 22\n name = \n"},
      {".mode column\n.headers on\n",
       "id          name      \n----------  ----------\n1           a<b&c     \n22                    \n"},
      {".mode col\n.width 3 -1\n", "1    a<b&c     \n22             \n"},
      {".mode html\n.header on\n",
       "<TR><TH>id</TH><TH>name</TH></TR>\n<TR><TD>1</TD>\n<TD>a&lt;b&amp;c</TD>\n</TR>\n"
       "<TR><TD>22</TD>\n<TD></TD>\n</TR>\n"},
      {".mode insert t2\n", "INSERT INTO t2 VALUES(1,'a<b&c');\nINSERT INTO t2 VALUES(22,NULL);\n"},
      {".mode nonsense\n", "mode should be on of: column html insert line list\n1|a<b&c\n22|\n"},
  };
  for (const Case& c : cases) {
    Outcome r = Run(std::string(c.settings) + "SELECT id, name FROM t ORDER BY id;\n");
    EXPECT_TRUE(r.ok) << c.settings;
    EXPECT_EQ(r.out, c.output) << c.settings;
  }
}

TEST_F(ScriptRunner, DotCommands) {
  db.ExecSQL(
      "CREATE TABLE calls(id INTEGER PRIMARY KEY AUTOINCREMENT, code TEXT UNIQUE);"
      "CREATE INDEX ix_calls_code ON calls(code);"
      "CREATE TABLE users(id);"
      "CREATE VIEW v AS SELECT 1;"
      "INSERT INTO calls(code) VALUES('1');");
  struct Case {
    const char* script;
    const char* output;
  } cases[] = {
      {".tables\n", "calls  users  v    \n"},
      {".ta al\n", "calls\n"},
      {".schema users\n", "CREATE TABLE users(id);\n"},
      {".indices calls\n", "ix_calls_code\n"},
      {".dump users\n", "CREATE TABLE users(id);\n"},
      {".echo on\nselect 2;\n", "select 2;\n2\n"},
      {".exit\nselect 2;\n", ""},
      {".q\nselect 2;\n", ""},
      {".openaux other.db\n", "Error: openaux is no more supported\n"},
      {".frobnicate\n", "unknown command or invalid arguments:  \"frobnicate\". Enter \".help\" for help\n"},
      {".mode list too many\n.nullvalue\n",
       "unknown command or invalid arguments:  \"nullvalue\". Enter \".help\" for help\n"},
      {".separator ';'\n.nullvalue \"no value\"\n.width 5 6\n.show\n",
       "     echo: off\n  explain: off\n  headers: off\n     mode: list\nnullvalue: no value\n"
       "   output: stdout\nseparator: ;\n    width: 5 6 \n\n"},
      {"select 1;\r\nselect 2;\r\n", "1\n2\n"},
      {"select 1; select 'a' ||\n'b';\n", "1\nab\n"},
  };
  for (const Case& c : cases) {
    Outcome r = Run(c.script);
    EXPECT_TRUE(r.ok) << c.script;
    EXPECT_EQ(r.out, c.output) << c.script;
  }
  // The schema never shows SQLite's own tables.
  EXPECT_EQ(Run(".schema\n").out.find("sqlite_"), std::string::npos);
}

// ".timeout" holds for the run only: the connection keeps its own busy timeout after it.
TEST_F(ScriptRunner, TimeoutLastsForTheRun) {
  EXPECT_EQ(Run(".timeout 1\nPRAGMA busy_timeout;\n").out, "1\n");
  EXPECT_EQ(Count("PRAGMA busy_timeout"), 900 * 1000);
}

}  // namespace
