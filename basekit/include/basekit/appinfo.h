// basekit/appinfo.h: the identity of the installed application, read from its
// label file: display names, contact data, support endpoints, and the technical
// identity (application id, service name and description) that names the
// service, the instance lock and the windows.
//
// The label file is a resource file (platform/resfile.h) whose fields are
// resources of type "L1" named by their ids in decimal ("1000"). A field's bytes
// are its text scrambled by CAppInfo::Code, without a terminating zero; a field
// that starts with kEmptyMarker and its zero (15 bytes), unscrambled, is empty.
#pragma once

#include <basekit/export.h>
#include <basekit/wserror.h>

#include <platform/resfile.h>
#include <platform/strmap.h>

#include <cstddef>
#include <memory>
#include <string>

class BASEKIT_API CAppInfo : public CMapStringToString {
public:
  static constexpr const char* kDefaultAppID = "{27065338-D10F-4249-A1A5-18ED0AF938FF}";
  static constexpr const char* kFormatMark = "{E7067128-CA14-466a-AB02-E9826B8E55AA}";
  static constexpr const char* kEmptyMarker = "~!@#$%^&*()_+|";
  static constexpr size_t kEmptyMarkerSize = 15;  // with its zero
  static constexpr const char* kFieldType = "L1";
  static constexpr unsigned kFormatMarkId = 1025;

  /// When a field must be present: always, only when loading strictly, never.
  enum ENeed { NeedAlways, NeedStrict, NeedNever };
  struct LabelField {
    unsigned id;
    const char* key;
    ENeed need;
    bool technical;  // AppID, ServiceName, ServiceDesc
  };
  /// The fields of a label file but the format mark, in id order.
  static const LabelField* GetLabelFields(size_t* count);

  /// The map with AppID, IsAltAppID, ServiceName and ServiceDesc at their defaults.
  CAppInfo();
  virtual ~CAppInfo();

  /// Reads the format mark and then every field into the map. Throws CWSError
  /// (code: the platform's last error) "Label file is not found" when the file
  /// cannot be loaded, "Label file is invalid" when the mark differs, "Unable
  /// to load data field" when a required field is missing; with strict false
  /// only the NeedAlways fields are required and missing others read as empty.
  /// A technical field replaces its key only when it is not empty.
  void LoadAppInfo(const char* labelFile, bool strict);
  /// Reads the technical fields, never failing: a non-empty AppID replaces the
  /// default (IsAltAppID "TRUE" when it differs from it), a non-empty
  /// ServiceName or ServiceDesc replaces its default. Then __OrigAppID gets the
  /// AppID, and AppID becomes "Global\" and the id, cut to 255 characters, so
  /// that the instance lock is one for every user and session.
  void LoadTechInfo(const char* labelFile);

  /// The value of key into out (emptied first); false when the key is absent.
  bool GetExeInfo(const char* key, std::string& out) const;
  /// The value of key; empty when absent.
  std::string GetExeInfo(const char* key) const;

  /// Scrambles or unscrambles bytes in place (the same routine does both).
  static void Code(unsigned char* bytes, size_t length);
  /// Scrambles bytes in place and stores them as resource type/name of a file
  /// being updated; a length of 0 stores the empty-value marker.
  static bool UpdateAppRes(platform::ResourceFileUpdate& update, const char* type, const char* name,
                           unsigned char* bytes, size_t length);
  /// One field into out (emptied first). A missing field throws CWSError
  /// "Unable to load data field" when required, else leaves out empty.
  static void LoadResString(const char* type, const char* name, const platform::ResourceModule* module,
                            std::string& out, bool required);
  /// The platform family: always "WinNT" here, since Linux, like that family,
  /// runs several users' sessions side by side; false when uname fails.
  static bool GetOSVer2(std::string& out);
};

/// A label file (any resource file) loaded as data for the object's lifetime.
class BASEKIT_API WHModule {
public:
  explicit WHModule(const char* fileName);
  ~WHModule();
  WHModule(const WHModule&) = delete;
  WHModule& operator=(const WHModule&) = delete;
  /// Null when the file did not load (the platform's last error says why).
  const platform::ResourceModule* Module() const { return file_ ? file_->Module() : nullptr; }

private:
  std::unique_ptr<platform::ResourceFile> file_;
};
