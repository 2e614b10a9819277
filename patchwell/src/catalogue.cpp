// The step catalogue: what each patch step does, in the order the steps are applied.
// Steps whose work is a numbered script run the embedded resource of that number; the
// others keep their SQL here.
#include <patchwell/schema.h>

#include "installed_tables.h"
#include "step_context.h"

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace patchwell {
namespace {

// ------------------------------------------------------------ preparation

void InstalledWork(StepContext& c) { InstalledTables::Embedded().CreateMissing(c); }

// The identity's root login becomes the one administrator. It keeps the id of the
// administrator there is: acl rows and templates point at it, and deleting it would fire
// TR_LOGIN_DELETE on its rights.
void RootLoginWork(StepContext& c) {
  const SchemaOptions& o = c.options();
  if (!o.rootName || !o.rootPassword || !*o.rootName || !*o.rootPassword) return;
  sqlw::SQLDB& db = c.db();
  std::string keep;
  {
    sqlw::SQLQuery q(db);
    q.SQLCompileF(
        "select ID from logins where acc_code in (255, 64) order by name = '%q' desc, acc_code = 255 desc, ID "
        "limit 1",
        o.rootName);
    if (q.SQLNext() && q.SQLValue(0)) keep = q.SQLValue(0);
  }
  // Quoted: the identity's name and password are data, never SQL.
  if (keep.empty()) {
    db.ExecSQLF("insert into logins(name, passw, acc_code) values('%q', '%q', 255)", o.rootName, o.rootPassword);
    return;
  }
  db.ExecSQLF("update logins set name = '%q', passw = '%q', acc_code = 255 where ID = %s", o.rootName, o.rootPassword,
              keep.c_str());
  db.ExecSQLF("delete from logins where acc_code in (255, 64) and ID <> %s", keep.c_str());
}

void Ver3Work(StepContext& c) {
  if (!c.TableExists("ver3")) c.Exec("create table ver3(tag);create unique index UQ_VER3_TAG on ver3(tag);");
}

const char* const kInsertRateCount =
    "create trigger INSERT_RATE_COUNT before insert on rates for each row "
    "  when (select Type from operators where ID = new.OpID) in (2, 5) "
    "   and exists (select 1 from rates where OpID = new.OpID and CoID <> new.CoID) "
    "begin "
    "  select raise(rollback, 'STD operator can contain only single country'); "
    "end;";

// The earlier generation kept its one PBX connection in the profile; it becomes row "Main"
// of pabx. Only into an empty table, and only when the profile names a port: a row without
// one would be refused at every start ("Invalid Port"), and a table with rows has its
// connections already.
void MainConnectionWork(StepContext& c) {
  const SchemaProfile& profile = c.options().profile;
  if (!profile || c.QueryValue("select count(*) from pabx", "0") != "0") return;
  const std::string port = profile("Comm", "Port", "");
  if (port.empty()) return;
  c.db().ExecSQLF(
      "insert into pabx(PBXID, PBXName, PBXDesc, DriverName, DriverRootPath, DriverIDDThreshold, DriverDurCor,"
      " CommPort, CommBaud, CommDataBits, CommParity, CommStopBits, CommDTRDSR, CommRTSCTS, CommXONXOFF, ExProps,"
      " IsDeleted, CommRowLimit)"
      " values('Main', 'Main', 'Main', '%q', '%q', '%q', '%q', '%q', '%q', '%q', '%q', '%q', '%q', '%q', '%q', '',"
      " 0, '13,10')",
      profile("Parser", "Script", "").c_str(), profile("Parser", "Root", "SMDR").c_str(),
      profile("Parser", "IDDThreshold", "0").c_str(), profile("Parser", "DurationCorrection", "0").c_str(),
      port.c_str(), profile("Comm", "Baud", "9600").c_str(), profile("Comm", "ByteSize", "8").c_str(),
      profile("Comm", "Parity", "0").c_str(), profile("Comm", "StopBits", "10").c_str(),
      profile("Comm", "DTRDSR", "0").c_str(), profile("Comm", "RTSCTS", "0").c_str(),
      profile("Comm", "XONXOFF", "0").c_str());
}

// The earlier generation's upgrade: its tables get their newest columns, and the version
// becomes 2.4. Tables it lacks altogether were made by the installed-tables step.
void Ver2Work(StepContext& c) {
  int major = 0, minor = 0;
  if (c.TableExists("sysVer")) {
    std::string v = c.QueryValue("select val from sysVer where ID=0", "0.0");
    if (std::sscanf(v.c_str(), "%d.%d", &major, &minor) != 2) major = minor = 0;
  } else {
    c.Exec("create table sysVer(ID INTEGER PRIMARY KEY, val TEXT)");
  }
  if (sqlw::DDLQuery(c.db()).recordExists("select val from sysVer where ID=0"))
    c.db().ExecSQLF("update sysVer set val='%d.%d' where ID=0", 2, 4);
  else
    c.db().ExecSQLF("insert into sysVer(ID, val) values(0, '%d.%d')", 2, 4);
  if ((major < 2 || (major == 2 && minor < 4)) && c.TableExists("rates")) {
    c.Exec("drop trigger if exists INSERT_RATE_COUNT");
    c.Exec(kInsertRateCount);
  }

  const InstalledTables& installed = InstalledTables::Embedded();
  if (c.TableExists("raw_calls") && !c.HasColumn("raw_calls", "IsIncoming")) {
    installed.Rebuild(c, "raw_calls", {{"IsIncoming", "case when Data like '%<INCOMING>%' then 1 else 0 end"}});
    // Incoming lines were parsed as outgoing calls: those calls go, to be parsed again.
    c.Exec("delete from calls where ID in (select CallID from raw_calls where IsIncoming = 1)");
    c.Exec("update raw_calls set CallID = null where IsIncoming = 1");
  }
  if (c.TableExists("Lines") && (!c.HasColumn("Lines", "OperList") || !c.HasColumn("Lines", "DeptID")))
    installed.Rebuild(c, "Lines");
  if (c.TableExists("operators") && !c.HasColumn("operators", "IsDefault")) {
    installed.Rebuild(c, "operators");
    c.Exec("update operators set IsDefault = 1 where ID in (select min(ID) from operators group by Code)");
  }
  if (c.TableExists("users") && !c.HasColumn("users", "AltExt")) installed.Rebuild(c, "users", {{"AltExt", "Ext"}});
  if (c.TableExists("countries") && c.TableExists("Cities")) installed.CreateIfMissing(c, "TR_COUNTRIES_DELETE");
  // The flat call tables get the columns that say which connection a call came from.
  for (const char* table : {"calls", "incoming"})
    if (c.TableExists(table) && !c.HasColumn(table, "CommPort")) installed.Rebuild(c, table);
  MainConnectionWork(c);
}

// ------------------------------------------------------------ regions

const char* const kRegionTables =
    "create table regionType3(ID INTEGER, Name TEXT);"
    "create unique index UQ_REGIONTYPE3_ID on regionType3(ID);"
    "insert into regionType3(ID, Name) values(1, 'Settlement');"
    "insert into regionType3(ID, Name) values(2, 'Mobile');"
    // A tree: a country has ParentID -1, CountID its own id, Path "-1" and Level 0; below it
    // Path is the parent's Path, a comma and the parent's id, FullCode the parent's FullCode
    // followed by the own TelCode, DispPath the names from the top joined by "~".
    "create table regions3(ID INTEGER, Name TEXT, TelCode TEXT, Type INTEGER, ParentID INTEGER, CountID INTEGER,"
    "  Path TEXT, FullCode TEXT, FullCodeLen INTEGER, Level INTEGER, DispPath TEXT);";

// The ids `depth` levels below the updated record (depth 0: the record itself).
std::string IdsBelow(const char* table, int depth) {
  std::string ids = "new.ID";
  for (int d = 1; d <= depth; ++d) ids = std::string("select ID from ") + table + " where ParentID in (" + ids + ")";
  return ids;
}

// The children of an updated region take its codes. Deeper regions follow from their
// parents, one level per statement, since a trigger does not fire itself: a changed country
// code then reaches every area below it.
std::string RegionCodesTrigger() {
  std::string sql =
      "create trigger TR_UPDATE_REGIONCODES after update on regions3 for each row when new.ID = old.ID "
      "begin "
      "  update regions3 set FullCode = ifnull(new.FullCode, '') || ifnull(TelCode, ''),"
      "    FullCodeLen = length(ifnull(new.FullCode, '') || ifnull(TelCode, '')),"
      "    DispPath = (case when ifnull(new.DispPath, '') = '' then '' else new.DispPath || '~' end)"
      "      || ifnull(new.Name, '')"
      "  where ParentID = new.ID;";
  for (int depth = 1; depth < 5; ++depth)
    sql +=
        "  update regions3 set"
        "    FullCode = (select ifnull(p.FullCode, '') from regions3 p where p.ID = regions3.ParentID)"
        "      || ifnull(TelCode, ''),"
        "    FullCodeLen = length((select ifnull(p.FullCode, '') from regions3 p where p.ID = regions3.ParentID)"
        "      || ifnull(TelCode, '')),"
        "    DispPath = (select (case when ifnull(p.DispPath, '') = '' then '' else p.DispPath || '~' end)"
        "      || ifnull(p.Name, '') from regions3 p where p.ID = regions3.ParentID)"
        "  where ParentID in (" + IdsBelow("regions3", depth) + ");";
  return sql + " end;";
}

void Reg3Work(StepContext& c) {
  c.Exec(kRegionTables);
  c.Script(136);
  c.Exec(
      "create unique index UQ_REGIONS3_ID on regions3(ID);"
      "create index IX_REGIONS3_NAME on regions3(Name);"
      "create index IX_REGIONS3_FULLCODE on regions3(FullCode);"
      // The code trigger finds children by their parent.
      "create index IX_REGIONS3_PARENTID on regions3(ParentID);");
  c.Exec(RegionCodesTrigger().c_str());
  c.Exec(
      "create trigger TR_DELETE_REGION_CASCADE after delete on regions3 for each row "
      "begin "
      "  delete from regions3 where Path || ',' like '%,' || old.ID || ',%'; "
      "end;");
}

// ------------------------------------------------------------ tariff tree

// As for regions: children from the record, deeper records from their parents.
std::string Prop3CodesTrigger() {
  std::string sql =
      "create trigger TR_UPDATE_PROP3CODES after update on oper3_props for each row when new.ID = old.ID "
      "begin "
      "  update oper3_props set FullCode = ifnull(new.FullCode, '') || ifnull(TelCode, ''),"
      "    FullCodeLen = length(ifnull(new.FullCode, '') || ifnull(TelCode, '')),"
      "    path = new.path || ',' || new.ID, Level = new.Level + 1"
      "  where ParentID = new.ID;";
  for (int depth = 1; depth < 8; ++depth)
    sql +=
        "  update oper3_props set"
        "    FullCode = (select ifnull(p.FullCode, '') from oper3_props p where p.ID = oper3_props.ParentID)"
        "      || ifnull(TelCode, ''),"
        "    FullCodeLen = length((select ifnull(p.FullCode, '') from oper3_props p"
        "      where p.ID = oper3_props.ParentID) || ifnull(TelCode, '')),"
        "    path = (select p.path || ',' || p.ID from oper3_props p where p.ID = oper3_props.ParentID),"
        "    Level = (select p.Level + 1 from oper3_props p where p.ID = oper3_props.ParentID)"
        "  where ParentID in (" + IdsBelow("oper3_props", depth) + ");";
  return sql + " end;";
}

void Prop3Work(StepContext& c) {
  c.ScriptIfMissing("oper3", 128);
  c.ScriptIfMissing("oper3PropsLookup", 138);
  c.ScriptIfMissing("oper3_props", 139);
  c.ScriptIfMissing("calls3", 140);
}

void RawCallsWork(StepContext& c) {
  RebuildTable(c, "raw_calls",
               "create table raw_calls(ID INTEGER, Data TEXT, CallID INTEGER, CreationDate NUMERIC, "
               "IsIncoming INTEGER, PBXID TEXT, PBXIndex INTEGER, DriverName TEXT, CommPort TEXT)");
  c.Exec(
      "create unique index UQ_RAW_CALLS_ID on raw_calls(ID);"
      "create index IX_RAW_CALLS_CREATIONDATE on raw_calls(CreationDate);");
}

void OpTypesWork(StepContext& c) { c.Exec("delete from optypes where id not in (0,1,5)"); }

void Oper3TriggersWork(StepContext& c) {
  c.Exec("drop trigger if exists TR_UPDATE_PROP3CODES");
  c.Exec(Prop3CodesTrigger().c_str());
  c.Exec(
      "drop trigger if exists TR_DELETE_PROP3_CASCADE;"
      "create trigger TR_DELETE_PROP3_CASCADE after delete on oper3_props for each row "
      "begin "
      "  delete from oper3_props where path || ',' like '%,' || old.ID || ',%'; "
      "end;");
}

void Oper3LookupWork(StepContext& c) {
  c.Exec(
      "drop trigger if exists TR_OPER3_DELETE_CASCADE;"
      "create trigger TR_OPER3_DELETE_CASCADE after delete on oper3 for each row "
      "begin "
      "  delete from oper3_props where OperID = old.ID; "
      "end;");
}

void Oper3Triggers2Work(StepContext& c) {
  c.Exec("drop trigger if exists TR_UPDATE_PROP3CODES");
  c.Exec(Prop3CodesTrigger().c_str());
}

// ------------------------------------------------------------ templates and the rest

void RTemplWork(StepContext& c) {
  c.ScriptIfMissing("rtemp3", 141);
  c.ScriptIfMissing("rtemp3PropsLookup", 142);
  c.ScriptIfMissing("rtemp3_props", 143);
}

void RTempIndexesWork(StepContext& c) {
  c.Exec(
      "create index IX_CALLS3_PBX_TIME on calls3(PBX_TIME);"
      "create index IX_CALLS3_PBX_DATE on calls3(PBX_DATE);");
}

void RTempFillWork(StepContext& c) { c.Script(144); }

void RegCodesWork(StepContext& c) {
  if (c.TableExists("regions3_codes")) return;
  c.Script(145);
  c.Script(146);
  c.Script(147);
}

void NothingWork(StepContext&) {}

// The call list pages newest first by (PABX_DATETIME, ID) and filters on PABX_DATETIME:
// one index serves order, filter and offset without sorting the table.
void Calls3DateTimeIdWork(StepContext& c) {
  if (!c.ObjectExists("index", "IX_CALLS3_PABX_DATETIME_ID"))
    c.Exec("create index IX_CALLS3_PABX_DATETIME_ID on calls3(PABX_DATETIME, ID)");
}

// A restricted login's call list tests the extension of every call it walks in that
// order: with the extension in the index the walk and the count read no call row.
void Calls3DateTimeIdExtWork(StepContext& c) {
  if (!c.ObjectExists("index", "IX_CALLS3_PABX_DATETIME_ID_EXT"))
    c.Exec("create index IX_CALLS3_PABX_DATETIME_ID_EXT on calls3(PABX_DATETIME, ID, USER_EXT)");
  c.Exec("drop index if exists IX_CALLS3_PABX_DATETIME_ID");
}

// calls3 once took the call type as the driver left it, before rating decided it: a
// stored call takes the type of its calls or incoming record.
void Calls3OperTypeWork(StepContext& c) {
  for (const char* table : {"calls", "incoming"})
    c.Exec((std::string("update calls3 set OPER_TYPE = (select OperType from ") + table +
            " f where f.ID = calls3.ID) where ID in (select ID from " + table + ")")
               .c_str());
}

void OperLookupExRegWork(StepContext& c) {
  c.Exec(
      "insert into oper3PropsLookup values(11, 'Expand region', 0, '', 'expand.gif', 'prop_prefix.html', 0, 0,"
      "  'text', ',-1,2,3,5,6,7,9,32,64,', ',2,3,5,6,7,9,10,64,128,256,', 'Expand Region', 'propExpand', '')");
}

void Call3AccodeWork(StepContext& c) {
  c.Exec(
      "create index IX_CALLS3_ACCODE on calls3(ACCODE);"
      "insert into rtemp3PropsLookup(ID, Name, Icon, PropPage, EditOptions, DefVal, DispClass, DefInnerVal, IsMulti)"
      "  values(11, 'User Access Code', 'user.gif', 'flt_text.html', 'text', 'All Codes', 'fltAccCode', '', 1);"
      "insert into rtemp3PropsLookup(ID, Name, Icon, PropPage, EditOptions, DefVal, DispClass, DefInnerVal, IsMulti)"
      "  values(1032, 'User Access Code', 'order.gif', 'ord_column.html', 'order', 'asc', 'ordColumn', 'asc', 0);");
}

void RegionsRepWork(StepContext& c) {
  c.Exec(
      "update rtemp3PropsLookup set Name = 'Time Range' where Name = 'Time Rage';"
      "update rtemp3_props set Name = 'Time Range' where Name = 'Time Rage';");
  c.Script(148);
}

void DurationWork(StepContext& c) {
  c.Exec(
      "create index IX_CALLS3_DURATIONDATETIME on calls3(DURATION_DATETIME);"
      "insert into rtemp3PropsLookup(ID, Name, Icon, PropPage, EditOptions, DefVal, DispClass, DefInnerVal, IsMulti)"
      "  values(66, 'Duration Limits', 'duration.gif', 'flt_range.html', 'range', 'Any Duration', 'fltDuration',"
      "  '', 0);");
  c.Script(149);
}

void SchedulerWork(StepContext& c) { c.Script(150); }

void TasksPropsWork(StepContext& c) {
  c.Exec(
      "create table tasks_props(ID INTEGER, TaskID INTEGER, PropID INTEGER, Name TEXT, Desc TEXT, Value TEXT);"
      "create unique index UQ_TASKS_PROPS_ID on tasks_props(ID);"
      "create index IX_TASKS_PROPS_TASKID on tasks_props(TaskID);");
}

void CustomColsWork(StepContext& c) {
  c.Script(151);
  if (!c.ObjectExists("index", "IX_LINES_TELNO")) c.Exec("create index IX_LINES_TELNO on Lines(TelNo)");
}

// Raw lines and calls share one id sequence from here on: the raw lines move above every
// id in use.
void IDsWork(StepContext& c) {
  std::string top = c.QueryValue(
      "select ifnull(max(ID), 0) from (select max(ID) as ID from calls3 union select max(ID) from calls "
      "union select max(id) from incoming union select max(ID) from raw_calls)",
      "0");
  const long long shift = std::stoll(top) + 1;
  // What points at a raw line moves with it; the raw lines move last, so that the test
  // against their old ids still holds.
  c.db().ExecSQLF("update calls set RawID=RawID+%lld where RawID in (select ID from raw_calls)", shift);
  c.db().ExecSQLF("update incoming set rawid=rawid+%lld where rawid in (select ID from raw_calls)", shift);
  c.db().ExecSQLF("update calls3 set RAW_ID=RAW_ID+%lld where RAW_ID in (select ID from raw_calls)", shift);
  c.db().ExecSQLF("update raw_calls set ID=ID+%lld", shift);
}

void Script152(StepContext& c) { c.Script(152); }
void Script153(StepContext& c) { c.Script(153); }
void Script154(StepContext& c) { c.Script(154); }
void Script156(StepContext& c) { c.Script(156); }
void Script157(StepContext& c) { c.Script(157); }
void Script158(StepContext& c) { c.Script(158); }
void Script159(StepContext& c) { c.Script(159); }
void Script130(StepContext& c) { c.Script(130); }
void Script5008(StepContext& c) { c.Script(5008); }
void Script5009(StepContext& c) { c.Script(5009); }
void Script5010(StepContext& c) { c.Script(5010); }
void Script5011(StepContext& c) { c.Script(5011); }
void Script5012(StepContext& c) { c.Script(5012); }
void Script5013(StepContext& c) { c.Script(5013); }
void Script5014(StepContext& c) { c.Script(5014); }
void Script5015(StepContext& c) { c.Script(5015); }

// A quoted SQL literal with its apostrophes doubled.
std::string Literal(const std::string& text) {
  std::string out = "'";
  for (char ch : text) out += ch == '\'' ? std::string("''") : std::string(1, ch);
  return out + "'";
}

// A name as the user columns take it: a literal, or null for an empty one.
std::string NameLiteral(const std::string& name) { return name.empty() ? "null" : Literal(name); }

// The user columns of calls3 from the flat tables and the users.
void ConsistentAccWork(StepContext& c) {
  c.Report(131, 4);
  sqlw::SQLDB& db = c.db();
  struct Range {
    std::string ext, name;
    long long low, high;
  };
  std::vector<Range> ranges;
  for (const char* sql :
       {"select Ext, UserName, min(ID), max(ID) from calls where UserName is not null and UserName <> '' "
        "and Ext is not null group by Ext, UserName",
        "select ext, username, min(id), max(id) from incoming where username is not null and username <> '' "
        "and ext is not null group by ext, username"}) {
    sqlw::SQLQuery q(db);
    q.SQLCompile(sql);
    while (q.SQLNext()) ranges.push_back({q.SQLValue(0), q.SQLValue(1), std::stoll(q.SQLValue(2)), std::stoll(q.SQLValue(3))});
  }
  for (const Range& r : ranges)
    db.ExecSQLF("update calls3 set USER_NAME=%s where id>=%lld and id<=%lld and USER_EXT='%q'",
                NameLiteral(r.name).c_str(), r.low, r.high, r.ext.c_str());

  // An account code names one user: of several, the one with the lowest id keeps it.
  std::string codes, shown, keep;
  {
    sqlw::SQLQuery q(db);
    q.SQLCompile(
        "select AccCode, min(ID) from users where AccCode is not null and AccCode <> '' "
        "group by AccCode having count(*) > 1");
    while (q.SQLNext()) {
      if (!codes.empty()) {
        codes += ",";
        shown += ",";
        keep += ",";
      }
      codes += Literal(q.SQLValue(0));
      shown += q.SQLValue(0);
      keep += q.SQLValue(1);
    }
  }
  if (!codes.empty()) {
    c.Log(
        "WARNING! Multiple users for account code %s found. All of the codes except the very first will be set to "
        "null.",
        shown.c_str());
    db.ExecSQLF("update users set AccCode = '' where AccCode in (%s) and ID not in (%s)", codes.c_str(), keep.c_str());
  }

  std::vector<std::pair<std::string, std::string>> owners;
  {
    sqlw::SQLQuery q(db);
    q.SQLCompile("select Name, AccCode from users where AccCode is not null and AccCode <> ''");
    while (q.SQLNext()) owners.emplace_back(q.SQLValue(0) ? q.SQLValue(0) : "", q.SQLValue(1));
  }
  for (const auto& [name, code] : owners)
    db.ExecSQLF("update calls3 set USER_ACCCODE=%s where ACCODE='%q'", NameLiteral(name).c_str(), code.c_str());
}

}  // namespace

const std::vector<SchemaStep>& SchemaSteps() {
  static const std::vector<SchemaStep> steps = {
      // Every pass: the tables of the installed database, the identity's root login.
      {nullptr, "patchInstalled", 0, InstalledWork},
      {nullptr, "patchRootLogin", 0, RootLoginWork},
      {"ver3-2004-08-24-0", "patchVer3", 0, Ver3Work},
      {"ver2patch-2004-09-24-0", "patchVer2", 0, Ver2Work},
      {"reg3-2004-09-15-0", "patchReg3", 136, Reg3Work},
      {"prop3-2004-09-30-0", "patchProp3", 128, Prop3Work},
      {"ver3-2004-09-15-0", "patchRawCalls3", 0, RawCallsWork},
      {"opt3-2004-09-15-0", "patchOpTypes3", 0, OpTypesWork},
      {"oper3-2004-09-17-0", "patchOper3", 0, Oper3TriggersWork},
      {"op3look-2004-09-19-0", "patchOper3Lookup", 0, Oper3LookupWork},
      {"oper3-2004-09-20-0", "patchOper3Codes", 0, Oper3Triggers2Work},
      {"rtempl3-2004-10-01-0", "patchRTempl3", 141, RTemplWork},
      {"rtemp3-2004-10-04-0", "patchRTemp3", 0, RTempIndexesWork},
      {"rtempFill32-2004-10-05-0", "patchRTempFill3", 144, RTempFillWork},
      {"RegCodesFill32-2004-10-13-0", "patchRegCodes", 145, RegCodesWork},
      {"ver33patch-2004-10-18-0", "patchVer33", 0, NothingWork},
      {"OperLookupExReg-2004-10-17-0", "patchOperLookupExReg", 0, OperLookupExRegWork},
      {"Call3Accode-2004-10-18-0", "patchCall3Accode", 0, Call3AccodeWork},
      {"RTempRegionsRep-2004-10-26-0", "patchRTempRegionsRep", 148, RegionsRepWork},
      {"patchDuration-2004-10-28-0", "patchDuration", 149, DurationWork},
      {"patchForScheduler-2004-10-29-0", "patchForScheduler", 150, SchedulerWork},
      {"patchForTasksProps-2004-11-01-0", "patchForTasksProps", 0, TasksPropsWork},
      {"patchForCustomCols-2004-11-30-0", "patchForCustomCols", 151, CustomColsWork},
      {"patchIDs-2004-12-07-0", "patchIDs", 0, IDsWork},
      {"patchFilter200501050", "patchFilter", 152, Script152},
      {"patchRTemp3Props200501250", "patchRTemp3Props", 153, Script153},
      {"patchRTemp3Order200503090", "patchRTemp3Order", 154, Script154},
      {"patchPABXIX200505030", "patchPABXIX", 156, Script156},
      {"patchTasksPeriod200505100", "patchTasksPeriod", 157, Script157},
      {"patchScheduler200506220", "patchScheduler", 158, Script158},
      {"patchRTempLookup200507020", "patchRTempLookup", 159, Script159},
      {"patchPBXID200507040", "patchPBXID", 130, Script130},
      {"callcats", "patchCallCats", 5008, Script5008},
      {"callcats050723", "patchCallCatsTemplate", 5009, Script5009},
      {"patchConsistentAcc2", "patchConsistentAcc", 131, ConsistentAccWork},
      {"accpatch0508090", "patchAccCode", 5010, Script5010},
      {"secpatch0508190", "patchSecurity", 5011, Script5011},
      {"userspatch0508220", "patchUsers", 5012, Script5012},
      {"ratingpatch0508230", "patchRating", 5013, Script5013},
      {"repsys0509060", "patchRepSys", 5014, Script5014},
      {"repsys0510200", "patchRepSys2", 5015, Script5015},
      {"calls3datetimeid", "patchCalls3DateTimeId", 0, Calls3DateTimeIdWork},
      {"calls3datetimeidext", "patchCalls3DateTimeIdExt", 0, Calls3DateTimeIdExtWork},
      {"calls3opertype", "patchCalls3OperType", 0, Calls3OperTypeWork},
  };
  return steps;
}

const char* OperationTitle(int operation) {
  static const std::pair<int, const char*> titles[] = {
      {128, "operators table"},
      {129, "Checking database integrity..."},
      {130, "filtering by PBX/Source"},
      {131, "account code related columns"},
      {136, "regions table"},
      {138, "operators lookup table"},
      {139, "operators properties table"},
      {140, "parsed calls table"},
      {141, "report templates table"},
      {142, "report templates lookup table"},
      {143, "report templates propertes table"},
      {144, "report templates data"},
      {145, "regions data"},
      {146, "extended regions data set"},
      {147, "regions prefixes data"},
      {148, "extended report properties data"},
      {149, "longest call upgrade"},
      {150, "scheduler upgrade"},
      {151, "customizable columns"},
      {152, "custom filtering upgrade"},
      {153, "template properties upgrade"},
      {154, "custom ordering upgrade"},
      {156, "multiple PBX support"},
      {157, "date placeholders"},
      {158, "scheduler upgrade #2"},
      {159, "template lookup upgrade"},
      {161, "Checking data integrity..."},
      {5008, "call categories"},
      {5009, "call categories template"},
      {5010, "account code related fields"},
      {5011, "security system"},
      {5012, "user lookup table"},
      {5013, "tariff plan elements lookup"},
      {5014, "summary reports default templates"},
      {5015, "summary reports default templates #2"},
  };
  for (const auto& [number, title] : titles)
    if (number == operation) return title;
  return nullptr;
}

}  // namespace patchwell
