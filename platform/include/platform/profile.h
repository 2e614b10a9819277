// platform/profile.h: INI profile files with the private-profile semantics.
//
// Sections and keys compare without regard to case; a value is at most 1023
// characters (longer ones are cut when read); a missing key yields the default.
// Writes go straight back to the file, keeping the order and the other lines.
// Every call reads the file anew, so several processes and libraries share one
// file without caching stale values; a process-wide lock serialises the calls.
#pragma once

#include <platform/export.h>

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

inline constexpr size_t kProfileValueMax = 1023;

/// Value of key in section of file, or def when missing. The value is trimmed of
/// blanks and, when quoted in double or single quotes, of the quotes.
PLATFORM_API std::string GetPrivateProfileString(const std::string& section, const std::string& key,
                                                 const std::string& def, const std::string& file);
/// The value read as a leading decimal integer (0 when it does not start with one);
/// def when the key is missing.
PLATFORM_API int GetPrivateProfileInt(const std::string& section, const std::string& key, int def,
                                      const std::string& file);
/// Writes key=value into section, creating the section, key and file as needed.
/// A null value removes the key; a null key removes the whole section. False when
/// the file cannot be written.
PLATFORM_API bool WritePrivateProfileString(const std::string& section, const char* key,
                                            const char* value, const std::string& file);
/// The section names of a file, in file order.
PLATFORM_API std::vector<std::string> GetPrivateProfileSectionNames(const std::string& file);
/// The key names of a section, in file order.
PLATFORM_API std::vector<std::string> GetPrivateProfileKeys(const std::string& section,
                                                            const std::string& file);

/// The process-wide profile: "rodi.ini" in the working folder unless set otherwise.
PLATFORM_API std::string GetProfilePath();
/// Points the process-wide profile at another file (an absolute path is kept as it is,
/// a relative one is resolved against the working folder now).
PLATFORM_API void SetProfilePath(const std::string& path);

/// How many times this process has written a profile file or moved the process-wide
/// profile: a reader that keeps what it read can tell that the process changed nothing
/// since, without looking at the file.
PLATFORM_API uint64_t ProfileChangeCount();

PLATFORM_API std::string GetProfileString(const std::string& section, const std::string& key,
                                          const std::string& def = std::string());
PLATFORM_API int GetProfileInt(const std::string& section, const std::string& key, int def);
PLATFORM_API bool WriteProfileString(const std::string& section, const char* key, const char* value);
PLATFORM_API bool WriteProfileInt(const std::string& section, const std::string& key, int value);

}  // namespace platform
