// script/script_file.h: reading script files and bounding texts, as both host
// families do it.
#pragma once

#include <cstddef>
#include <string>

namespace scr {

/// Reads a whole script file as UTF-8 text ("\" in the path read as "/"; a
/// leading byte-order mark dropped). On failure text is empty and error holds a
/// message that names the path as given.
bool ReadScriptFile(const std::string& path, std::string& text, std::string& error);

/// text cut to at most max bytes, never inside a UTF-8 sequence.
std::string CutText(const std::string& text, size_t max);

}  // namespace scr
