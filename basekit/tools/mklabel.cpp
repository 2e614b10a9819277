// mklabel: writes a label file, by default "vadu.ptl" in the current folder.
//
//   mklabel [-o FILE] [Key=Value ...]
//   mklabel -u FILE Key=Value ...
//
// -u changes the given fields of an existing label file and keeps every other one,
// the application id and the service name included: the way to give the working
// folder's administrator another password for good (each start writes the label's
// administrator into the database). It says what it changed, a password without
// its value.
//
// Every field that a strict load requires is written; fields without a default
// or a Key=Value hold the empty-value marker. Every label gets an application id
// of its own (a new GUID) unless AppID= gives one: the instance lock is machine-wide,
// so two working folders with one id could not run side by side. The other
// technical fields (ServiceName, ServiceDesc) are written only when given, so the
// built-in values apply otherwise.
#include <basekit/appinfo.h>

#include <platform/syserror.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

// The working folder's identity; the root password is for a first login only.
const std::map<std::string, std::string> kDefaults = {
    {"LegalAppName", "Rodi Call Accounting"},
    {"LegalShortName", "Rodi"},
    {"ShortNameEx", "Rodi"},
    {"LegalCopyright", "Copyright (C) Dorvane"},
    {"LegalRootName", "admin"},
    {"LegalRootPassw", "admin"},
};

// A new application id in the form of the built-in one: "{XXXXXXXX-XXXX-4XXX-YXXX-XXXXXXXXXXXX}".
std::string NewAppId() {
  std::random_device random;
  unsigned char bytes[16];
  for (unsigned char& b : bytes) b = static_cast<unsigned char>(random());
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  char text[40];
  std::snprintf(text, sizeof text, "{%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X}", bytes[0],
                bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8], bytes[9], bytes[10],
                bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
  return text;
}

// Never printed: its value is the administrator's password.
constexpr char kPasswordKey[] = "LegalRootPassw";

int Usage() {
  fprintf(stderr, "usage: mklabel [-o FILE] [Key=Value ...]\n       mklabel -u FILE Key=Value ...\nkeys:");
  size_t count = 0;
  const CAppInfo::LabelField* fields = CAppInfo::GetLabelFields(&count);
  for (size_t i = 0; i < count; ++i) fprintf(stderr, " %s", fields[i].key);
  fprintf(stderr, "\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // The label holds the administrator's password: its owner's alone, a replaced one too.
  umask(077);
  std::string path = "vadu.ptl";
  bool updating = false;
  std::map<std::string, std::string> given;
  size_t count = 0;
  const CAppInfo::LabelField* fields = CAppInfo::GetLabelFields(&count);
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if ((arg == "-o" || arg == "-u") && i + 1 < argc) {
      updating = arg == "-u";
      path = argv[++i];
      continue;
    }
    size_t eq = arg.find('=');
    bool known = false;
    for (size_t f = 0; eq != std::string::npos && f < count; ++f) known |= arg.compare(0, eq, fields[f].key) == 0;
    if (!known) return Usage();
    given[arg.substr(0, eq)] = arg.substr(eq + 1);
  }
  std::map<std::string, std::string> values = given;
  std::map<std::string, std::string> before;
  if (updating) {
    if (given.empty()) return Usage();
    // Only a label file is changed: anything else stays as it is.
    try {
      CAppInfo label;
      label.LoadAppInfo(path.c_str(), false);
      for (const auto& [key, value] : given) before[key] = label.GetExeInfo(key.c_str());
    } catch (const CWSError& e) {
      fprintf(stderr, "mklabel: cannot change %s: %s\n", path.c_str(), e.getDescription());
      return 1;
    }
  } else {
    for (const auto& [key, value] : kDefaults) values.emplace(key, value);
    if (!values.count("AppID")) values["AppID"] = NewAppId();
  }

  platform::ResourceFileUpdate update;
  bool ok = update.Begin(path, !updating);
  auto put = [&](unsigned id, const std::string& text) {
    std::vector<unsigned char> bytes(text.begin(), text.end());
    ok = ok && CAppInfo::UpdateAppRes(update, CAppInfo::kFieldType, std::to_string(id).c_str(), bytes.data(),
                                      bytes.size());
  };
  if (!updating) put(CAppInfo::kFormatMarkId, CAppInfo::kFormatMark);
  for (size_t f = 0; f < count; ++f) {
    auto it = values.find(fields[f].key);
    if ((updating || fields[f].technical) && it == values.end()) continue;
    put(fields[f].id, it == values.end() ? std::string() : it->second);
  }
  ok = ok && update.End(false);
  if (!ok) {
    fprintf(stderr, "mklabel: cannot write %s: %s\n", path.c_str(),
            platform::ErrorText(platform::GetLastError()).c_str());
    return 1;
  }
  if (updating) {
    printf("%s:\n", path.c_str());
    for (size_t f = 0; f < count; ++f) {
      auto it = given.find(fields[f].key);
      if (it == given.end()) continue;
      const std::string& old = before[it->first];
      if (old == it->second)
        printf("  %s unchanged\n", it->first.c_str());
      else if (it->first == kPasswordKey)
        printf("  %s changed\n", it->first.c_str());
      else
        printf("  %s changed from \"%s\" to \"%s\"\n", it->first.c_str(), old.c_str(), it->second.c_str());
    }
    printf("rodi reads the label file when it starts: start it again to use the change.\n");
  }
  return 0;
}
