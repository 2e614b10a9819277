// fixed/sql_text.cpp: parameter values made into SQL text.
#include "fixed/sql_text.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace folioprint {

namespace {

// Turns parameter values into SQL fragments. An id token passes unchanged when it is a signed run
// of digits or a complete literal; otherwise it is trimmed and quoted. Lists are split at commas
// outside quotes and take the same path token by token. The owner routines work on query text
// instead: one writes the sole-holder subquery, the other finds its closing words and narrows
// them, so both depend on the same wording.
bool isInteger(std::string_view t) {
  size_t i = 0;
  if (i < t.size() && (t[i] == '-' || t[i] == '+')) ++i;
  if (i == t.size()) return false;
  for (; i < t.size(); ++i)
    if (t[i] < '0' || t[i] > '9') return false;
  return true;
}

// '…' whose inner quotes all come in pairs.
bool isTextLiteral(std::string_view t) {
  if (t.size() < 2 || t.front() != '\'' || t.back() != '\'') return false;
  for (size_t i = 1; i + 1 < t.size(); ++i) {
    if (t[i] != '\'') continue;
    // The pair must end before the closing quote: 'a''b' passes, while ''' fails because its
    // middle quote would use up the closing one.
    if (i + 2 < t.size() && t[i + 1] == '\'') {
      ++i;
      continue;
    }
    return false;
  }
  return true;
}

}  // namespace

std::string_view trimBlanks(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

std::string sqlQuote(std::string_view value) {
  std::string out = "'";
  for (char c : value) {
    out += c;
    if (c == '\'') out += '\'';
  }
  out += '\'';
  return out;
}

std::string sqlIdToken(std::string_view token) {
  std::string_view t = trimBlanks(token);
  if (isInteger(t) || isTextLiteral(t)) return std::string(token);
  return sqlQuote(t);
}

std::string sqlIdList(std::string_view list) {
  std::string out;
  size_t start = 0;
  // A literal may hold commas: split only outside quotes.
  bool inQuote = false;
  // Runs one step past the end to write the last token; 1,a gives 1,'a' and an empty list gives
  // ''.
  for (size_t i = 0; i <= list.size(); ++i) {
    if (i < list.size()) {
      // A doubled quote flips the flag twice and so leaves it as it was.
      if (list[i] == '\'') inQuote = !inQuote;
      if (list[i] != ',' || inQuote) continue;
    }
    if (start > 0) out += ',';
    out += sqlIdToken(list.substr(start, i - start));
    start = i + 1;
  }
  return out;
}

std::optional<int> sqlCount(std::string_view value) {
  std::string_view t = trimBlanks(value);
  // Twelve characters hold any 32-bit value with its sign and keep strtoll far from overflow.
  if (!isInteger(t) || t.size() > 12) return std::nullopt;
  errno = 0;
  long long v = std::strtoll(std::string(t).c_str(), nullptr, 10);
  if (errno || v < INT_MIN || v > INT_MAX) return std::nullopt;
  return static_cast<int>(v);
}

std::string replaceAll(std::string text, std::string_view from, std::string_view to) {
  if (from.empty()) return text;
  size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    // Continues after the inserted text, so a replacement that contains the searched text cannot
    // loop forever.
    pos += to.size();
  }
  return text;
}

namespace {
// The tail of every owner condition; ownersWithin widens its "having".
constexpr std::string_view kSoleHolder = "in (select AccCode from users group by AccCode having count(*)=1)";
}  // namespace

std::string codeOwnerJoin(std::string_view code, std::string_view alias) {
  std::string text = "(";
  text.append(code).append("=").append(alias).append(".AccCode and ");
  text.append(alias).append(".AccCode<>'' and ").append(alias).append(".AccCode ");
  text.append(kSoleHolder).append(")");
  return text;
}

std::string ownersWithin(std::string sql, std::string_view exts) {
  // One holder: min(Ext) is that holder's extension.
  std::string within = "having count(*)=1 and min(Ext) in (";
  // The first bracket closes the extension list, the second restores the subquery's own, which the
  // search text consumes.
  within.append(exts).append("))");
  return replaceAll(std::move(sql), "having count(*)=1)", within);
}

}  // namespace folioprint
