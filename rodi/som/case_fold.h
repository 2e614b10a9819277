// som/case_fold.h: login names compared without regard to letter case, in any script.
#pragma once

#include <optional>
#include <string>
#include <string_view>

/// The UTF-8 text with the letter case of every character folded (its upper case's
/// lower case: "Élan", "ÉLAN" and "élan" fold alike, as do "Σ", "σ" and "ς"), from
/// Unicode's case mappings, whatever locale the process has set. Bytes that are not
/// UTF-8 stay as they are. None when the text holds a character past ASCII and the
/// system has no UTF-8 case mappings: such a name is then equal to itself alone.
std::optional<std::string> FoldCase(std::string_view text);
