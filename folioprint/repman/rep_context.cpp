// repman/rep_context.cpp: parameters, settings, objects, currency and period text.
#include "repman/rep_context.h"

#include "fixed/url_decode.h"
#include "repman/rep_error.h"

#include <algorithm>
#include <cstring>

namespace rl {

// Builds the error text of a failed report and answers a request's lookups of parameters, settings
// and objects. A parameter comes from the overrides first and then from the page's map, where it
// is decoded; settings and objects are returned as stored. The currency and period texts are put
// together from these lookups. The currency values are cached, so settings belong in place before
// the first money text.
CRepError::CRepError(int32_t code, std::string_view message) : code_(code) {
  // One byte is kept for the terminator. If the cut would fall on the second byte of a two-byte
  // character, n steps back and the whole character is dropped.
  size_t n = std::min(message.size(), sizeof(message_) - 1);
  // Never end inside a multi-byte character.
  while (n > 0 && n < message.size() && (static_cast<unsigned char>(message[n]) & 0xC0) == 0x80) --n;
  std::memcpy(message_, message.data(), n);
  message_[n] = '\0';
}

}  // namespace rl

namespace folioprint {

// Without an object map, setObject writes to the context's own map; otherwise it changes the
// caller's.
CRepContext::CRepContext(CMapStringToString* params, CMapStringToString* settings, CMapStringToPtr* objects)
    : params_(params ? params : &emptyParams_),
      settings_(settings ? settings : &emptySettings_),
      objects_(objects ? objects : &localObjects_) {}

std::string CRepContext::parameter(const std::string& key) const {
  auto o = overrides_.find(key);
  // An override is returned as set, without decoding.
  if (o != overrides_.end()) return o->second;
  const std::string* v = params_->Find(key);
  if (!v) return {};
  std::string text = *v;
  // Plus signs go first, so an encoded one survives: "a+b%2Bc" becomes "a b+c".
  std::replace(text.begin(), text.end(), '+', ' ');
  urlDecode(text);
  return text;
}

std::string CRepContext::setting(const std::string& key) const {
  const std::string* v = settings_->Find(key);
  return v ? *v : std::string();
}

void* CRepContext::object(const std::string& key) const {
  void* const* v = objects_->Find(key);
  return v ? *v : nullptr;
}

void CRepContext::setObject(const std::string& key, void* value) { objects_->SetAt(key, value); }
void CRepContext::removeObject(const std::string& key) { objects_->RemoveKey(key); }
void CRepContext::setSetting(const std::string& key, const std::string& value) { settings_->SetAt(key, value); }
void CRepContext::overrideParameter(const std::string& key, const std::string& value) { overrides_[key] = value; }

int CRepContext::currencyPosition() {
  // -1 means not read yet; a later setSetting no longer changes the answer.
  if (currencyPos_ < 0) currencyPos_ = setting("CurrencyPosition") == "1" ? 1 : 0;
  return currencyPos_;
}

std::string CRepContext::currencySymbol() {
  if (currencySymbol_.empty()) currencySymbol_ = setting("CurrencySymbol");
  return currencySymbol_;
}

std::string CRepContext::moneyText(const std::string& amount) {
  const std::string sym = currencySymbol();
  return currencyPosition() == 1 ? "(" + sym + ")" + amount : amount + "(" + sym + ")";
}

std::string CRepContext::moneyCaption(const std::string& caption) {
  const std::string sym = currencySymbol();
  return currencyPosition() == 1 ? "(" + sym + ") " + caption : caption + " (" + sym + ")";
}

std::string CRepContext::periodValue(const std::string& key) const {
  std::string v = parameter(key);
  return v == "NaN/NaN/NaN" ? std::string() : v;
}

std::string CRepContext::periodLine() const {
  std::string text;
  const std::string from = periodValue("132"), to = periodValue("133");
  if (!from.empty()) text = "From " + from;
  if (!to.empty()) text += " To " + to;
  // 134 counts only when 132 and 133 are both empty, while 129 is added in either case: "A", "B"
  // and "C" for 132, 133 and 129 give "From A To B C".
  if (text.empty()) text = periodValue("134");
  const std::string tail = periodValue("129");
  if (!tail.empty()) text += " " + tail;
  return text;
}

}  // namespace folioprint
