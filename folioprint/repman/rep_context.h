// repman/rep_context.h: the run context of one template-report request.
#pragma once

#include <platform/strmap.h>

#include <map>
#include <string>

namespace folioprint {

/// The caller's parameter, settings and object maps for one request. The maps stay the
/// caller's; a null map reads as empty. Overrides set by the manager (the session's
/// rights) take precedence over the page's parameters without changing the caller's map.
class CRepContext {
public:
  CRepContext(CMapStringToString* params, CMapStringToString* settings, CMapStringToPtr* objects);

  /// The parameter with "+" as blanks, then URL-decoded; empty when missing.
  std::string parameter(const std::string& key) const;
  /// The setting as it stands; empty when missing.
  std::string setting(const std::string& key) const;
  void* object(const std::string& key) const;
  void setObject(const std::string& key, void* value);
  void removeObject(const std::string& key);
  void setSetting(const std::string& key, const std::string& value);
  /// A value that parameter(key) gives instead of the page's.
  void overrideParameter(const std::string& key, const std::string& value);

  /// 1 when "CurrencyPosition" is exactly "1", else 0; computed once.
  int currencyPosition();
  /// "CurrencySymbol", kept once it is non-empty.
  std::string currencySymbol();
  /// An amount with the symbol: "(sym)amount" or "amount(sym)".
  std::string moneyText(const std::string& amount);
  /// A caption with the symbol: "(sym) caption" or "caption (sym)".
  std::string moneyCaption(const std::string& caption);

  /// "From <132>", " To <133>", else <134>; then " <129>" (see the reports).
  std::string periodLine() const;
  /// A period key's value, empty when missing or "NaN/NaN/NaN".
  std::string periodValue(const std::string& key) const;

  /// The extensions a restricted session may see, as a quoted SQL list; empty when
  /// the request is not restricted.
  const std::string& extensionRestriction() const { return extRestriction_; }
  void setExtensionRestriction(const std::string& list) { extRestriction_ = list; }
  /// The departments a restricted session's grant reaches, as a list of ids.
  const std::string& grantDepartments() const { return grantDepartments_; }
  void setGrantDepartments(const std::string& ids) { grantDepartments_ = ids; }

  std::string mainDBPath() const { return setting("MainDBPath"); }
  std::string reportFormat() const { return parameter("ReportFormat"); }
  std::string reportName() const { return parameter("ReportName"); }
  bool spreadsheetRoute() const { return reportFormat() == "GRIDCORE"; }

private:
  CMapStringToString* params_;
  CMapStringToString* settings_;
  CMapStringToPtr* objects_;
  CMapStringToString emptyParams_, emptySettings_;
  CMapStringToPtr localObjects_;
  std::map<std::string, std::string> overrides_;
  std::string extRestriction_;
  std::string grantDepartments_;
  int currencyPos_ = -1;
  std::string currencySymbol_;
};

/// The account-code choices of the account listings and summary: "Prop1" "true" masks
/// every code; "WithoutCode" "1" lists the calls without a code too, as one empty code.
inline bool masksAccountCodes(const CRepContext& ctx) { return ctx.parameter("Prop1") == "true"; }
inline bool listsCallsWithoutCode(const CRepContext& ctx) { return ctx.parameter("WithoutCode") == "1"; }
/// A code as an account report shows it: masked, unless there is none to hide.
inline std::string shownAccountCode(const std::string& code, bool mask) {
  return mask && !code.empty() ? "****" : code;
}

}  // namespace folioprint
