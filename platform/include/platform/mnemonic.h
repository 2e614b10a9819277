// platform/mnemonic.h: menu and control texts for GTK. Our texts mark the
// mnemonic letter with "&" ("&&" is a plain "&"); GTK marks it with "_".
#pragma once

#include <string>

namespace platform {

inline std::string GtkMnemonic(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '&' && i + 1 < text.size() && text[i + 1] == '&') {
      out += '&';
      ++i;
    } else if (text[i] == '&') {
      out += '_';
    } else if (text[i] == '_') {
      out += "__";
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace platform
