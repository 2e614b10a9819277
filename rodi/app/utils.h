// app/utils.h: the main program's small utilities: text to number, URL decoding,
// GUID texts and the gzip file helpers behind the compress and decompress script
// methods.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

/// atoi of text; 0 for no text.
int SafeAtoi(const char* text);

/// Decodes text in place: every "+" becomes a blank; then, from left to right, each
/// "%" followed by two characters of which the first is a hexadecimal digit is
/// replaced, with those two characters, by the byte their leading hexadecimal digits
/// give (at most two). When that byte would be 0 ("%00", "%G1") the characters stay.
/// A "%" with fewer than two characters after it stays: nothing past the end is read.
/// Decoded bytes are not decoded again ("%2541" gives "%41").
void UrlDecode(std::string& text);
/// The same on a zero-terminated text; a null text is accepted. Returns text.
char* UrlDecode(char* text);

/// A new random (version 4) UUID as 8-4-4-4-12 lower-case hexadecimal digits, no braces.
std::string CreateGuidString();
/// 128 random bits as 32 lower-case hex digits.
std::string CreateRandomToken();

/// What a tightening did: the paths made their owner's alone, and the plain files left
/// as they were because they have other links (a name elsewhere, maybe outside the
/// working folder, would take the change along).
struct Tightened {
  std::vector<std::string> changed, linked;
};

/// The names of the folders from workDir down to path (relative to workDir or absolute,
/// tidied); none for workDir itself, nullopt when path does not lie below it.
std::optional<std::vector<std::string>> PartsBelow(const std::string& workDir, const std::string& path);

/// Takes every right of group and others off a plain file of this process's user that
/// has any (a file an earlier version made readable to all); a file of another owner,
/// a link or anything but a plain file stays as it is, and so does a plain file with
/// more than one link (added to done.linked).
void KeepOwnerOnly(const std::string& path, Tightened& done);

/// KeepOwnerOnly for a folder of the working folder workDir and everything below it:
/// the folder itself, its plain files and its folders, at any depth. path is relative
/// to workDir or absolute; one that does not lie below workDir (or names it) is left
/// alone, as is any part of the way reached through a link: no link is followed, and
/// only what this process's user owns changes. The paths, as path followed by the
/// names below it, go to done.
void KeepTreeOwnerOnly(const std::string& workDir, const std::string& path, Tightened& done);

/// KeepOwnerOnly for the rotated copies of a log beside it ("<log>.bak[<time>].gz",
/// "<log>.bak<n>.gz").
void KeepRotatedLogsOwnerOnly(const std::string& logPath, Tightened& done);

/// Which files to remove: the folder relative to the working folder ("" for the
/// working folder itself, else "bak/Temp" and the like) and the file's name.
using FileFilter = std::function<bool(const std::string& folder, const std::string& name)>;
/// What a removal did, as paths relative to the working folder; a failure with its cause.
struct Removed {
  std::vector<std::string> removed, failed;
};
/// Removes the plain files of this process's user below the working folder workDir,
/// at any depth, that have no other link and that accept takes. No link is followed
/// (neither to a folder nor to a file), and nothing outside workDir is reached.
void RemoveOwnFilesBelow(const std::string& workDir, const FileFilter& accept, Removed& done);

/// Compresses source into target with the gzip mode (e.g. "wb9"), whole or not at all:
/// the compressed file is read back, flushed to the disk and only then takes the name,
/// so a failure leaves an earlier file of that name as it was. The source stays. False
/// with the reason in words in *error.
bool gzip_file_to(const std::string& source, const std::string& target, const char* mode, std::string* error);
/// Decompresses source into target the same way. The source stays.
bool gunzip_file_to(const std::string& source, const std::string& target, std::string* error);

/// Compresses path into path + ".gz" (gzip_file_to) and deletes path only once that
/// succeeded. On failure the reason goes to the standard error stream and to *error.
bool gzip_file(const char* path, const char* mode, std::string* error = nullptr);
/// Decompresses: a path ending in ".gz" into the path without it; any other path from
/// path + ".gz" into path. Deletes the compressed file only once the output is whole
/// on the disk. Failures as gzip_file.
bool gunzip_file(const char* path);
