// som/progid/sql_objs.h: the database objects scripts create by ProgID.
//   "DVN.SQLDBO"  CSQLDBObj:    Open(path), Execute(sql), SyncTo(text), Unsync(),
//                               Close(); SyncTo and Unsync do nothing.
//   "DVN.SQLQO"   CSQLQueryObj: SetDatabase(dbObject), SQLCompile(sql), SQLNext()
//                               -> row fetched, SQLValue(column number from 0, or
//                               name) -> text ("" for NULL), SQLDone().
// A query holds the database object it is bound to, so the connection lives as long
// as a statement on it. Database errors are automation exceptions with the error's
// code and text.
#pragma once

#include <basekit/sqlw.h>

#include <string>

#include "script/dispatch.h"

class CSQLDBObj : public scr::CDispObject {
  SCR_DECLARE_DISPATCH()
public:
  void Open(const std::string& path);
  void Execute(const std::string& sql);
  void Close();
  sqlw::SQLDB& Database() { return db_; }

private:
  sqlw::SQLDB db_;
};

class CSQLQueryObj : public scr::CDispObject {
  SCR_DECLARE_DISPATCH()
public:
  static constexpr char kMsgNoDatabase[] = "Database is not assigned";
  static constexpr char kMsgBadColumn[] = "Unsupported data type";

  /// Binds to a CSQLDBObj; any other value is ignored.
  void SetDatabase(const scr::Variant& object);
  void SQLCompile(const std::string& sql);
  bool SQLNext();
  std::string SQLValue(const scr::Variant& column);
  void SQLDone();

protected:
  ~CSQLQueryObj() override;

private:
  sqlw::SQLQuery& Query();

  sqlw::SQLQuery query_;
  scr::CRef<CSQLDBObj> database_;
};

/// Raises a database error as an automation exception with its code and text.
[[noreturn]] void RaiseSQLError(const sqlw::CSQLError& error);
