// session_check_bench: what one page's session check costs (CSessManObj::Check on a
// fresh object, as each page makes one), for the administrator and a restricted login,
// on the thread that owns the storage, as the HTTP engine thread does.
//
//   session_check_bench <empty working folder> [checks per round]   (default 20000)
//
// Prints for each login the median of 7 rounds in microseconds per check, of the clock
// and of the process's CPU time (which the machine's other load shifts less).
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <patchwell/schema.h>

#include "som/sess_man_obj.h"
#include "storage/storage.h"

namespace {

double CpuMicroseconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: session_check_bench <empty working folder> [checks per round]\n");
    return 2;
  }
  if (chdir(argv[1]) != 0) {
    std::perror(argv[1]);
    return 1;
  }
  const long checks = argc > 2 ? std::atol(argv[2]) : 20000;
  std::string error_text;
  if (!patchwell::CreateMainDatabase("calls.dat", &error_text)) {
    std::fprintf(stderr, "cannot prepare the main database: %s\n", error_text.c_str());
    return 1;
  }
  {
    sqlw::SQLDB db;
    db.Open("calls.dat", 1);
    db.ExecSQL("insert into logins(name, passw, acc_code) values('bench', 'bench', 255)");
    db.ExecSQL("insert into logins(ID, name, passw, acc_code) values(90, 'clerk', 'clerk', 1)");
    db.ExecSQL("insert into acl(loginID, objCode, objID) values(90, 1, 1), (90, 2, 210)");
  }
  CStorage::SetPatchHook([](CRodiApp*) { return true; });
  if (!CStorage::GetInstance()->Init([](unsigned) {})) {
    std::fprintf(stderr, "cannot open the main database\n");
    return 1;
  }
  for (const char* login : {"bench", "clerk"}) {
    auto session = scr::MakeRef<CSessManObj>();
    if (!session->Start(login, login, "127.0.0.1")) {
      std::fprintf(stderr, "%s cannot log in\n", login);
      return 1;
    }
    const std::string id = session->GetSessID();
    std::vector<double> rounds, cpu;
    for (int round = 0; round < 7; ++round) {
      const auto start = std::chrono::steady_clock::now();
      const double cpuStart = CpuMicroseconds();
      for (long i = 0; i < checks; ++i)
        if (!scr::MakeRef<CSessManObj>()->Check(id)) {
          std::fprintf(stderr, "%s: the check failed\n", login);
          return 1;
        }
      rounds.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() /
                       static_cast<double>(checks));
      cpu.push_back((CpuMicroseconds() - cpuStart) / static_cast<double>(checks));
    }
    std::sort(rounds.begin(), rounds.end());
    std::sort(cpu.begin(), cpu.end());
    std::printf("%s: %.2f us per check, %.2f us of CPU (medians of 7 rounds of %ld)\n", login, rounds[3], cpu[3],
                checks);
  }
  CStorage::GetInstance()->Close();
  CStorage::FreeInstance();
  return 0;
}
