// A working folder for the call storage tests: a main database, a profile pointing at
// it, the main log, the driver folder "SMDR" with the sample drivers, and the
// current directory moved into the folder (the storage works relative to it).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "main_db.h"
#include "test_files.h"
#include "storage/pbx_listener.h"
#include "storage/storage.h"

namespace rodi_test {

class StorageTest : public ::testing::Test {
protected:
  void SetUp() override;
  void TearDown() override;

  /// Adds a pabx row; isDeleted "null" for none.
  void AddPabx(int id, const std::string& port, const std::string& driver, const std::string& pbxId = "",
               const std::string& isDeleted = "0", const std::string& root = "SMDR");
  /// Writes a driver script into the folder SMDR.
  void WriteDriver(const std::string& name, const std::string& text);
  /// Init of the storage, with the posted commands collected.
  bool InitStorage();
  /// IdleProcessing until the queue is empty; the number of lines processed.
  int Drain();
  /// The main log so far.
  std::string LogText() const;
  /// How often text occurs in the main log.
  int LogCount(const std::string& text) const;
  /// The listener of a port name.
  std::shared_ptr<CPBXListener> Listener(const std::string& port);

  std::unique_ptr<smdr_test::MainDB> db;
  std::string dir;
  CStorage* storage = nullptr;
  std::vector<unsigned> posted;

private:
  std::string oldCwd_;
};

using ::ReadFile;

}  // namespace rodi_test
