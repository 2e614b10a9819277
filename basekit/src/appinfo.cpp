// appinfo.cpp: the application identity and its label file.
#include <basekit/appinfo.h>

#include <platform/syserror.h>

#include <sys/utsname.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace {

// Writer and reader of label files share it; changing it makes every label
// file written before unreadable.
constexpr char kScrambleKey[] = "k7#Qm!2vXr@9Lp$eT5^zW8&nB3*yH6(cJ4)fD1_gS0+";
static_assert(sizeof kScrambleKey - 1 == 43, "the scrambling key has 43 characters");

constexpr size_t kMaxAppID = 255;
constexpr const char* kGlobalPrefix = "Global\\";

using Field = CAppInfo::LabelField;
constexpr Field kFields[] = {
    {1000, "LegalAppName", CAppInfo::NeedAlways, false},
    {1001, "LegalShortName", CAppInfo::NeedAlways, false},
    {1002, "ShortNameEx", CAppInfo::NeedAlways, false},
    {1003, "LegalCopyright", CAppInfo::NeedAlways, false},
    {1004, "LegalURL", CAppInfo::NeedStrict, false},
    {1006, "LegalDetails", CAppInfo::NeedStrict, false},
    {1007, "LegalPhone", CAppInfo::NeedStrict, false},
    {1008, "LegalFax", CAppInfo::NeedStrict, false},
    {1009, "LegalEmail", CAppInfo::NeedStrict, false},
    {1010, "LegalRootName", CAppInfo::NeedAlways, false},
    {1011, "LegalRootPassw", CAppInfo::NeedAlways, false},
    {1014, "SupportAddress", CAppInfo::NeedStrict, false},
    {1015, "SupportMail", CAppInfo::NeedStrict, false},
    {1016, "SupportRoot", CAppInfo::NeedStrict, false},
    {1018, "AppID", CAppInfo::NeedNever, true},
    {1019, "ServiceName", CAppInfo::NeedNever, true},
    {1021, "SupportPort", CAppInfo::NeedStrict, false},
    {1026, "ServiceDesc", CAppInfo::NeedNever, true},
};

std::string Id(unsigned id) { return std::to_string(id); }

[[noreturn]] void Throw(const char* message) {
  throw CWSError(static_cast<int32_t>(platform::GetLastError()), message);
}

}  // namespace

const CAppInfo::LabelField* CAppInfo::GetLabelFields(size_t* count) {
  *count = sizeof kFields / sizeof kFields[0];
  return kFields;
}

CAppInfo::CAppInfo() {
  SetAt("AppID", kDefaultAppID);
  SetAt("IsAltAppID", "FALSE");
  SetAt("ServiceName", "DVNService");
  SetAt("ServiceDesc", "Dorvane Service");
}

CAppInfo::~CAppInfo() = default;

void CAppInfo::Code(unsigned char* bytes, size_t length) {
  for (size_t i = 0; i < length; ++i) bytes[i] ^= static_cast<unsigned char>(kScrambleKey[i % 43]);
}

bool CAppInfo::UpdateAppRes(platform::ResourceFileUpdate& update, const char* type, const char* name,
                            unsigned char* bytes, size_t length) {
  if (length == 0 || bytes == nullptr) return update.Update(type, name, kEmptyMarker, kEmptyMarkerSize);
  Code(bytes, length);
  return update.Update(type, name, bytes, length);
}

void CAppInfo::LoadResString(const char* type, const char* name, const platform::ResourceModule* module,
                             std::string& out, bool required) {
  out.clear();
  // A null module would search every module of the process.
  const platform::ResourceEntry* entry = module ? platform::FindResource(module, type, name) : nullptr;
  if (entry == nullptr) {
    platform::SetLastError(ENOENT);
    if (required) Throw("Unable to load data field");
    return;
  }
  if (entry->size >= kEmptyMarkerSize && memcmp(entry->data, kEmptyMarker, kEmptyMarkerSize) == 0) return;
  std::vector<unsigned char> bytes(entry->data, entry->data + entry->size);
  Code(bytes.data(), bytes.size());
  auto end = std::find(bytes.begin(), bytes.end(), 0);  // a text ends at its first zero
  out.assign(bytes.begin(), end);
}

void CAppInfo::LoadAppInfo(const char* labelFile, bool strict) {
  WHModule module(labelFile);
  const platform::ResourceModule* m = module.Module();
  if (m == nullptr) Throw("Label file is not found");
  std::string value;
  LoadResString(kFieldType, Id(kFormatMarkId).c_str(), m, value, true);
  if (value != kFormatMark) {
    platform::SetLastError(EINVAL);
    Throw("Label file is invalid");
  }
  for (const Field& field : kFields) {
    bool required = field.need == NeedAlways || (strict && field.need == NeedStrict);
    LoadResString(kFieldType, Id(field.id).c_str(), m, value, required);
    // A missing technical field must not blank the identity's default.
    if (field.technical && value.empty()) continue;
    SetAt(field.key, value);
  }
}

void CAppInfo::LoadTechInfo(const char* labelFile) {
  SetAt("IsAltAppID", "FALSE");
  WHModule module(labelFile);
  if (const platform::ResourceModule* m = module.Module()) {
    std::string value;
    LoadResString(kFieldType, "1018", m, value, false);
    if (!value.empty()) {
      if (value != kDefaultAppID) SetAt("IsAltAppID", "TRUE");
      SetAt("AppID", value);
    }
    LoadResString(kFieldType, "1019", m, value, false);
    if (!value.empty()) SetAt("ServiceName", value);
    LoadResString(kFieldType, "1026", m, value, false);
    if (!value.empty()) SetAt("ServiceDesc", value);
  }
  std::string id = GetExeInfo("AppID");
  SetAt("__OrigAppID", id);
  std::string os;
  // A second call must not prefix the id twice.
  if (GetOSVer2(os) && os == "WinNT" && id.compare(0, strlen(kGlobalPrefix), kGlobalPrefix) != 0)
    SetAt("AppID", (kGlobalPrefix + id).substr(0, kMaxAppID));
}

bool CAppInfo::GetExeInfo(const char* key, std::string& out) const {
  out.clear();
  return key != nullptr && Lookup(key, out);
}

std::string CAppInfo::GetExeInfo(const char* key) const {
  std::string value;
  GetExeInfo(key, value);
  return value;
}

bool CAppInfo::GetOSVer2(std::string& out) {
  utsname name;
  if (uname(&name) != 0) return false;
  out = "WinNT";
  return true;
}

WHModule::WHModule(const char* fileName) {
  std::string path = fileName ? fileName : "";
  std::replace(path.begin(), path.end(), '\\', '/');  // ".\vadu.ptl" from the profile
  file_ = platform::ResourceFile::Load(path);
}

WHModule::~WHModule() = default;
