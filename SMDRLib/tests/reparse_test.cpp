// Re-parsing of stored raw calls through a callback that stands in for the driver
// script: it parses "number;seconds;extension;direction" and posts in mode "0".
#include <smdr/rating.h>
#include <smdr/reparse.h>

#include "call_helpers.h"
#include "main_db.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace smdr_test;
namespace f = smdr::fld;

// At 60 seconds a unit, 95 seconds begin two units. The call costs 4 at the fixture's first price
// of 2 and 2 once a test lowers the price to 1.0, so the cost alone tells an old call from a
// re-parsed one.
const char* const kLondon = "00442071234567;95;201;O";

void fillFromData(CallRow* row, const std::string& data) {
  std::vector<std::string> parts;
  std::stringstream in(data);
  for (std::string part; std::getline(in, part, ';');) parts.push_back(part);
  // A line with fewer than four parts is filled up with empty ones, which keeps the indexing below
  // in range.
  parts.resize(4);
  // Hours and minutes are zero, so the seconds part alone is the whole duration. The date and time
  // are fixed, which keeps the results independent of the clock.
  const std::map<int, std::string> fields = {
      {f::Number, parts[0]}, {f::DuHour, "0"}, {f::DuMin, "0"}, {f::DuSec, parts[1]}, {f::Ext, parts[2]},
      {f::DDay, "4"},        {f::DMonth, "3"}, {f::DYear, "24"}, {f::THour, "10"},      {f::TMin, "0"},
  };
  for (const auto& [index, text] : fields) SetField(row, index, text.c_str());
  // Only "I" is acted on; with any other direction the field stays as it was, and rating takes the
  // call as outgoing.
  if (parts[3] == "I") SetField(row, f::IsIncoming, "TRUE");
}

// What the stand-in script does with a raw line, by raw id; "ok" when not listed.
struct Script {
  MainDB* db = nullptr;
  // The words parseCall knows are fail, empty, int, nopost, badflat and alter; any other word acts
  // as "ok". An entry in fields takes the place of the plain post, so "nopost" has no effect on
  // such a line.
  std::map<std::string, std::string> behaviour;
  // Differs from the "OldDrv" of addRaw, so the driver stored with a raw line shows whether that
  // line was replaced.
  std::string driver = "NewDrv";
  std::string created;  // the creation time of the new calls, when set
  std::vector<int> percents;
  std::vector<std::string> ports;
  // By raw id: a field set before posting, and what the script does with the kept
  // inserts afterwards.
  struct Field {
    int index;
    std::string value;
    // Unread leaves the row's own SQL texts unfetched, Read fetches them, and Typed also puts an
    // edited calls3 text in their place.
    enum { Unread, Read, Typed } kept;
  };
  std::map<std::string, Field> fields;
  std::vector<std::string> kept;  // calls3 and flat texts as stored
};


// Called once for each selected raw line. It fills the row, posts it and reports through result;
// the return value is 0 even when the script is meant to fail, so a failure shows only in result
// or in what was posted.
int32_t parseCall(SmdrVariant* args, int32_t argCount, SmdrVariant* result, int32_t percent, ReparseContext* context,
                  const char* commPort) {
  auto* script = static_cast<Script*>(context->application);
  script->percents.push_back(percent);
  script->ports.push_back(commPort);
  EXPECT_EQ(argCount, 1);
  EXPECT_EQ(args[0].vt, SMDR_VT_ROW);
  EXPECT_EQ(result->vt, SMDR_VT_EMPTY);
  CallRow* row = args[0].row;
  // Both lookups by raw id come before a listed field is set, because that field may be RAW_ID
  // itself and the entry would then be sought under the wrong id.
  auto it = script->behaviour.find(GetField(row, f::RAW_ID));
  const std::string how = it == script->behaviour.end() ? "ok" : it->second;
  fillFromData(row, GetField(row, f::RawData));
  SetField(row, f::DriverName, script->driver.c_str());
  if (!script->created.empty()) SetField(row, f::CreationTime, script->created.c_str());
  const auto set = script->fields.find(GetField(row, f::RAW_ID));
  if (set != script->fields.end()) {
    const Script::Field& field = set->second;
    SetField(row, field.index, field.value.c_str());
    // Unread: the texts come from a twin posted alike, leaving the row's own unread.
    Row twin = copyOf(row);
    // Reading a text from the row would turn an Unread case into a Read one. The twin is copied
    // after the field is set and before either is posted, so its texts match those of the row.
    CallRow* textOf = field.kept == Script::Field::Unread ? twin.get() : row;
    PostRow(&script->db->db, twin.get());
    PostRow(&script->db->db, row);
    // The added SQL comment changes the text but not what it stores, so the insert is no longer in
    // the library's own wording while the expected record stays the same.
    if (field.kept == Script::Field::Typed)
      SetField(row, f::Calls3SQL, (std::string(GetField(row, f::Calls3SQL)) + " -- as typed").c_str());
    script->kept.push_back(GetField(textOf, f::Calls3SQL));
    script->kept.push_back(GetField(textOf, f::CallsSQL));
  } else if (how != "nopost") {
    PostRow(&script->db->db, row);
  }
  // Done after posting, so the calls3 insert is still good and only the flat one fails. The line
  // must then leave neither record.
  if (how == "badflat") SetField(row, f::CallsSQL, "insert into nowhere values(1)");
  if (how == "alter") script->db->exec("alter table calls3 add column EXTRA");
  // Success is a boolean of -1. A boolean 0, the integer 1 and a result left empty each count as
  // failure, as AFailedLineKeepsItsOldCall checks.
  if (how == "fail") {
    result->vt = SMDR_VT_BOOL;
    result->boolVal = 0;
  } else if (how == "int") {
    result->vt = SMDR_VT_I4;
    result->lVal = 1;
  } else if (how != "empty") {
    result->vt = SMDR_VT_BOOL;
    result->boolVal = -1;
  }
  return 0;
}

class ReparseTest : public ::testing::Test {
protected:
  // The folder is a parameter so that a derived fixture can run the same setup under an awkward
  // path.
  explicit ReparseTest(const std::string& folder = "smdr") : db(folder) {}

  void SetUp() override {
    useProfile(db.dir, "");
    db.addRegion(10, "UNITED KINGDOM", "44", -1);
    db.addRegion(11, "London", "20", 10);
    tariff("2");
    script.db = &db;
    // The context holds plain pointers to members of this fixture, which outlive each reparse call
    // made from a test.
    context.application = &script;
    context.mainDBPath = &db.path;
  }

  // Replaces the whole tariff with one tier that runs all day, every day. The cache must be reset
  // at the end, or calls would still be priced from the old tree. Calls already stored keep their
  // cost until they are re-parsed.
  void tariff(const std::string& price) {
    db.clearProps();
    db.addProp({100, 1, 32, -1, "00", "", "", "", "", ""});
    db.addProp({110, 1, 2, 100, "44", "10", "10", "-1", "", "UNITED KINGDOM"});
    db.addProp({111, 1, 128, 110, "", "", "0", "86399", "255", ""});
    db.addProp({112, 1, 256, 111, "", "", price, "60", "0", ""});
    db.resetCache();
  }

  // A raw line; with a call, the call as it was first posted by driver "OldDrv".
  void addRaw(int id, const std::string& data, bool withCall = true) {
    // The call takes the raw line's id as its own, which is why the tests look both up by one
    // number. A failed assertion here leaves only this helper, not the test that called it.
    if (withCall) {
      Row row = makeCall({{f::PostMode, "1"},
                          {f::RAW_ID, std::to_string(id)},
                          {f::DriverName, "OldDrv"},
                          {f::CreationTime, "1690000000"}});
      fillFromData(row.get(), data);
      ASSERT_EQ(PostRow(&db.db, row.get()), 1);
    }
    // The data goes into the SQL text unescaped, so it must not contain an apostrophe. Tests that
    // need one set the field through the script instead.
    db.exec("insert into raw_calls values(" + std::to_string(id) + ", '" + data + "', " +
            (withCall ? std::to_string(id) : "null") + ", 1700000000, 0, '7', '1', 'OldDrv', 'COM1')");
  }

  // Gives the number of lines whose calls were replaced, or 0 when a batch fails, even if earlier
  // batches were committed.
  int reparse(int limit = 1000, int offset = 0, const char* where = nullptr) {
    return ReparseCalls(&db.db, limit, offset, where, parseCall, &context);
  }

  // The %g form makes an integer 4 and a real 4.0 read alike, so the comparison does not depend on
  // how the cost is stored.
  std::string grand(int id, const char* table = "calls") {
    return db.value(std::string("select printf('%g', Grand) from ") + table + " where ID=" + std::to_string(id));
  }
  std::string rawDriver(int id) { return db.value("select DriverName from raw_calls where ID=" + std::to_string(id)); }

  MainDB db;
  Script script;
  ReparseContext context;
};

TEST_F(ReparseTest, EmptySelectionCallsNothing) {
  EXPECT_EQ(reparse(), 0);
  addRaw(1, kLondon);
  EXPECT_EQ(reparse(1000, 0, "where ID > 5"), 0);
  // An offset of 1 steps past the only line there is.
  EXPECT_EQ(reparse(1000, 1), 0);
  EXPECT_TRUE(script.percents.empty());
}

TEST_F(ReparseTest, ReplacesTheCallsWhoseScriptSucceeds) {
  addRaw(1, kLondon);
  addRaw(2, kLondon);
  addRaw(3, "00442071234567;95;201;I");
  // Values set on a stored call after posting; they must carry over to the record that replaces
  // it.
  db.exec("update calls3 set PROP6=5, COMMENTS='keep' where ID=1");
  tariff("1.0");
  script.behaviour = {{"2", "fail"}};

  EXPECT_EQ(reparse(), 2);
  EXPECT_EQ(grand(1), "2");
  EXPECT_EQ(grand(2), "4");  // kept
  EXPECT_EQ(grand(3, "incoming"), "2");
  EXPECT_EQ(db.value("select printf('%g', GRAND) from calls3 where ID=2"), "4");
  EXPECT_EQ(db.value("select printf('%g', GRAND) from calls3 where ID=3"), "2");
  EXPECT_EQ(db.value("select PROP6 || COMMENTS from calls3 where ID=1"), "5keep");
  EXPECT_EQ(rawDriver(1), "NewDrv");
  EXPECT_EQ(rawDriver(2), "OldDrv");
  EXPECT_EQ(db.value("select IsIncoming from raw_calls where ID=3"), "1");
  EXPECT_EQ(db.value("select CallID from raw_calls where ID=3"), "3");
  // Three flat records in both tables together show that no replaced call was left behind beside
  // its successor.
  EXPECT_EQ(db.count("calls") + db.count("incoming"), 3);
  EXPECT_EQ(db.count("calls3"), 3);
  EXPECT_EQ(script.ports, (std::vector<std::string>{"COM1", "COM1", "COM1"}));
}

TEST_F(ReparseTest, AFailedLineKeepsItsOldCall) {
  const char* failures[] = {"fail", "empty", "int", "nopost", "badflat"};
  int id = 1;
  // Each failure gets its own line in a single run, so the good line added last also shows that
  // failures before it do not stop the run.
  for (const char* how : failures) {
    addRaw(id, kLondon);
    script.behaviour[std::to_string(id++)] = how;
  }
  addRaw(id, kLondon);  // one that succeeds
  tariff("1.0");
  EXPECT_EQ(reparse(), 1);
  for (int i = 1; i < id; ++i) {
    EXPECT_EQ(grand(i), "4") << failures[i - 1];
    EXPECT_EQ(db.value("select printf('%g', GRAND) from calls3 where ID=" + std::to_string(i)), "4") << failures[i - 1];
    EXPECT_EQ(rawDriver(i), "OldDrv") << failures[i - 1];
  }
  EXPECT_EQ(grand(id), "2");
}

TEST_F(ReparseTest, ProgressOverSeveralBatches) {
  db.exec("begin");
  for (int id = 1; id <= 200; ++id) addRaw(id, kLondon, false);
  db.exec("commit");
  // The 200 lines fall into batches of 64, 64, 64 and 8. The percentage must keep rising across
  // them rather than start again with each batch.
  context.stepSize = 64;
  EXPECT_EQ(reparse(), 200);
  ASSERT_EQ(script.percents.size(), 200u);
  EXPECT_EQ(script.percents.front(), 0);
  EXPECT_EQ(script.percents.back(), 98);
  EXPECT_TRUE(std::is_sorted(script.percents.begin(), script.percents.end()));
  EXPECT_EQ(db.count("calls"), 200);
  // These lines had no call before, so their CallID was null; re-parse must link each one to its
  // new call.
  EXPECT_EQ(db.count("raw_calls", "CallID = ID"), 200);
}

TEST_F(ReparseTest, BatchSizeBelowOneIsOne) {
  for (int id = 1; id <= 3; ++id) addRaw(id, kLondon);
  tariff("1.0");
  // The second round re-parses calls the first has already replaced, and again all three must
  // count.
  for (int step : {0, -5}) {
    context.stepSize = step;
    EXPECT_EQ(reparse(), 3) << step;
  }
  EXPECT_EQ(grand(3), "2");
}

TEST_F(ReparseTest, LimitOffsetAndWhereSelect) {
  for (int id = 1; id <= 5; ++id) addRaw(id, kLondon);
  tariff("1.0");
  // The condition applies first and leaves 1, 2, 4 and 5; the offset then skips 1, and the limit
  // takes 2 and 4.
  EXPECT_EQ(reparse(2, 1, "where ID <> 3"), 2);  // 2 and 4
  const char* want[] = {"4", "2", "4", "2", "4"};
  for (int id = 1; id <= 5; ++id) EXPECT_EQ(grand(id), want[id - 1]) << id;
}

TEST_F(ReparseTest, CommittedBatchesStayAfterAFailure) {
  for (int id = 1; id <= 3; ++id) addRaw(id, kLondon);
  addRaw(4, kLondon, false);
  db.exec("insert into calls(ID, Number) values(4, 'unrelated')");  // the new call 4 cannot be stored
  tariff("1.0");
  // Makes the batches 1 and 2, then 3 and 4. Call 4 finds its id taken by a record its raw line
  // does not own, so call 3 is undone with it.
  context.stepSize = 2;
  EXPECT_EQ(reparse(), 0);
  EXPECT_EQ(grand(1), "2");
  EXPECT_EQ(grand(2), "2");
  EXPECT_EQ(grand(3), "4");  // its batch was rolled back
  EXPECT_EQ(db.count("calls3", "ID=3"), 1);
  EXPECT_EQ(rawDriver(3), "OldDrv");
  EXPECT_EQ(db.value("select Number from calls where ID=4"), "unrelated");
}

TEST_F(ReparseTest, KeptInsertsStoreWhatTheirTextWould) {
  // Inserts nobody read run with the row's values bound, texts of the library's making
  // run prepared with their literals bound, other text runs as it is: the rows must be
  // those the texts give when they run as they are.
  using K = Script::Field;
  const Script::Field cases[] = {
      {f::Number, "0044'20, 7)", K::Unread},
      {f::Number, "0044'20, 7)", K::Read},
      {f::Number, "it''s", K::Unread},
      {f::Number, "", K::Unread},
      {f::Code, "null", K::Unread},
      {f::Code, "NULL", K::Unread},
      {f::Ext, "00201", K::Unread},
      {f::grand, "007", K::Unread},
      {f::grand, "1e2", K::Unread},
      {f::grand, "-0.0", K::Read},
      {f::grand, "2.675", K::Unread},
      {f::PROP6, "00012", K::Unread},
      {f::PROP6, "1.0", K::Read},
      {f::PROP6, "\v1", K::Unread},
      {f::PROP6, "+3", K::Unread},
      {f::PROP6, "1e400", K::Unread},
      {f::PROP6, " 12 ", K::Read},
      {f::PROP6, "1.5E-3", K::Unread},
      {f::PARENT_CALLID, "-7", K::Unread},
      {f::ROOT_CALLID, "9223372036854775807", K::Unread},
      {f::ROOT_CALLID, "9223372036854775808", K::Unread},
      {f::ROOT_CALLID, "-9223372036854775808", K::Read},
      {f::ROOT_CALLID, "123456789012345678901234", K::Unread},
      {f::COMMENTS, "caf\xc3\xa9, ( ) '", K::Unread},
      {f::CALL_PATH, "null", K::Unread},
      {f::Ring, "", K::Unread},
      {f::Ring, "1.25", K::Unread},
      {f::IsIncoming, "TRUE", K::Unread},
      {f::IsIncoming, "TRUE", K::Read},
      {f::PROP6, "2.675", K::Typed},
      {f::Number, "a'b", K::Typed},
  };
  // Each case gets its own raw line, and the id is the key by which the script finds the field to
  // set.
  int id = 1;
  db.exec("begin");
  for (const auto& c : cases) {
    addRaw(id, kLondon, false);
    script.fields[std::to_string(id++)] = c;
  }
  db.exec("commit");
  EXPECT_EQ(reparse(), static_cast<int>(std::size(cases)));

  // A second database in its own folder, filled only by running the kept texts as plain SQL; it is
  // the reference for what re-parse stored.
  MainDB text("smdr_text");
  ASSERT_EQ(script.kept.size(), 2 * std::size(cases));
  // The texts come in pairs, calls3 first and then flat. The savepoint keeps or drops a pair as a
  // whole; rolling back to it leaves it open, so it must still be released.
  for (size_t i = 0; i < script.kept.size(); i += 2) {
    text.exec("savepoint one");
    const bool stored = text.db.ExecSQL_(script.kept[i].c_str(), nullptr, nullptr, 0) &&
                        text.db.ExecSQL_(script.kept[i + 1].c_str(), nullptr, nullptr, 0);
    text.exec(stored ? "release one" : "rollback to one; release one");
  }
  for (const char* table : {"calls3", "calls", "incoming"}) EXPECT_EQ(dumpTable(db, table), dumpTable(text, table)) << table;
  // Equal dumps would also come from two empty databases, so the number of records is checked as
  // well.
  EXPECT_EQ(db.count("calls3"), static_cast<long long>(std::size(cases)));
}

TEST_F(ReparseTest, ACallTheBatchHoldsAlreadyIsNotStoredByHalf) {
  // The second line of each pair posts under the first one's id: its calls3 record
  // goes in, its flat record is refused, and the line must leave nothing behind.
  for (int id = 1; id <= 4; ++id) addRaw(id, kLondon);
  tariff("1.0");
  // The two pairs differ in whether the texts were read, so the refusal is tried on both ways of
  // running the inserts.
  script.fields["2"] = {f::RAW_ID, "1", Script::Field::Unread};
  script.fields["4"] = {f::RAW_ID, "3", Script::Field::Read};
  EXPECT_EQ(reparse(), 2);
  for (int id : {1, 3}) {
    EXPECT_EQ(db.count("calls3", "ID=" + std::to_string(id)), 1) << id;
    EXPECT_EQ(grand(id), "2") << id;
  }
  for (int id : {2, 4}) EXPECT_EQ(grand(id), "4") << id;  // the old call stays
}

// Overwrites everything in the target, schema included. A step of -1 copies all pages at once, so
// anything but SQLITE_DONE means the copy is incomplete.
void copyDatabase(sqlite3* from, sqlite3* to) {
  sqlite3_backup* backup = sqlite3_backup_init(to, "main", from, "main");
  ASSERT_NE(backup, nullptr) << sqlite3_errmsg(to);
  EXPECT_EQ(sqlite3_backup_step(backup, -1), SQLITE_DONE);
  EXPECT_EQ(sqlite3_backup_finish(backup), SQLITE_OK);
}

TEST_F(ReparseTest, CallsWrittenOverInPlaceAreThoseDeleteAndInsertStore) {
  // A new call with the id of the old call it replaces, in the same table, is written
  // over it. The same run with a trigger on calls3 (which makes re-parse delete and
  // insert every call) must leave the same rows.
  for (int id = 1; id <= 9; ++id) addRaw(id, kLondon, id != 5);
  // A fixed creation time keeps the clock out of the rows; otherwise the two runs compared below
  // could differ by it alone.
  script.created = "1700000000";
  ASSERT_EQ(reparse(), 9);  // the calls as re-parse makes them
  db.exec("update calls3 set PROP6 = 5.5, COMMENTS = 'kept' where ID = 1");
  db.exec("update calls3 set GRAND = '4' where ID = 7");          // text where a number comes
  db.exec("update calls set Grand = 4.0 where ID = 8");            // a real where an integer comes
  db.exec("update calls3 set CALL_TYPE = cast('O' as blob) where ID = 8");  // the same bytes as a blob
  tariff("1.0");
  script.created = "1700000123";
  script.behaviour = {{"4", "fail"}};
  script.fields = {{"2", {f::Ext, "209", Script::Field::Unread}},          // an indexed column changes
                   {"3", {f::IsIncoming, "TRUE", Script::Field::Unread}},  // to the other table
                   {"6", {f::RAW_ID, "60", Script::Field::Unread}},        // under another id
                   {"9", {f::Number, "0044 20'7", Script::Field::Read}}};
  sqlite3* snapshot = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &snapshot), SQLITE_OK);
  copyDatabase(db.db.handle(), snapshot);
  // These three calls keep both their id and their table. An unchanged rowid shows that the record
  // was updated, since delete and insert would give it a new one.
  auto rowids = [&] { return db.value("select group_concat(ID || ':' || rowid, ' ') from calls3 where ID in (1, 2, 8)"); };
  const std::string before = rowids();

  auto dump = [&] {
    std::string all;
    for (const char* table : {"calls3", "calls", "incoming", "raw_calls"}) all += table + (":\n" + dumpTable(db, table));
    return all;
  };
  EXPECT_EQ(reparse(), 8);
  const std::string inPlace = dump();
  EXPECT_EQ(rowids(), before);  // written over

  // Puts back the state from before the first run, so both runs start from the same rows. The
  // trigger has to be created afterwards, because the copy would wipe it out.
  copyDatabase(snapshot, db.db.handle());
  sqlite3_close(snapshot);
  // The trigger's body changes nothing; its mere presence is what matters here.
  db.exec("create trigger deleted_calls3 after delete on calls3 begin select 1; end");
  EXPECT_EQ(reparse(), 8);
  EXPECT_EQ(dump(), inPlace);
  EXPECT_NE(rowids(), before);
  // Equal dumps would not show a mistake common to both runs, so a few results are checked
  // outright.
  EXPECT_EQ(db.value("select USER_EXT from calls3 where ID = 2"), "209");
  EXPECT_EQ(db.value("select typeof(CALL_TYPE) from calls3 where ID = 8"), "text");
  // One incoming record for 3, one flat record for 60 and three calls3 records for 4, 5 and 60
  // make 5.
  EXPECT_EQ(db.count("incoming", "ID = 3") + db.count("calls", "ID = 60") + db.count("calls3", "ID in (4, 5, 60)"), 5);
  EXPECT_EQ(db.count("calls3", "ID = 6"), 0);
}

TEST_F(ReparseTest, ABatchFailsWhenTheCallTablesChangeUnderIt) {
  // A column added while the batch is parsed: its calls no longer fit the main tables.
  for (int id = 1; id <= 2; ++id) addRaw(id, kLondon);
  tariff("1.0");
  script.behaviour = {{"1", "alter"}};
  EXPECT_EQ(reparse(), 0);
  for (int id = 1; id <= 2; ++id) {
    EXPECT_EQ(grand(id), "4") << id;
    // The query works only because the added column is still there; the old records have no value
    // in it.
    EXPECT_EQ(db.value("select EXTRA from calls3 where ID=" + std::to_string(id)), "NULL") << id;
  }
}

// The apostrophe in the folder name ends up in the database path, which must be quoted properly
// wherever it becomes part of an SQL text.
class ReparseQuotesTest : public ReparseTest {
protected:
  ReparseQuotesTest() : ReparseTest("smdr'q") {}
};

TEST_F(ReparseQuotesTest, QuotesInThePathAndTheDriverName) {
  addRaw(1, kLondon);
  addRaw(2, kLondon);
  // Pasted unescaped into an SQL text, this name would end the string early and drop the table.
  // Reading it back whole from raw_calls shows that it was stored as plain text and that the table
  // still exists.
  script.driver = "O'Neil'); drop table raw_calls; --";
  EXPECT_EQ(reparse(1000, 0, "where DriverName = 'OldDrv'"), 2);
  EXPECT_EQ(rawDriver(1), "O'Neil'); drop table raw_calls; --");
  EXPECT_EQ(db.value("select DRIVERNAME from calls3 where ID=2"), "O'Neil'); drop table raw_calls; --");
}

}  // namespace
