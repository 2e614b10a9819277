// WholeFile on a full tmpfs of the test's own: a file that does not fit leaves the older
// file of its name as it was and no temporary file, and says why; with room it is whole.
#include <gtest/gtest.h>
#include <platform/whole_file.h>

#include <filesystem>
#include <string>

#include "small_volume.h"
#include "test_files.h"

namespace fs = std::filesystem;

namespace {

size_t Entries(const fs::path& folder) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(folder)) ++n;
  return n;
}

TEST(WholeFile, AFullDiskLeavesTheOlderFileAndSaysWhy) {
  test_support::SmallVolume volume;
  std::string why;
  if (!volume.Mount(4 << 20, &why)) GTEST_SKIP() << why;
  const fs::path dir = volume.Path() / "out";
  fs::create_directories(dir);
  const std::string path = (dir / "report.pdf").string();
  ASSERT_TRUE(platform::WriteWholeFile(path, "older", 5, &why)) << why;

  volume.Fill();
  volume.Release();
  // Less room than the new file needs.
  const std::string big(volume.FreeBytes() + (1 << 20), 'x');
  EXPECT_FALSE(platform::WriteWholeFile(path, big.data(), big.size(), &why));
  EXPECT_EQ(why, "report.pdf could not be written: No space left on device");
  EXPECT_EQ(ReadFile(path), "older");
  EXPECT_EQ(Entries(dir), 1u) << "a temporary file was left";

  // Full to the last byte: not even the temporary file's first block.
  volume.Fill();
  EXPECT_FALSE(platform::WriteWholeFile(path, "newer", 5, &why));
  EXPECT_NE(why.find("No space left on device"), std::string::npos) << why;
  EXPECT_EQ(ReadFile(path), "older");
  EXPECT_EQ(Entries(dir), 1u);

  volume.Release();
  EXPECT_TRUE(platform::WriteWholeFile(path, "newer", 5, &why)) << why;
  EXPECT_EQ(ReadFile(path), "newer");
  // Without replacing, an existing file stays and the commit says so.
  EXPECT_FALSE(platform::WriteWholeFile(path, "third", 5, &why, false));
  EXPECT_NE(why.find("File exists"), std::string::npos) << why;
  EXPECT_EQ(ReadFile(path), "newer");
  EXPECT_EQ(Entries(dir), 1u);
}

// The temporary file's name is known for one again, and with the final name it stands
// for; a name of another shape is not.
TEST(WholeFile, ItsTemporaryNamesAreKnownAndNoOthers) {
  const fs::path dir = fs::temp_directory_path();
  platform::WholeFile file;
  std::string why;
  ASSERT_TRUE(file.Open((dir / "mine.sql.gz").string(), &why)) << why;
  std::string finalName;
  EXPECT_TRUE(platform::IsWholeFileTempName(fs::path(file.TempPath()).filename().string(), &finalName))
      << file.TempPath();
  EXPECT_EQ(finalName, "mine.sql.gz");
  file.Discard();
  for (const char* name : {"mine.sql.gz.zliOdz", "mine.tmp-old", "mine.tmp-Ab12Cd7", "mine.tmp-Ab_2Cd", ".tmp-Ab12Cd",
                           "mine.tmp-Ab12Cd.gz"})
    EXPECT_FALSE(platform::IsWholeFileTempName(name)) << name;
}

}  // namespace
