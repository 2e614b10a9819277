// repman/field_catalogue.h: the report field catalogue, the template property store
// that loads one stored template (table rtemp3_props) with the user's overrides, the
// SQL builder over them, and the row helpers the template reports read results with.
#pragma once

#include <gridcore/dataprov.h>

#include <basekit/sqlw.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace folioprint {

class CRepContext;
using gridcore::HRESULT;

/// Join bits, in the order their clauses follow "calls3 c3".
enum : unsigned {
  kJoinCalls = 0x01,
  kJoinUsers = 0x02,
  kJoinDepts = 0x04,
  kJoinWhiteList = 0x08,
  kJoinRegions = 0x10,
  kJoinLines = 0x20,
  kJoinAccUsers = 0x40,
  kJoinCountries = 0x80,
  kJoinCallCats = 0x100,
  kJoinAccDepts = 0x200,
};

/// A field, or a reference to one (no key, no caption; sql holds the referenced key).
struct CFieldEntry {
  int width = 0;
  std::string caption;
  std::string key;
  std::string sql;
  std::string propId;
  char kind = 0;       // first letter of the key: "s" text, "n" count, "d" seconds, "m" money
  char aggregate = 0;  // "s" sum, "g" average, "i" minimum, "a" maximum; 0 for labels
  unsigned joins = 0;
};

/// Every field of the template reports by key and by template property number. One
/// owner holds all entries; a later registration under a key or number that is taken
/// removes the earlier entry from both maps before it is freed.
class CFieldCatalogue {
public:
  explicit CFieldCatalogue(CRepContext* ctx) : ctx_(ctx) {}
  HRESULT caption(const std::string& key, std::string* out);
  HRESULT entry(const std::string& key, const CFieldEntry** out);
  /// Null for an unknown number.
  const CFieldEntry* byPropId(const std::string& propId);
  size_t size() const { return owned_.size(); }

private:
  void fill();
  void add(CFieldEntry e);
  void field(const char* key, int propId, const char* caption, int width, char aggregate, unsigned joins,
             std::string sql);
  void reference(int propId, const char* key, unsigned joins);

  CRepContext* ctx_;
  std::vector<std::unique_ptr<CFieldEntry>> owned_;
  std::map<std::string, CFieldEntry*> byKey_, byProp_;
};

/// One template's properties: its columns, grouping, ordering and limit entries, the
/// property values and the joins they need.
class CTemplateStore {
public:
  CTemplateStore(sqlw::SQLDB* db, CFieldCatalogue& catalogue) : db_(db), catalogue_(catalogue) {}

  /// Loads template id (an integer only); 0 or the failing HRESULT, the store then empty.
  HRESULT load(const std::string& id);
  /// "UserOrder", then "UserFilter": pieces "&"-separated, "~PropID~value~".
  HRESULT applyUserOverrides(const CRepContext& ctx);
  /// The query with its "%" doubled and one "%s" for the filter (see insertFilter).
  /// E_INVALIDARG for an ordering value other than asc/desc or a limit that is not a
  /// non-negative integer.
  HRESULT buildSQL(std::string* out);
  void clear();

  std::vector<const CFieldEntry*> columns, grouping, ordering, limit;
  std::map<std::string, std::string> properties;
  unsigned joins = 0;

private:
  sqlw::SQLDB* db_;
  CFieldCatalogue& catalogue_;
};

/// The built query with its filter in place of the "%s" and each "%%" as one "%", as
/// plain text: the filter is never read as a format.
std::string insertFilter(const std::string& built, const std::string& filter);

/// The catalogue entry of every result column, by name; E_NOINTERFACE for a name that
/// is no key.
HRESULT columnList(CFieldCatalogue& catalogue, const sqlw::SQLQuery& query, std::vector<const CFieldEntry*>* out);
/// Every column of the current row as text (SQL NULL as empty).
HRESULT rowSnapshot(const sqlw::SQLQuery& query, std::vector<std::string>* out);

/// One column's totals: typed by the first letter of the column name ("c" and "s" text,
/// "d", "n", "t" integers, "m" money), combined by the entry's aggregate letter.
struct CTotalsCell {
  char type = 0;
  char aggregate = 0;
  int count = 0;
  std::string text;
  long long integer = 0;
  double money = 0;
};

/// Combines the current row into the cells (the first row sets them); E_INVALIDARG when
/// the row has another number of columns than the cells.
HRESULT combineTotals(std::vector<CTotalsCell>& cells, const sqlw::SQLQuery& query,
                      const std::vector<const CFieldEntry*>& columns);

}  // namespace folioprint
