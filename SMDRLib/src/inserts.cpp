// The calls3 and calls/incoming inserts of a rated call.
//
// A quoted column writes "null" as SQL null and any other text as a string literal;
// a bare column takes the field's text unchanged, so it must be a number or "null".
#include "rating_internal.h"
#include "row_internal.h"
#include "textnum.h"

namespace smdr {
namespace {

class ValueList {
public:
  explicit ValueList(const CallRow& row, std::string& sql) : row_(row), sql_(sql) {}

  void bare(int field) {
    const std::string& v = row_.get(field);
    // A word here would be a column name or SQL of the driver's making.
    if (!isBareValue(v)) ok_ = false;
    sep();
    sql_ += v;
  }
  void quoted(int field) {
    sep();
    if (row_.isNull(field)) {
      sql_ += " null ";
      return;
    }
    sql_ += ' ';
    appendQuoted(sql_, row_.c(field));
    sql_ += ' ';
  }
  void literal(const char* text) {
    sep();
    sql_ += text;
  }
  bool ok() const { return ok_; }

private:
  void sep() {
    if (!first_) sql_ += ", ";
    first_ = false;
  }
  const CallRow& row_;
  std::string& sql_;
  bool first_ = true;
  bool ok_ = true;
};

}  // namespace

bool keepsStatements(const CallRow& row) { return row.get(fld::PostMode)[0] == '0'; }

bool buildCalls3Insert(const CallRow& row, std::string& sql) {
  sql =
      "insert into calls3(ID, USER_EXT, OPER_ID, COUNT_ID, DAY, MONTH, YEAR, HOUR, MINUTE, NUMBER, GRAND, "
      "ACCODE, CO, SYS_DATETIME, PABX_DATETIME, DURATION_DATETIME, RING, SECOND, DRIVERNAME, COMMPORT, "
      "WDAY, PBX_TIME, ISHOLIDAY, CALL_TYPE, RAW_ID, REGION_ID, REGION_PATH, RING_DATETIME, OPER_TYPE, "
      "PARENT_CALLID, CALL_PATH, ROOT_CALLID, ROOT_CALLTYPE, PBX_DATE, PROP1, PROP2, PBXINDEX, PBXID, "
      "PROP6, COMMENTS, USER_NAME, USER_ACCCODE) values (";
  ValueList v(row, sql);
  v.bare(fld::ID);
  v.quoted(fld::Ext);
  v.bare(fld::OperID);
  v.bare(fld::CountID);
  for (int f : {fld::DDay, fld::DMonth, fld::DYear, fld::THour, fld::TMin}) v.bare(f);
  v.quoted(fld::Number);
  v.bare(fld::grand);
  v.quoted(fld::Code);
  v.quoted(fld::CO);
  for (int f : {fld::CreationTime, fld::PABXTime, fld::CallDur}) v.bare(f);
  v.quoted(fld::Ring);
  v.bare(fld::TSec);
  v.quoted(fld::DriverName);
  v.quoted(fld::CommPort);
  for (int f : {fld::WDAY, fld::PBX_TIME, fld::ISHOLIDAY}) v.bare(f);
  v.quoted(fld::CALL_TYPE);
  v.bare(fld::RAW_ID);
  v.bare(fld::REGION_ID);
  v.quoted(fld::REGION_PATH);
  for (int f : {fld::RING_DATETIME, fld::OperType, fld::PARENT_CALLID}) v.bare(f);
  v.quoted(fld::CALL_PATH);
  v.bare(fld::ROOT_CALLID);
  v.quoted(fld::ROOT_CALLTYPE);
  v.bare(fld::PBX_DATE);
  for (int f : {fld::PROP1, fld::PROP2, fld::PBXIndex, fld::PBXID}) v.quoted(f);
  v.bare(fld::PROP6);
  for (int f : {fld::COMMENTS, fld::UserName, fld::USER_ACCCODE}) v.quoted(f);
  sql += ")";
  return v.ok();
}

bool buildFlatInsert(const CallRow& row, const char* table, std::string& sql) {
  // incoming spells its columns in lower case; SQL names are case-blind, so one list serves.
  sql = std::string("insert into ") + table +
        "(ID, DDay, DMonth, DYear, THour, TMin, TPart, Ext, CO, DuHour, DuMin, DuSec, DuHS, Code, UserID, "
        "UserName, UserDeptID, UserDeptName, OperID, OperName, OperCode, OperType, OperTypeName, CountID, "
        "CountName, CountCode, CityID, CityName, CityCode, grand, CreationTime, RawData, PABXTime, CallDur, "
        "Comment, TSec, PBXID, PBXIndex, DriverName, CommPort, Number) values (";
  ValueList v(row, sql);
  v.bare(fld::ID);
  for (int f : {fld::DDay, fld::DMonth, fld::DYear, fld::THour, fld::TMin}) v.bare(f);
  v.quoted(fld::TPart);
  v.quoted(fld::Ext);
  v.quoted(fld::CO);
  for (int f : {fld::DuHour, fld::DuMin, fld::DuSec}) v.bare(f);
  v.literal("0");
  v.quoted(fld::Code);
  v.bare(fld::UserID);
  v.quoted(fld::UserName);
  v.bare(fld::UserDeptID);
  v.quoted(fld::UserDeptName);
  v.bare(fld::OperID);
  v.quoted(fld::OperName);
  v.quoted(fld::OperCode);
  v.bare(fld::OperType);
  v.quoted(fld::OperTypeName);
  v.bare(fld::CountID);
  v.quoted(fld::CountName);
  v.bare(fld::CountCode);
  v.bare(fld::CityID);
  v.quoted(fld::CityName);
  v.quoted(fld::CityCode);
  v.bare(fld::grand);
  v.bare(fld::CreationTime);
  v.literal("null");
  v.bare(fld::PABXTime);
  v.bare(fld::CallDur);
  if (row.get(fld::Ring).empty())
    v.literal("null");
  else
    v.quoted(fld::Ring);
  v.bare(fld::TSec);
  for (int f : {fld::PBXID, fld::PBXIndex, fld::DriverName, fld::CommPort, fld::Number}) v.quoted(f);
  sql += ")";
  return v.ok();
}

}  // namespace smdr
