// http_bench_server: the web server's listener and connections alone, on one thread,
// as the HTTP engine thread runs them, for bench/http_bench.sh.
//
//   http_bench_server <working folder> <port>
//
// The working folder holds rodi.ini; each connection reads its settings from it as
// in the program. Prints the bound port on a line of its own once it listens and
// runs until SIGINT or SIGTERM.
#include <platform/profile.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <patchwell/schema.h>

#include <string>

#include "http/listener.h"
#include "http/page_processor.h"
#include "http/request_socket.h"
#include "storage/storage.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: http_bench_server <working folder> <port>\n");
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
  // Script pages run as in the program: each page takes its own connection on the
  // main database, which the benchmark makes here.
  std::string error_text;
  if (!patchwell::CreateMainDatabase("calls.dat", &error_text) || !CStorage::GetInstance()->createDBConnPool()) {
    std::fprintf(stderr, "cannot prepare the main database: %s\n", error_text.c_str());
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
  return 0;
}
