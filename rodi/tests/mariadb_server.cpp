#include "mariadb_server.h"

#include <fcntl.h>
#include <glob.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

extern char** environ;

namespace ports_test {

namespace {

namespace fs = std::filesystem;

/// The first of the names found on PATH or in /usr/sbin; empty when none.
std::string FindProgram(std::initializer_list<const char*> names) {
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  path += ":/usr/sbin:/sbin";
  for (const char* name : names) {
    std::stringstream dirs(path);
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
      std::string candidate = dir + "/" + name;
      if (!dir.empty() && access(candidate.c_str(), X_OK) == 0) return candidate;
    }
  }
  return std::string();
}

std::string InstallDb() { return FindProgram({"mariadb-install-db", "mysql_install_db"}); }
std::string Daemon() { return FindProgram({"mariadbd", "mysqld"}); }
std::string Client() { return FindProgram({"mariadb", "mysql"}); }

/// Starts a program with arguments, its output to log, TMPDIR set to tmpDir when given.
pid_t Spawn(const std::vector<std::string>& args, const std::string& log, const std::string& tmpDir) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "TMPDIR=", 7) != 0) env.emplace_back(*e);
  if (!tmpDir.empty()) env.push_back("TMPDIR=" + tmpDir);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string out = log.empty() ? "/dev/null" : log;
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

std::string Tail(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  std::string all = text.str();
  return all.size() > 2000 ? all.substr(all.size() - 2000) : all;
}

/// Runs a program and waits; its exit code, -1 when it could not be run.
int RunProgram(const std::vector<std::string>& argv, const std::string& log, const std::string& tmpDir) {
  pid_t pid = Spawn(argv, log, tmpDir);
  if (pid < 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

std::string FindOdbcDriver(const std::string& name) {
  const std::string patterns[] = {"/usr/lib/x86_64-linux-gnu/odbc/" + name, "/usr/lib/*/odbc/" + name,
                                  "/usr/lib/odbc/" + name, "/usr/lib64/" + name};
  for (const auto& pattern : patterns) {
    glob_t found{};
    bool ok = glob(pattern.c_str(), 0, nullptr, &found) == 0 && found.gl_pathc > 0;
    std::string path = ok ? found.gl_pathv[0] : "";
    globfree(&found);
    if (ok) return path;
  }
  return std::string();
}

std::string MariaDbServer::Missing() {
  std::string missing;
  if (InstallDb().empty()) missing += " mariadb-install-db";
  if (Daemon().empty()) missing += " mariadbd";
  if (Client().empty()) missing += " mariadb";
  if (FindOdbcDriver("libmaodbc.so").empty()) missing += " libmaodbc.so";
  return missing;
}

bool MariaDbServer::Start() {
  char pattern[] = "/tmp/rodi_maria_XXXXXX";
  if (!mkdtemp(pattern)) {
    error_ = "no temporary folder";
    return false;
  }
  dir_ = pattern;
  socket_ = dir_ + "/mysqld.sock";
  const std::string data = dir_ + "/data";
  const std::string log = dir_ + "/server.log";
  const bool root = geteuid() == 0;
  // Servers of tests that run at the same time must not share temporary files.
  tmpDir_ = dir_ + "/tmp";
  fs::create_directory(tmpDir_);

  std::vector<std::string> install = {InstallDb(), "--no-defaults", "--datadir=" + data,
                                      "--auth-root-authentication-method=normal", "--skip-test-db"};
  if (root) install.push_back("--user=root");
  if (RunProgram(install, dir_ + "/install.log", tmpDir_) != 0) {
    error_ = "mariadb-install-db failed: " + Tail(dir_ + "/install.log");
    return false;
  }
  std::vector<std::string> daemon = {Daemon(),
                                     "--no-defaults",
                                     "--datadir=" + data,
                                     "--socket=" + socket_,
                                     "--skip-networking",
                                     "--pid-file=" + dir_ + "/mysqld.pid",
                                     "--log-error=" + log,
                                     "--tmpdir=" + tmpDir_,
                                     "--innodb-buffer-pool-size=16M"};
  if (root) daemon.push_back("--user=root");
  pid_ = Spawn(daemon, log, tmpDir_);
  if (pid_ < 0) {
    error_ = "mariadbd could not be run";
    return false;
  }
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (std::chrono::steady_clock::now() < end) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      error_ = "mariadbd ended: " + Tail(log);
      return false;
    }
    if (access(socket_.c_str(), F_OK) == 0 && Exec("select 1")) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  error_ = "mariadbd did not answer: " + Tail(log);
  return false;
}

void MariaDbServer::Stop() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > end) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    pid_ = -1;
  }
  if (!dir_.empty()) {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
    dir_.clear();
  }
}

bool MariaDbServer::Exec(const std::string& sql) {
  return RunProgram({Client(), "--no-defaults", "-uroot", "--socket=" + socket_, "-e", sql}, dir_ + "/client.log",
                    tmpDir_) == 0;
}

std::string MariaDbServer::ConnectionString(const std::string& database) const {
  return "DRIVER=" + FindOdbcDriver("libmaodbc.so") + ";SOCKET=" + socket_ + ";UID=root;PWD=;DATABASE=" + database;
}

}  // namespace ports_test
