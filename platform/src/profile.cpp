// INI profile reader and writer. The file is parsed into lines on every call and
// written back whole through a temporary file, so a reader never sees half a file.
#include <platform/profile.h>
#include <platform/whole_file.h>

#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

namespace platform {
namespace {

std::atomic<uint64_t> g_changes{0};

std::recursive_mutex& profileMutex() {
  static std::recursive_mutex m;
  return m;
}

std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return std::string();
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

bool iequals(const std::string& a, const std::string& b) {
  return a.size() == b.size() && strcasecmp(a.c_str(), b.c_str()) == 0;
}

std::vector<std::string> readLines(const std::string& file) {
  std::vector<std::string> lines;
  std::ifstream in(file, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

bool writeLines(const std::vector<std::string>& lines, const std::string& file) {
  std::string text;
  for (const auto& l : lines) text += l + "\r\n";
  // Whole or not at all: a full disk leaves the profile as it was.
  return WriteWholeFile(file, text.data(), text.size(), nullptr);
}

// "[name]" gives name; any other line gives nothing.
bool sectionName(const std::string& line, std::string& name) {
  std::string t = trim(line);
  if (t.size() < 2 || t.front() != '[') return false;
  size_t close = t.find(']');
  if (close == std::string::npos) return false;
  name = trim(t.substr(1, close - 1));
  return true;
}

bool keyValue(const std::string& line, std::string& key, std::string& value) {
  std::string t = trim(line);
  if (t.empty() || t[0] == ';' || t[0] == '[') return false;
  size_t eq = t.find('=');
  if (eq == std::string::npos) return false;
  key = trim(t.substr(0, eq));
  value = trim(t.substr(eq + 1));
  return true;
}

std::string unquote(std::string v) {
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
    v = v.substr(1, v.size() - 2);
  if (v.size() > kProfileValueMax) v.resize(kProfileValueMax);
  return v;
}

std::string& processProfile() {
  static std::string path;
  return path;
}

}  // namespace

std::string GetPrivateProfileString(const std::string& section, const std::string& key,
                                    const std::string& def, const std::string& file) {
  std::lock_guard<std::recursive_mutex> lock(profileMutex());
  bool inSection = false;
  std::string name, k, v;
  for (const auto& line : readLines(file)) {
    if (sectionName(line, name)) {
      inSection = iequals(name, section);
      continue;
    }
    if (inSection && keyValue(line, k, v) && iequals(k, key)) return unquote(v);
  }
  std::string d = def;
  if (d.size() > kProfileValueMax) d.resize(kProfileValueMax);
  return d;
}

int GetPrivateProfileInt(const std::string& section, const std::string& key, int def,
                         const std::string& file) {
  static const std::string missing("\x01missing");
  std::string v = GetPrivateProfileString(section, key, missing, file);
  if (v == missing) return def;
  return static_cast<int>(std::strtol(v.c_str(), nullptr, 10));
}

bool WritePrivateProfileString(const std::string& section, const char* key, const char* value,
                               const std::string& file) {
  std::lock_guard<std::recursive_mutex> lock(profileMutex());
  ++g_changes;
  std::vector<std::string> lines = readLines(file);
  std::string name, k, v;
  // Locate the section: its header line and the end of its body.
  long head = -1;
  size_t end = lines.size();
  for (size_t i = 0; i < lines.size(); ++i) {
    if (sectionName(lines[i], name)) {
      if (head >= 0) {
        end = i;
        break;
      }
      if (iequals(name, section)) head = static_cast<long>(i);
    }
  }
  if (key == nullptr) {
    if (head < 0) return true;
    lines.erase(lines.begin() + head, lines.begin() + static_cast<long>(end));
    return writeLines(lines, file);
  }
  std::string val = value ? value : "";
  if (val.size() > kProfileValueMax) val.resize(kProfileValueMax);
  if (head < 0) {
    if (value == nullptr) return true;
    lines.push_back("[" + section + "]");
    lines.push_back(std::string(key) + "=" + val);
    return writeLines(lines, file);
  }
  for (size_t i = static_cast<size_t>(head) + 1; i < end; ++i) {
    if (keyValue(lines[i], k, v) && iequals(k, key)) {
      if (value == nullptr)
        lines.erase(lines.begin() + static_cast<long>(i));
      else
        lines[i] = std::string(key) + "=" + val;
      return writeLines(lines, file);
    }
  }
  if (value == nullptr) return true;
  // New key: after the section's last non-blank line.
  size_t at = end;
  while (at > static_cast<size_t>(head) + 1 && trim(lines[at - 1]).empty()) --at;
  lines.insert(lines.begin() + static_cast<long>(at), std::string(key) + "=" + val);
  return writeLines(lines, file);
}

std::vector<std::string> GetPrivateProfileSectionNames(const std::string& file) {
  std::lock_guard<std::recursive_mutex> lock(profileMutex());
  std::vector<std::string> out;
  std::string name;
  for (const auto& line : readLines(file))
    if (sectionName(line, name)) out.push_back(name);
  return out;
}

std::vector<std::string> GetPrivateProfileKeys(const std::string& section, const std::string& file) {
  std::lock_guard<std::recursive_mutex> lock(profileMutex());
  std::vector<std::string> out;
  bool inSection = false;
  std::string name, k, v;
  for (const auto& line : readLines(file)) {
    if (sectionName(line, name)) {
      inSection = iequals(name, section);
      continue;
    }
    if (inSection && keyValue(line, k, v)) out.push_back(k);
  }
  return out;
}

std::string GetProfilePath() {
  std::lock_guard<std::recursive_mutex> lock(profileMutex());
  std::string& p = processProfile();
  if (p.empty()) {
    std::error_code ec;
    p = (std::filesystem::current_path(ec) / "rodi.ini").string();
  }
  return p;
}

void SetProfilePath(const std::string& path) {
  std::lock_guard<std::recursive_mutex> lock(profileMutex());
  std::error_code ec;
  processProfile() = std::filesystem::absolute(path, ec).string();
  ++g_changes;
}

uint64_t ProfileChangeCount() { return g_changes.load(); }

std::string GetProfileString(const std::string& section, const std::string& key, const std::string& def) {
  return GetPrivateProfileString(section, key, def, GetProfilePath());
}

int GetProfileInt(const std::string& section, const std::string& key, int def) {
  return GetPrivateProfileInt(section, key, def, GetProfilePath());
}

bool WriteProfileString(const std::string& section, const char* key, const char* value) {
  return WritePrivateProfileString(section, key, value, GetProfilePath());
}

bool WriteProfileInt(const std::string& section, const std::string& key, int value) {
  std::string v = std::to_string(value);
  return WritePrivateProfileString(section, key.c_str(), v.c_str(), GetProfilePath());
}

}  // namespace platform
