// http/mime_types.h: content types of the files the web server sends, by extension.
//
// The system's list (/etc/mime.types) is asked first, then a built-in table of the
// types the web interface relies on; anything else is "application/x-unk-compressed".
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace http {

inline constexpr char kDefaultContentType[] = "application/x-unk-compressed";

/// The extension of the last component of path, from its last dot, lower-cased
/// (".html"); "" when that component has no dot.
std::string FileExtension(std::string_view path);

/// A table from extension to content type in the format of /etc/mime.types: a type
/// followed by its extensions, blanks between, "#" starting a comment.
class CMimeTypes {
public:
  /// Adds the lines of text; an extension already known keeps its first type.
  void Parse(std::string_view text);
  /// Parses a file; false when it cannot be read.
  bool LoadFile(const std::string& path);
  /// The type of an extension given with or without its dot, any case; null when unknown.
  const std::string* Find(std::string_view extension) const;

private:
  std::map<std::string, std::string> types_;
};

/// The content type for an extension (with its dot, as FileExtension gives it).
/// ".xmls" counts as ".xml". Never empty.
std::string ContentTypeFor(std::string_view extension);

}  // namespace http
