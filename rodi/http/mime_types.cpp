// http/mime_types.cpp: the extension to content type lookup.
#include "http/mime_types.h"

#include <fstream>
#include <sstream>

namespace http {

namespace {

std::string Lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The types the web interface needs, for systems whose list lacks them.
constexpr struct {
  const char* extension;
  const char* type;
} kBuiltIn[] = {
    {"htm", "text/html"},         {"html", "text/html"},        {"asp", "text/html"},
    {"txt", "text/plain"},        {"css", "text/css"},          {"js", "text/javascript"},
    {"jsl", "text/javascript"},   {"xml", "text/xml"},          {"csv", "text/csv"},
    {"gif", "image/gif"},         {"jpg", "image/jpeg"},        {"jpeg", "image/jpeg"},
    {"png", "image/png"},         {"ico", "image/x-icon"},      {"svg", "image/svg+xml"},
    {"pdf", "application/pdf"},   {"xls", "application/vnd.ms-excel"},
    {"zip", "application/zip"},   {"gz", "application/gzip"},   {"json", "application/json"},
};

const CMimeTypes& Table() {
  static const CMimeTypes table = [] {
    CMimeTypes t;
    t.LoadFile("/etc/mime.types");
    std::string builtIn;
    for (const auto& entry : kBuiltIn) builtIn += std::string(entry.type) + " " + entry.extension + "\n";
    t.Parse(builtIn);
    return t;
  }();
  return table;
}

}  // namespace

std::string FileExtension(std::string_view path) {
  size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string() : Lowered(name.substr(dot));
}

void CMimeTypes::Parse(std::string_view text) {
  std::istringstream lines{std::string(text)};
  std::string line;
  while (std::getline(lines, line)) {
    size_t hash = line.find('#');
    if (hash != std::string::npos) line.erase(hash);
    std::istringstream words(line);
    std::string type, extension;
    if (!(words >> type)) continue;
    while (words >> extension) types_.emplace(Lowered(extension), type);
  }
}

bool CMimeTypes::LoadFile(const std::string& path) {
  std::ifstream file(path);
  if (!file) return false;
  std::ostringstream text;
  text << file.rdbuf();
  Parse(text.str());
  return true;
}

const std::string* CMimeTypes::Find(std::string_view extension) const {
  if (!extension.empty() && extension[0] == '.') extension.remove_prefix(1);
  auto it = types_.find(Lowered(extension));
  return it == types_.end() ? nullptr : &it->second;
}

std::string ContentTypeFor(std::string_view extension) {
  if (Lowered(extension) == ".xmls") extension = ".xml";
  if (extension.empty()) return kDefaultContentType;
  const std::string* type = Table().Find(extension);
  return type ? *type : std::string(kDefaultContentType);
}

}  // namespace http
