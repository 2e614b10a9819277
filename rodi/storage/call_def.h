// storage/call_def.h: CCallDef, one call line waiting in CStorage's queue.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>

class CPBXListener;
class CDataSource;

class CCallDef {
public:
  /// Longest port name and PBX index kept.
  static constexpr size_t kMaxName = 31;

  /// Copies count bytes. The entry holds the listener (and one of its counted
  /// references) until it is deleted or detached. The PBX index is the data source's
  /// address, or the port name without a source.
  CCallDef(const char* bytes, size_t count, std::shared_ptr<CPBXListener> listener, const CDataSource* source);
  /// A line read back from the durable queue: found by its port name, without a listener.
  CCallDef(std::string data, std::string portName, std::string pbxIndex)
      : data_(std::move(data)), portName_(std::move(portName)), pbxIndex_(std::move(pbxIndex)) {}
  ~CCallDef();
  CCallDef(const CCallDef&) = delete;
  CCallDef& operator=(const CCallDef&) = delete;

  /// The bytes, followed by a zero byte.
  const char* GetData() const { return data_.c_str(); }
  size_t GetLength() const { return data_.size(); }
  const std::shared_ptr<CPBXListener>& GetListener() const { return listener_; }
  const std::string& GetPortName() const { return portName_; }
  const std::string& GetPBXIndex() const { return pbxIndex_; }
  /// Gives the listener back; the line then finds its listener by port name.
  void Detach();
  /// The driver took the line as a call: its source is told (a stream port keeps such
  /// a connection when it must close one).
  void TakenAsCall() const {
    if (callsTaken_) callsTaken_->store(true);
  }

private:
  std::string data_;
  std::shared_ptr<CPBXListener> listener_;
  std::string portName_;
  std::string pbxIndex_;
  std::shared_ptr<std::atomic<bool>> callsTaken_;
};
