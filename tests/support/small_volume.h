// small_volume.h: a small tmpfs of a test's own, for what the program does when its disk
// fills up; a filler file takes the last free byte and gives it back.
#pragma once

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace test_support {

class SmallVolume {
public:
  SmallVolume() = default;
  SmallVolume(const SmallVolume&) = delete;
  SmallVolume& operator=(const SmallVolume&) = delete;
  ~SmallVolume() { Unmount(); }

  /// Mounts a tmpfs of `bytes` on a new folder below /tmp. False, with the reason, where
  /// this account may not mount one (the test then skips).
  bool Mount(unsigned long long bytes, std::string* why) {
    char dir[] = "/tmp/rodi_small_XXXXXX";
    if (!mkdtemp(dir)) {
      if (why) *why = std::string("mkdtemp: ") + strerror(errno);
      return false;
    }
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
    if (mount("tmpfs", dir, "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
      if (why) *why = std::string("mounting a tmpfs: ") + strerror(errno);
      rmdir(dir);
      return false;
    }
    path_ = dir;
    return true;
  }

  const std::filesystem::path& Path() const { return path_; }

  /// Writes a filler file until the volume refuses another byte.
  void Fill() {
    const std::string filler = (path_ / ".filler").string();
    int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    std::vector<char> block(1 << 20, 'f');
    for (size_t size = block.size(); size > 0; size /= 2) {
      while (write(fd, block.data(), size) == static_cast<ssize_t>(size)) {
      }
    }
    close(fd);
  }

  /// Removes the filler: the space it held is free again.
  void Release() {
    std::error_code ec;
    std::filesystem::remove(path_ / ".filler", ec);
  }

  /// Gives the volume a new size; its files stay. False when it cannot.
  bool Resize(unsigned long long bytes) {
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
    return !path_.empty() &&
           mount("tmpfs", path_.c_str(), "tmpfs", MS_REMOUNT | MS_NOSUID | MS_NODEV, options.c_str()) == 0;
  }

  unsigned long long FreeBytes() const {
    struct statvfs st{};
    if (statvfs(path_.c_str(), &st) != 0) return 0;
    return static_cast<unsigned long long>(st.f_bavail) * st.f_frsize;
  }

  void Unmount() {
    if (path_.empty()) return;
    umount2(path_.c_str(), MNT_DETACH);
    rmdir(path_.c_str());
    path_.clear();
  }

private:
  std::filesystem::path path_;
};

}  // namespace test_support
