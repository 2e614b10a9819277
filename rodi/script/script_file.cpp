// script_file.cpp: script files read whole, and texts cut for fixed-size outputs.
#include "script/script_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>

namespace scr {

bool ReadScriptFile(const std::string& path, std::string& text, std::string& error) {
  text.clear();
  error.clear();
  std::string native = path;
  std::replace(native.begin(), native.end(), '\\', '/');
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(native.c_str(), "rb"), &std::fclose);
  int err = file ? 0 : errno;
  if (file) {
    char buf[16384];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file.get())) > 0) text.append(buf, n);
    if (std::ferror(file.get())) err = errno ? errno : EIO;
  }
  if (err != 0) {
    text.clear();
    if (err == ENOENT || err == ENOTDIR || err == EISDIR)
      error = path + " was not found.";
    else if (err == EACCES || err == EPERM)
      error = "Access to " + path + " was denied.";
    else
      error = "An unexpected error occurred while accessing " + path + ".";
    return false;
  }
  if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);
  return true;
}

std::string CutText(const std::string& text, size_t max) {
  if (text.size() <= max) return text;
  size_t end = max;
  // Step back over continuation bytes to the start of the cut sequence.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

}  // namespace scr
