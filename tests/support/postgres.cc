#include "support/postgres.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/run_binary.h"

namespace vantu::testsupport {
namespace {

namespace fs = std::filesystem;

// The bin directory of the newest PostgreSQL installed.
std::optional<std::string> findBin() {
  std::error_code ec;
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator("/usr/lib/postgresql", ec)) {
    if (fs::exists(entry.path() / "bin" / "initdb")) found.push_back(entry.path() / "bin");
  }
  if (found.empty()) return std::nullopt;
  std::sort(found.begin(), found.end(), [](const fs::path& a, const fs::path& b) {
    auto version = [](const fs::path& p) { return std::atoi(p.parent_path().filename().c_str()); };
    return version(a) < version(b);
  });
  return found.back().string();
}

}  // namespace

std::unique_ptr<PostgresServer> PostgresServer::Start() {
  auto bin = findBin();
  if (!bin) return nullptr;
  std::unique_ptr<PostgresServer> pg(new PostgresServer());
  pg->bin_ = *bin;
  fs::path data = pg->dir_.path() / "data";
  fs::create_directories(data);
  if (::geteuid() == 0) {
    // PostgreSQL refuses to run as root.
    const passwd* user = ::getpwnam("postgres");
    if (user == nullptr) user = ::getpwnam("nobody");
    if (user == nullptr) {
      ADD_FAILURE() << "no postgres or nobody user to run PostgreSQL as";
      return nullptr;
    }
    fs::permissions(pg->dir_.path(),
                    fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    if (::chown(data.c_str(), user->pw_uid, user->pw_gid) != 0 ||
        ::chown(pg->dir_.path().c_str(), user->pw_uid, user->pw_gid) != 0) {
      ADD_FAILURE() << "cannot give " << data << " to " << user->pw_name;
      return nullptr;
    }
    pg->asUser_ = {"setpriv", "--reuid=" + std::to_string(user->pw_uid),
                   "--regid=" + std::to_string(user->pw_gid), "--clear-groups", "--"};
  }
  auto run = [&](std::vector<std::string> argv) {
    argv.insert(argv.begin(), pg->asUser_.begin(), pg->asUser_.end());
    return RunBinary(argv, std::chrono::seconds(120));
  };
  RunResult init = run({pg->bin_ + "/initdb", "-D", data.string(), "-U", "vantu", "-A", "trust",
                        "-E", "UTF8", "--no-locale", "--no-sync"});
  if (!init.exited || init.exitCode != 0) {
    ADD_FAILURE() << "initdb failed:\n" << init.out << init.err;
    return nullptr;
  }
  pg->port_ = pg->reservedPort_.port();
  std::string options =
      "-p " + std::to_string(pg->port_) +
      " -c listen_addresses=127.0.0.1 -c unix_socket_directories=" + pg->dir_.path().string() +
      " -c fsync=off -c synchronous_commit=off -c full_page_writes=off";
  RunResult started = run({pg->bin_ + "/pg_ctl", "-D", data.string(), "-o", options, "-l",
                           (pg->dir_.path() / "log").string(), "-w", "-t", "60", "start"});
  if (!started.exited || started.exitCode != 0) {
    ADD_FAILURE() << "pg_ctl start failed:\n" << started.out << started.err << pg->Log();
    return nullptr;
  }
  pg->running_ = true;
  return pg;
}

PostgresServer::~PostgresServer() {
  if (!running_) return;
  std::vector<std::string> argv = asUser_;
  for (std::string word :
       {bin_ + "/pg_ctl", std::string("-D"), (dir_.path() / "data").string(), std::string("-m"),
        std::string("immediate"), std::string("-w"), std::string("stop")}) {
    argv.push_back(word);
  }
  (void)RunBinary(argv, std::chrono::seconds(60));
}

std::string PostgresServer::NewDatabase() {
  std::string name = "db" + std::to_string(++databases_);
  std::vector<std::string> argv = asUser_;
  for (std::string word :
       {bin_ + "/createdb", std::string("-h"), std::string("127.0.0.1"), std::string("-p"),
        std::to_string(port_), std::string("-U"), std::string("vantu"), name}) {
    argv.push_back(word);
  }
  RunResult r = RunBinary(argv, std::chrono::seconds(60));
  if (!r.exited || r.exitCode != 0) {
    ADD_FAILURE() << "createdb failed:\n" << r.out << r.err << Log();
    return "";
  }
  return "postgres://vantu@127.0.0.1:" + std::to_string(port_) + "/" + name;
}

std::string PostgresServer::Log() const {
  std::ifstream in(dir_.path() / "log");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace vantu::testsupport
