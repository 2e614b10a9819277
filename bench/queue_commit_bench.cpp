// The durable call queue's writer: commits and lines per second with its commits synced
// (synchronous=FULL, as rodi runs it: a commit is on disk when it returns) beside the same
// writer with synchronous=NORMAL (as it ran before: the last commits may be lost with
// the power), in one run.
//
//   one line a commit: a line is added and waited for, again and again, so that every
//                      commit holds one line, as lines that arrive one by one get it;
//   burst:             lines added as fast as one thread can, then waited for: what
//                      arrives during a commit goes into the next one.
// Each figure is the fastest of three runs, each on a fresh database on disk in the
// temporary folder (TMPDIR). A file system that does not sync (tmpfs) shows no difference.
//
//   queue_commit_bench [lines one by one] [burst lines]   (default 2000 200000)
#include <sqlite3.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "storage/call_queue.h"
#include "storage/main_db.h"

namespace {

namespace fs = std::filesystem;

struct Figures {
  double commits = 0, lines = 0;  // per second
};

std::string Line(int i) {
  char number[16];
  std::snprintf(number, sizeof number, "%07d", i);
  return std::string("04/03/2024,10:00:05,00:01:35,5,201,O,0044207") + number + ",1234,01";
}

CMainDBPtr OpenDb(const std::string& path) {
  CMainDBPtr db(new CMainDB);
  db->Open(path.c_str(), 2);
  db->UseWal();
  return db;
}

Figures Run(bool synced, int n, bool oneByOne) {
  const fs::path dir = fs::temp_directory_path() / ("queue_commit_bench_" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string path = (dir / "calls.dat").string();
  CCallQueue::CreateTables(*OpenDb(path).get());
  std::atomic<long> commits{0};
  double seconds = 0;
  {
    CCallQueue queue;
    queue.SetSyncedCommits(synced);
    queue.Start([path] { return OpenDb(path); }, [&] { ++commits; });
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) {
      queue.Add(Line(i), "TCP1", "127.0.0.1", nullptr);
      if (oneByOne) queue.Sync();
    }
    queue.Sync();
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    queue.Stop();
  }
  const long long stored = [&] {
    CMainDBPtr db = OpenDb(path);
    sqlw::SQLQuery q(db.get());
    q.SQLCompile("select count(*) from call_queue");
    return q.SQLNext() && q.SQLValue(0) ? std::atoll(q.SQLValue(0)) : -1LL;
  }();
  if (stored != n) std::fprintf(stderr, "%lld lines in the queue, %d added\n", stored, n);
  fs::remove_all(dir);
  return {static_cast<double>(commits.load()) / seconds, n / seconds};
}

// The fastest of three runs, synced and not in turn, so that both meet the same machine.
void Compare(const char* name, int n, bool oneByOne) {
  Figures full, normal;
  for (int i = 0; i < 3; ++i) {
    const Figures f = Run(true, n, oneByOne);
    const Figures o = Run(false, n, oneByOne);
    if (f.lines > full.lines) full = f;
    if (o.lines > normal.lines) normal = o;
  }
  std::printf("%-28s synced (FULL): %9.0f commits/s %9.0f lines/s   before (NORMAL): %9.0f commits/s %9.0f lines/s"
              "   FULL/NORMAL %.2f\n",
              name, full.commits, full.lines, normal.commits, normal.lines,
              normal.lines > 0 ? full.lines / normal.lines : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
  ConfigureSqlite();
  const int single = argc > 1 ? std::atoi(argv[1]) : 2000;
  const int burst = argc > 2 ? std::atoi(argv[2]) : 200000;
  struct statfs fsInfo {};
  statfs(fs::temp_directory_path().c_str(), &fsInfo);
  std::printf("database in %s (file system type 0x%lx)\n", fs::temp_directory_path().c_str(),
              static_cast<unsigned long>(fsInfo.f_type));
  Compare(("one line a commit (" + std::to_string(single) + ")").c_str(), single, true);
  Compare(("burst (" + std::to_string(burst) + " lines)").c_str(), burst, false);
  return 0;
}
