// msgbox.cpp: message boxes written to standard error.
#include <platform/msgbox.h>

#include <cstdio>
#include <string>

namespace platform {

int MessageBox(const char* text, const char* caption, unsigned type) {
  std::string prefix = caption && *caption ? std::string(caption) + ": " : std::string();
  std::string body = text ? text : "";
  while (!body.empty() && body.back() == '\n') body.pop_back();
  std::string out;
  size_t start = 0;
  do {
    size_t end = body.find('\n', start);
    if (end == std::string::npos) end = body.size();
    out += prefix + body.substr(start, end - start) + "\n";
    start = end + 1;
  } while (start <= body.size());
  // One write, so lines of two boxes never interleave.
  fwrite(out.data(), 1, out.size(), stderr);
  fflush(stderr);
  return IDOK;
}

}  // namespace platform
