#include "main_db.h"

#include <smdr/rating.h>

#include <patchwell/schema.h>
#include <platform/profile.h>

#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace smdr_test {
namespace {

std::string makeTempDir(const std::string& name) {
  std::string tmpl = (std::filesystem::temp_directory_path() / (name + ".XXXXXX")).string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

// Building the schema with its reference data takes a while: it is built once per process
// and copied for each database.
class SchemaTemplate {
public:
  SchemaTemplate() : dir_(makeTempDir("smdr_schema")), path_(dir_ + "/calls.dat") {
    std::string error;
    if (!patchwell::CreateMainDatabase(path_.c_str(), &error)) throw std::runtime_error(error);
    sqlw::SQLDB db;
    db.Open(path_.c_str(), 2);
    // Each test brings its own tariffs and regions; region -2 is predefined and stays.
    db.ExecSQL("delete from oper3_props; delete from regions3 where ID >= 0;");
  }
  ~SchemaTemplate() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  const std::string& path() const { return path_; }

private:
  std::string dir_;
  std::string path_;
};

}  // namespace

MainDB::MainDB(const std::string& folderName) {
  static SchemaTemplate schema;
  dir = makeTempDir(folderName);
  path = dir + "/calls.dat";
  std::filesystem::copy_file(schema.path(), path);
  db.Open(path.c_str(), 2);
  resetCache();
}

MainDB::~MainDB() {
  db.Close();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

void MainDB::exec(const std::string& sql) { db.ExecSQL(sql.c_str()); }

std::string MainDB::value(const std::string& sql) {
  sqlw::SQLQuery q(db);
  q.SQLCompile(sql.c_str());
  if (!q.SQLNext()) return "<none>";
  const char* v = q.SQLValue(0);
  return v ? v : "NULL";
}

long long MainDB::count(const std::string& table, const std::string& where) {
  return std::stoll(value("select count(*) from " + table + (where.empty() ? "" : " where " + where)));
}

void MainDB::addProp(const Prop& p) {
  Node node{"-1", p.telCode, "", "", 0, 0};
  if (p.parent != -1) {
    const Node& parent = props_.at(p.parent);
    node.path = parent.path + "," + std::to_string(p.parent);
    node.fullCode = parent.fullCode + p.telCode;
    node.level = parent.level + 1;
  }
  props_[p.id] = node;
  char* sql = sqlite3_mprintf(
      "insert into oper3_props(ID, OperID, PropID, ParentID, Name, DispValue, InnerValue, Level, path, "
      "Prop1, Prop2, Prop3, TelCode, FullCode, FullCodeLen) values(%d, %d, %d, %d, 'p%d', %Q, %Q, %d, %Q, "
      "%Q, %Q, %Q, %Q, %Q, %d)",
      p.id, p.oper, p.kind, p.parent, p.id, p.disp.c_str(), p.inner.c_str(), node.level, node.path.c_str(),
      p.prop1.c_str(), p.prop2.c_str(), p.prop3.c_str(), p.telCode.c_str(), node.fullCode.c_str(),
      static_cast<int>(node.fullCode.size()));
  std::string text = sql;
  sqlite3_free(sql);
  exec(text);
}

void MainDB::clearProps() {
  exec("delete from oper3_props");
  props_.clear();
}

void MainDB::addRegion(int id, const std::string& name, const std::string& telCode, int parent) {
  Node node{"-1", telCode, "", name, 0, id};
  if (parent != -1) {
    const Node& up = regions_.at(parent);
    node.path = up.path + "," + std::to_string(parent);
    node.fullCode = up.fullCode + telCode;
    node.dispPath = up.dispPath.empty() ? up.name : up.dispPath + "~" + up.name;
    node.level = up.level + 1;
    node.country = up.country;
  }
  regions_[id] = node;
  char* sql = sqlite3_mprintf("insert into regions3 values(%d, %Q, %Q, 1, %d, %d, %Q, %Q, %d, %d, %Q)", id,
                              name.c_str(), telCode.c_str(), parent, node.country, node.path.c_str(),
                              node.fullCode.c_str(), static_cast<int>(node.fullCode.size()), node.level,
                              node.dispPath.c_str());
  std::string text = sql;
  sqlite3_free(sql);
  exec(text);
}

void MainDB::resetCache() { initCache(path.c_str()); }

void useProfile(const std::string& dir, const std::string& text) {
  std::string file = dir + "/rodi.ini";
  std::ofstream(file) << text;
  platform::SetProfilePath(file);
}

// Every column of every row as SQLite holds it: storage class and value.
std::string dumpTable(MainDB& db, const std::string& table) {
  std::string columns;
  sqlw::SQLQuery info(db.db);
  info.SQLCompile(("pragma table_info(" + table + ")").c_str());
  while (info.SQLNext())
    columns += std::string(columns.empty() ? "" : "||'|'||") + "typeof(\"" + info.SQLValue(1) + "\")||':'||quote(\"" +
               info.SQLValue(1) + "\")";
  std::string out;
  sqlw::SQLQuery q(db.db);
  q.SQLCompile(("select " + columns + " from " + table + " order by ID").c_str());
  while (q.SQLNext()) out += std::string(q.SQLValue(0)) + "\n";
  return out;
}

}  // namespace smdr_test
