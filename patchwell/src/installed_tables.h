// The tables an installed main database comes with: script resource 0, read statement by
// statement. Each statement belongs to one table: its create statement, then the indexes,
// triggers and rows that follow it. Private to patchwell.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace patchwell {

class StepContext;
struct ColumnFill;

class InstalledTables {
public:
  enum class Kind { Table, Index, Trigger, Row };
  struct Statement {
    Kind kind;
    std::string name;   // the object's name (the table's for rows)
    std::string table;  // the table it belongs to
    std::string sql;
  };

  /// Splits and classifies a script; throws sqlw::CSQLError on a statement it cannot place.
  explicit InstalledTables(std::string_view script);
  /// The script embedded in this library.
  static const InstalledTables& Embedded();

  /// Creates every table the database lacks, with the indexes, triggers and rows that
  /// follow it. Tables that exist are left as they are.
  void CreateMissing(StepContext& context) const;
  /// Rebuilds an existing table to its installed definition, keeping the shared columns, and
  /// makes its indexes and triggers again (its rows are not inserted again).
  void Rebuild(StepContext& context, const char* table, const std::vector<ColumnFill>& fills = {}) const;
  /// Creates one index or trigger by name when the database lacks it.
  void CreateIfMissing(StepContext& context, const char* name) const;

  const std::vector<Statement>& statements() const { return statements_; }

private:
  std::vector<Statement> statements_;
};

}  // namespace patchwell
