// fixed/url_decode.h: form-encoded parameter values decoded in place.
#pragma once

#include <string>

namespace folioprint {

/// Every "+" becomes a blank; then every "%" followed by two hexadecimal digits whose
/// value is not 0 becomes that byte. Anything else ("%ZZ", "%00", "%4G", a "%" near
/// the end) stays as it is.
void urlDecode(std::string& text);

}  // namespace folioprint
