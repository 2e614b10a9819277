// http_bench_server: the web server's listener and connections alone, on one thread,
// as the HTTP engine thread runs them, for bench/http_bench.sh.
//
//   http_bench_server <working folder> <port> [calls]
//
// The working folder holds rodi.ini; each connection reads its settings from it as
// in the program. The main database gets the given number of calls (one a minute back
// from now) and a login "bench" with password "bench". Prints the bound port on a line
// of its own once it listens and runs until SIGINT or SIGTERM.
#include <platform/profile.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <patchwell/schema.h>

#include <string>

#include "app/rodi_app.h"
#include "http/listener.h"
#include "http/page_processor.h"
#include "http/request_socket.h"
#include "storage/storage.h"

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: http_bench_server <working folder> <port> [calls]\n");
    return 2;
  }
  if (chdir(argv[1]) != 0) {
    std::perror(argv[1]);
    return 1;
  }
  platform::SetProfilePath("rodi.ini");
  auto services = std::make_shared<CHttpServices>();
  services->readSettings = ReadHttpSettings;
  services->writeMainLog = [](const std::string& text) { std::fprintf(stderr, "%s\n", text.c_str()); };
  // Script pages run as in the program: the storage belongs to this thread, as it does
  // to the HTTP engine thread, and pages take their connections from its pool.
  std::string error_text;
  if (!patchwell::CreateMainDatabase("calls.dat", &error_text)) {
    std::fprintf(stderr, "cannot prepare the main database: %s\n", error_text.c_str());
    return 1;
  }
  {
    sqlw::SQLDB db;
    db.Open("calls.dat", 1);
    db.ExecSQL("begin");
    db.ExecSQL("insert into logins(name, passw, acc_code) values('bench', 'bench', 255)");
    // A login restricted to a department of two users (200, 201) and one more user (210):
    // 3 of the 50 extensions.
    db.ExecSQL("insert into logins(ID, name, passw, acc_code) values(90, 'clerk', 'clerk', 1)");
    for (int ext = 200; ext < 250; ++ext)
      db.ExecSQLF("insert into users(ID, DeptID, Name, Ext, AccCode, AltExt) values(%d, %d, 'User %d', '%d', '', '')",
                  ext, ext < 202 ? 1 : 2, ext, ext);
    db.ExecSQL("insert into acl(loginID, objCode, objID) values(90, 1, 1), (90, 2, 210)");
    const long calls = argc > 3 ? std::atol(argv[3]) : 0;
    const long now = static_cast<long>(time(nullptr));
    for (long i = 0; i < calls; ++i)
      db.ExecSQLF(
          "insert into calls3(ID, USER_EXT, USER_NAME, NUMBER, PABX_DATETIME, DURATION_DATETIME, DUR_MINUTE, "
          "DUR_SECOND, GRAND, CALL_TYPE) values(%ld, '%ld', 'User %ld', '00442071%06ld', %ld, %ld, %ld, %ld, %ld.%02ld, "
          "'%s')",
          i + 1, 200 + i % 50, 200 + i % 50, i % 1000000, now - 60 * (calls - i), i % 900, i % 15, i % 60, i % 7,
          i % 100, i % 4 ? "O" : "I");
    db.ExecSQL("commit");
  }
  CStorage::SetPatchHook([](CRodiApp*) { return true; });
  if (!CStorage::GetInstance()->Init([](unsigned) {})) {
    std::fprintf(stderr, "cannot open the main database\n");
    return 1;
  }
  services->makePageProcessor = CPageProcessor::Make;

  asio::io_context io;
  auto listener = std::make_shared<CListenSocket>(io, services);
  std::error_code error;
  // The backlog of a busy server: the benchmark opens connections by the hundred.
  if (listener->Open(static_cast<uint16_t>(std::atoi(argv[2])), error, 511) != CListenSocket::OpenResult::kListening) {
    std::fprintf(stderr, "cannot listen: %s\n", error.message().c_str());
    return 1;
  }
  std::printf("%d\n", listener->Port());
  std::fflush(stdout);
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const std::error_code&, int) {
    listener->Close();
    io.stop();
  });
  io.run();
  CStorage::GetInstance()->Close();
  CStorage::FreeInstance();
  return 0;
}
