// A main database in a temporary folder for the rating tests: the real schema without its
// reference regions and tariffs, and helpers that add tariff records and regions the way
// the tariff editor stores them (paths, levels and full codes derived from the parent).
#pragma once

#include <basekit/sqlw.h>

#include <map>
#include <string>

namespace smdr_test {

/// One tariff record; path, level and full code come from its parent.
struct Prop {
  int id;
  int oper;
  int kind;
  int parent;  // -1 at the top
  std::string telCode;
  std::string inner;
  std::string prop1;
  std::string prop2;
  std::string prop3;
  std::string disp;
};

class MainDB {
public:
  /// folderName: the last part of the temporary folder (tests put quotes in it).
  explicit MainDB(const std::string& folderName = "smdr");
  ~MainDB();
  MainDB(const MainDB&) = delete;
  MainDB& operator=(const MainDB&) = delete;

  void exec(const std::string& sql);
  /// First column of the first row; "NULL" for SQL NULL, "<none>" without a row.
  std::string value(const std::string& sql);
  long long count(const std::string& table, const std::string& where = "");

  void addProp(const Prop& p);
  void clearProps();
  /// A region below parent (-1 for a country).
  void addRegion(int id, const std::string& name, const std::string& telCode, int parent);
  /// Points the rating cache at this database (dropping what it holds).
  void resetCache();

  sqlw::SQLDB db;
  std::string dir;
  std::string path;

private:
  struct Node {
    std::string path, fullCode, dispPath, name;
    int level, country;
  };
  std::map<int, Node> props_;
  std::map<int, Node> regions_;
};

/// Every column of every row of table, ordered by ID, as SQLite holds it: storage class
/// and value.
std::string dumpTable(MainDB& db, const std::string& table);

/// Points the process-wide profile at a file of its own holding the given lines.
void useProfile(const std::string& dir, const std::string& text);

}  // namespace smdr_test
