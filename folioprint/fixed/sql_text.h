// fixed/sql_text.h: parameter values made into SQL text. Every report builds the
// fragments it pastes from page parameters through these routines, so that a value
// can only ever become a number or a quoted text literal.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace folioprint {

/// A text literal: the value in single quotes, inner quotes doubled.
std::string sqlQuote(std::string_view value);

/// An id list ("type", "lst_ids", "lst_dept", "_exts") after "%2C" became ",": each
/// trimmed comma-separated token is kept when it is an optionally signed decimal
/// integer or a complete text literal, and written as a text literal otherwise.
/// Tokens are joined with "," as they were; a list without commas is one token.
std::string sqlIdList(std::string_view list);

/// One id token as sqlIdList writes it.
std::string sqlIdToken(std::string_view token);

/// A count ("nrows", "first", "last"): the value when it is an optionally signed
/// decimal integer that fits 32 bits (blanks around it allowed), else nothing.
std::optional<int> sqlCount(std::string_view value);

/// Every occurrence of from replaced by to.
std::string replaceAll(std::string text, std::string_view from, std::string_view to);

/// The value without leading and trailing blanks and tabs.
std::string_view trimBlanks(std::string_view value);

/// The join condition of a call's account code with its owner (alias "u" or "ua"):
/// the one user who holds the code. An empty code, or one that several users share
/// (a database older than the rule against it), names nobody, so that a call is
/// never repeated once per user.
std::string codeOwnerJoin(std::string_view code, std::string_view alias);

/// The SQL with every code owner of codeOwnerJoin limited to the users of exts (the
/// quoted extensions a restricted session may see): no name comes from outside them.
std::string ownersWithin(std::string sql, std::string_view exts);

}  // namespace folioprint
