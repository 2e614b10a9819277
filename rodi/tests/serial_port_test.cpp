// The serial port driver over a pseudo-terminal pair: device naming, bytes from the
// master side reaching the listener in pieces, the line settings on the slave, what
// Linux cannot do and what fails, and one PBX connection end to end into the database.
#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <platform/profile.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "app/rodi_app.h"
#include "collecting_frame.h"
#include "ports/drivers.h"
#include "ports/serial_port.h"
#include "storage_fixture.h"
#include "termios_probe.h"

using namespace rodi_test;
namespace fs = std::filesystem;

namespace {

enum { kNone = 0, kOdd = 1, kEven = 2, kMark = 3, kSpace = 4 };

/// A pseudo-terminal pair; the driver opens the slave by its path.
struct Pty {
  Pty() {
    char name[256];
    if (openpty(&master, &slave, name, nullptr, nullptr) == 0) path = name;
  }
  ~Pty() {
    if (master >= 0) close(master);
    if (slave >= 0) close(slave);
  }
  void Write(const std::string& bytes) const {
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = write(master, bytes.data() + done, bytes.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
  }
  int master = -1, slave = -1;
  std::string path;
};

class SerialTest : public ::testing::Test {
protected:
  void SetUp() override {
    char pattern[] = "/tmp/rodi_serial_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    platform::SetProfilePath(dir_ + "/rodi.ini");
    ASSERT_TRUE(MainLog().Open((dir_ + "/billlog.txt").c_str()));
    if (pty_.path.empty()) GTEST_SKIP() << "no pseudo-terminals on this machine";
  }
  void TearDown() override {
    MainLog().Close();
    fs::remove_all(dir_);
  }
  std::string Log() const {
    std::ifstream in(dir_ + "/billlog.txt");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::string dir_;
  Pty pty_;
};

TEST(SerialDeviceTest, CommPortNamesADevice) {
  char pattern[] = "/tmp/rodi_serialdev_XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  platform::SetProfilePath(std::string(pattern) + "/rodi.ini");
  platform::WriteProfileString("SerialDevices", "COM7", "/dev/serial/by-id/usb-PBX-if00");
  struct Case {
    const char* port;
    const char* device;
  } cases[] = {
      {"COM1", "/dev/ttyS0"},     {"com10", "/dev/ttyS9"},      {"\\\\.\\COM2", "/dev/ttyS1"},
      {"/dev/ttyUSB0", "/dev/ttyUSB0"}, {"ttyACM0", "/dev/ttyACM0"}, {"COM7", "/dev/serial/by-id/usb-PBX-if00"},
      {"COM0", "/dev/COM0"},      {"../etc/passwd", ""},         {"a/b", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ports::SerialDevicePath(c.port), c.device) << c.port;
  fs::remove_all(pattern);
}

TEST_F(SerialTest, BytesFromTheMasterReachTheListenerInPiecesOf80) {
  CCollectingFrame frame(pty_.path);
  frame.SetLine(9600, 8, kNone, 0, 0);
  auto worker = ports::MakeSerialWorker();
  ASSERT_TRUE(worker->Start(frame)) << frame.GetLastErrorText();
  EXPECT_TRUE(frame.IsRunning());
  EXPECT_EQ(frame.Started(), 1);

  std::string burst;
  for (int i = 0; i < 200; ++i) burst += static_cast<char>('!' + i % 90);
  // A zero byte and CR LF pass as they are: cutting lines is the listener's job.
  burst += std::string("\0\r\n", 3);
  pty_.Write(burst);
  ASSERT_TRUE(frame.WaitData([&](const std::string& d) { return d.size() >= burst.size(); }));
  EXPECT_EQ(frame.Data(), burst);
  for (size_t piece : frame.Pieces()) EXPECT_LE(piece, 80u);

  EXPECT_TRUE(worker->Stop(frame));
  EXPECT_FALSE(frame.IsRunning());
  ASSERT_EQ(frame.Stops().size(), 1u);
  EXPECT_TRUE(frame.Stops()[0].first);
  EXPECT_EQ(frame.Stops()[0].second, "");
}

TEST_F(SerialTest, LineSettingsReachTheDevice) {
  // A pty keeps the rate, stop bits, flow control and the parity kind bits, but always
  // reports 8 data bits and no parity enable: the driver says so in the log.
  struct Case {
    int baud, bits, parity, stop, flow;
    bool other, parOdd, cmsPar, cstopb, crtscts, xonxoff;
  } cases[] = {
      {9600, 8, kNone, 0, 0, false, false, false, false, false, false},
      {14400, 8, kMark, 2, ports::kFlowRtsCts, true, true, true, true, true, false},
      {56000, 7, kSpace, 0, ports::kFlowXonXoff, true, false, true, false, false, true},
      {128000, 8, kOdd, 0, 0, true, true, false, false, false, false},
      {256000, 8, kEven, 2, ports::kFlowRtsCts | ports::kFlowXonXoff, true, false, false, true, true, true},
      {115200, 8, kNone, 0, 0, false, false, false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.baud);
    CCollectingFrame frame(pty_.path);
    frame.SetLine(c.baud, c.bits, c.parity, c.stop, c.flow);
    auto worker = ports::MakeSerialWorker();
    ASSERT_TRUE(worker->Start(frame)) << frame.GetLastErrorText();
    ProbedLine line = ProbeTermios(pty_.slave);
    ASSERT_TRUE(line.ok);
    EXPECT_EQ(line.outSpeed, static_cast<unsigned>(c.baud));
    EXPECT_EQ(line.other, c.other);
    EXPECT_EQ(line.parOdd, c.parOdd);
    EXPECT_EQ(line.cmsPar, c.cmsPar);
    EXPECT_EQ(line.cstopb, c.cstopb);
    EXPECT_EQ(line.crtscts, c.crtscts);
    EXPECT_EQ(line.ixon, c.xonxoff);
    EXPECT_EQ(line.ixoff, c.xonxoff);

    CDcbInfo dcb;
    ASSERT_TRUE(worker->GetDcb(dcb));
    EXPECT_EQ(dcb.BaudRate, c.baud);
    EXPECT_EQ(dcb.StopBits, c.stop == 2 ? 2 : 0);
    EXPECT_EQ(dcb.fOutxCtsFlow, c.crtscts ? 1 : 0);
    EXPECT_EQ(dcb.fRtsControl, c.crtscts ? 2 : 1);
    EXPECT_EQ(dcb.fInX, c.xonxoff ? 1 : 0);
    EXPECT_EQ(dcb.fOutX, c.xonxoff ? 1 : 0);
    EXPECT_EQ(dcb.XonChar, 17);
    EXPECT_EQ(dcb.XoffChar, 19);
    EXPECT_EQ(dcb.fBinary, 1);
    EXPECT_EQ(dcb.DCBlength, 28);
    EXPECT_TRUE(worker->Stop(frame));
  }
  std::string log = Log();
  EXPECT_EQ(Occurrences(log, "did not take: parity mark (has none)."), 1) << log;
  EXPECT_EQ(Occurrences(log, "did not take: data bits 7 (has 8), parity space (has none)."), 1) << log;
  EXPECT_EQ(Occurrences(log, "did not take: "), 4) << log;
}

TEST_F(SerialTest, WhatLinuxCannotDoIsLoggedAndThePortStillReads) {
  CCollectingFrame frame(pty_.path);
  frame.SetLine(9600, 8, kNone, 1, ports::kFlowDtrDsr);
  auto worker = ports::MakeSerialWorker();
  ASSERT_TRUE(worker->Start(frame)) << frame.GetLastErrorText();
  pty_.Write("x\r\n");
  EXPECT_TRUE(frame.WaitData([](const std::string& d) { return d == "x\r\n"; }));
  EXPECT_FALSE(ProbeTermios(pty_.slave).cstopb);
  EXPECT_TRUE(worker->Stop(frame));
  std::string log = Log();
  EXPECT_EQ(Occurrences(log, "1.5 stop bits are not available on Linux; the port reads with 1 stop bit."), 1) << log;
  EXPECT_EQ(Occurrences(log, "DTR/DSR flow control is not available on Linux; DTR stays raised"), 1) << log;
}

TEST_F(SerialTest, PortsThatCannotBeOpenedFailWithTheSystemText) {
  const std::string plain = dir_ + "/plain-file";
  std::ofstream(plain) << "not a terminal";
  struct Case {
    std::string port, error;
  } cases[] = {
      {"/dev/rodi-no-such-port", "/dev/rodi-no-such-port: No such file or directory"},
      {plain, plain + ": Inappropriate ioctl for device"},
  };
  for (const auto& c : cases) {
    CCollectingFrame frame(c.port);
    frame.SetLine(9600, 8, kNone, 0, 0);
    auto worker = ports::MakeSerialWorker();
    EXPECT_FALSE(worker->Start(frame));
    EXPECT_FALSE(frame.IsRunning());
    EXPECT_EQ(frame.GetLastErrorText(), c.error);
    EXPECT_EQ(frame.Started(), 0);
    EXPECT_TRUE(worker->Stop(frame));
  }
  EXPECT_EQ(ReadFile(plain), "not a terminal");  // opened, never written
}

TEST_F(SerialTest, APortIsNotShared) {
  CCollectingFrame first(pty_.path), second(pty_.path);
  first.SetLine(9600, 8, kNone, 0, 0);
  second.SetLine(9600, 8, kNone, 0, 0);
  auto a = ports::MakeSerialWorker(), b = ports::MakeSerialWorker();
  ASSERT_TRUE(a->Start(first));
  EXPECT_FALSE(b->Start(second));
  EXPECT_EQ(second.GetLastErrorText(), pty_.path + ": Device or resource busy");
  EXPECT_TRUE(a->Stop(first));
  // Free again once closed.
  EXPECT_TRUE(b->Start(second)) << second.GetLastErrorText();
  EXPECT_TRUE(b->Stop(second));
}

TEST_F(SerialTest, AHungUpLineStillStops) {
  CCollectingFrame frame(pty_.path);
  frame.SetLine(9600, 8, kNone, 0, 0);
  auto worker = ports::MakeSerialWorker();
  ASSERT_TRUE(worker->Start(frame));
  pty_.Write("last\r\n");
  ASSERT_TRUE(frame.WaitData([](const std::string& d) { return d == "last\r\n"; }));
  close(pty_.master);
  pty_.master = -1;
  EXPECT_TRUE(worker->Stop(frame));
  ASSERT_EQ(frame.Stops().size(), 1u);
  EXPECT_TRUE(frame.Stops()[0].first);
}

// A pabx row naming the pty: bytes on the master side become calls3 and raw_calls rows
// through the listener and the sample driver.
class SerialEndToEndTest : public StorageTest {};

TEST_F(SerialEndToEndTest, CallLinesFromThePtyAreStored) {
  Pty pty;
  if (pty.path.empty()) GTEST_SKIP() << "no pseudo-terminals on this machine";
  AddPabx(1, pty.path, "csv.js", "S1");
  db->exec("update pabx set CommBaud='56000', CommParity='2' where ID=1");
  RegisterPortDrivers();
  ASSERT_TRUE(InitStorage());
  ASSERT_NE(Listener(pty.path), nullptr);
  EXPECT_TRUE(Listener(pty.path)->IsRunning());
  EXPECT_EQ(ProbeTermios(pty.slave).outSpeed, 56000u);

  const std::string fixture = ReadFile(RODI_FIXTURES "/smdr_csv.txt");
  ASSERT_FALSE(fixture.empty());
  // In two writes split inside a line: the listener joins them.
  pty.Write(fixture.substr(0, 30));
  pty.Write(fixture.substr(30));
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (db->count("raw_calls") < 5 && std::chrono::steady_clock::now() < end) {
    Drain();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(db->count("raw_calls", "CommPort = '" + pty.path + "' and PBXID = 'S1' and CallID is not null"), 5);
  EXPECT_EQ(db->count("calls3"), 5);
  EXPECT_EQ(db->count("calls3", "NUMBER = '0033 1 4567 8901'"), 1);
  SetPortWorkerFactory(nullptr);
}

// A line without its line end when the port stops is whole, as when a peer closes: it is
// queued, not lost with the listener.
TEST_F(SerialEndToEndTest, AHalfLineAtAStopIsQueued) {
  Pty pty;
  if (pty.path.empty()) GTEST_SKIP() << "no pseudo-terminals on this machine";
  AddPabx(1, pty.path, "csv.js", "S1");
  RegisterPortDrivers();
  ASSERT_TRUE(InitStorage());
  const std::vector<std::string> lines = {"04/03/2024,10:00:05,00:01:35,5,201,O,00442071234567,1234,01",
                                          "04/03/2024,10:05:40,00:00:12,3,202,I,02071234567,,02"};
  const std::string sent = lines[0] + "\r\n" + lines[1];
  pty.Write(sent);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (ReadFile(dir + "/smdrlog.txt").find(sent) == std::string::npos && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_NE(ReadFile(dir + "/smdrlog.txt").find(sent), std::string::npos) << "the port never read the lines";
  ASSERT_TRUE(storage->StopListeners());
  storage->WaitQueued();
  EXPECT_EQ(storage->GetQueuedLines(), lines);
  SetPortWorkerFactory(nullptr);
}

}  // namespace
