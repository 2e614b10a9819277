// fixed/filter.h: CLegRepFilter, the WHERE clause of a report's calls from the page
// parameters, and the filter block printed under the title.
//
// Values from the page reach the SQL only through the routines of fixed/sql_text.h:
// ids as integers or text literals, single texts quoted, so a hostile value can match
// nothing but can never become SQL.
#pragma once

#include <basekit/sqlw.h>
#include <platform/strmap.h>

#include <string>

namespace folioprint {

class CLegRep;

class CLegRepFilter {
public:
  /// bound: the report's connection once it holds the session's bound, which then keeps
  /// the calls to the session's extensions without a condition of the filter's own.
  explicit CLegRepFilter(CMapStringToString* params, const sqlw::SQLDB* bound = nullptr)
      : params_(params), bound_(bound) {}
  virtual ~CLegRepFilter() = default;

  /// Fills the WHERE clause and the printed texts; 1.
  virtual int buildWhere();
  /// The filter block at the report's current line; 1.
  virtual int printFilter(CLegRep* report);

  const std::string& where() const { return where_; }
  std::string& where() { return where_; }

  std::string dateCode();
  std::string timeCode() const;

  // The printed texts.
  std::string callTypeText, operText, dateFromText, dateToText, timeFromText, timeToText, linoText;

protected:
  std::string param(const std::string& key) const;
  /// Appends a condition: "where " before the first, " and " before the others.
  void addCondition(const std::string& condition);

  std::string where_;
  CMapStringToString* params_;
  const sqlw::SQLDB* bound_;
  std::string dateCode_;
};

/// The filter of the contact listings that take "lst_ids" (the chosen contacts; "-1"
/// stands for calls to no registered contact).
class CContactListFilter : public CLegRepFilter {
public:
  using CLegRepFilter::CLegRepFilter;
  int buildWhere() override;
};

}  // namespace folioprint
