// som/progid/sql_objs.cpp: the database and query objects over the SQLite layer.
#include "som/progid/sql_objs.h"

#include <algorithm>

void RaiseSQLError(const sqlw::CSQLError& error) {
  throw scr::CDispException(error.getDescription(), error.getCode());
}

const scr::DispatchMap& CSQLDBObj::ClassDispatchMap() {
  using D = CSQLDBObj;
  static const scr::DispatchMap map = scr::DispatchBuilder<D, scr::CDispObject>("CSQLDBObj")
                                          .Method("Open", &D::Open)
                                          .Method("Execute", &D::Execute)
                                          .Method("SyncTo", [](D&, const std::string&) {})
                                          .Method("Unsync", [](D&) {})
                                          .Method("Close", &D::Close);
  return map;
}

void CSQLDBObj::Open(const std::string& path) {
  std::string file = path;
  std::replace(file.begin(), file.end(), '\\', '/');
  // Opening over an open connection would lose its handle.
  db_.Close();
  try {
    db_.Open(file.c_str());
  } catch (const sqlw::CSQLError& e) {
    RaiseSQLError(e);
  }
}

void CSQLDBObj::Execute(const std::string& sql) {
  try {
    db_.ExecSQL(sql.c_str());
  } catch (const sqlw::CSQLError& e) {
    RaiseSQLError(e);
  }
}

void CSQLDBObj::Close() { db_.Close(); }

const scr::DispatchMap& CSQLQueryObj::ClassDispatchMap() {
  using Q = CSQLQueryObj;
  static const scr::DispatchMap map = scr::DispatchBuilder<Q, scr::CDispObject>("CSQLQueryObj")
                                          .Method("SetDatabase", &Q::SetDatabase)
                                          .Method("SQLCompile", &Q::SQLCompile)
                                          .Method("SQLNext", &Q::SQLNext)
                                          .Method("SQLValue", &Q::SQLValue)
                                          .Method("SQLDone", &Q::SQLDone);
  return map;
}

CSQLQueryObj::~CSQLQueryObj() {
  // The statement goes before the connection it was compiled on.
  query_.Close();
}

void CSQLQueryObj::SetDatabase(const scr::Variant& object) {
  auto* db = dynamic_cast<CSQLDBObj*>(object.GetObject());
  if (!db) return;
  query_.Close();
  database_ = scr::CRef<CSQLDBObj>(db);
  query_.setDB(&db->Database());
}

sqlw::SQLQuery& CSQLQueryObj::Query() {
  if (!database_) throw scr::CDispException(kMsgNoDatabase);
  return query_;
}

void CSQLQueryObj::SQLCompile(const std::string& sql) {
  sqlw::SQLQuery& q = Query();
  try {
    q.SQLCompile(sql.c_str());
  } catch (const sqlw::CSQLError& e) {
    RaiseSQLError(e);
  }
}

bool CSQLQueryObj::SQLNext() {
  sqlw::SQLQuery& q = Query();
  try {
    return q.SQLNext();
  } catch (const sqlw::CSQLError& e) {
    RaiseSQLError(e);
  }
}

std::string CSQLQueryObj::SQLValue(const scr::Variant& column) {
  sqlw::SQLQuery& q = Query();
  const char* value;
  if (column.Type() == scr::VarType::Int)
    value = q.SQLValue(column.ToInt32());
  else if (column.Type() == scr::VarType::String)
    value = q.SQLValue(column.GetString().c_str());
  else
    throw scr::CDispException(kMsgBadColumn);
  return value ? value : "";
}

void CSQLQueryObj::SQLDone() { Query().Close(); }
