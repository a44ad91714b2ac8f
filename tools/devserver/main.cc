// vantu-devserver: a development backend for vantu-agent that keeps
// everything in memory. Usage: vantu-devserver [-listen host:port] [-token t]
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "platform/logger.h"
#include "server.h"

namespace {

constexpr char kUsage[] =
    "Usage of %s:\n"
    "  -listen string\n"
    "    \taddress to listen on, host:port; port 0 picks a free one (default \"127.0.0.1:8080\")\n"
    "  -token string\n"
    "    \tbearer token every agent request must carry; also guards the operator API, /metrics\n"
    "    \tand the dashboard (any user name, the token as password)\n";

struct Options {
  std::string listen = "127.0.0.1:8080";
  std::string token;
};

[[noreturn]] void usage(const char* argv0, int status) {
  std::fprintf(stderr, kUsage, argv0);
  std::exit(status);
}

Options parseOptions(int argc, char** argv) {
  Options opts;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--") break;
    if (arg.size() < 2 || arg[0] != '-') break;
    arg.remove_prefix(arg.starts_with("--") ? 2 : 1);
    std::string name(arg.substr(0, arg.find('=')));
    if (name == "h" || name == "help") usage(argv[0], 0);
    std::string* target = name == "listen" ? &opts.listen : name == "token" ? &opts.token : nullptr;
    if (target == nullptr) {
      std::fprintf(stderr, "flag provided but not defined: -%s\n", name.c_str());
      usage(argv[0], 2);
    }
    if (auto eq = arg.find('='); eq != std::string_view::npos) {
      *target = std::string(arg.substr(eq + 1));
    } else if (i + 1 < argc) {
      *target = argv[++i];
    } else {
      std::fprintf(stderr, "flag needs an argument: -%s\n", name.c_str());
      usage(argv[0], 2);
    }
  }
  return opts;
}

// "127.0.0.1:8080", "[::1]:8080", ":8080" (all interfaces).
bool splitHostPort(const std::string& listen, std::string& host, int& port) {
  auto colon = listen.rfind(':');
  if (colon == std::string::npos) return false;
  host = listen.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) host = "0.0.0.0";
  std::string portText = listen.substr(colon + 1);
  if (portText.empty() || portText.size() > 5 || portText.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  port = std::stoi(portText);
  return port <= 65535;
}

bool isLoopback(const std::string& host) {
  return host == "localhost" || host == "::1" || host.starts_with("127.");
}

}  // namespace

int main(int argc, char** argv) {
  Options opts = parseOptions(argc, argv);
  vantu::Logger logger(1, "[vantu-devserver] ");
  std::string host;
  int port = 0;
  if (!splitHostPort(opts.listen, host, port)) {
    std::fprintf(stderr, "invalid value \"%s\" for flag -listen: want host:port\n", opts.listen.c_str());
    usage(argv[0], 2);
  }

  // SIGINT and SIGTERM are taken by a thread of their own; every other thread
  // inherits the blocked mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  vantu::devserver::Server server({.Token = opts.token, .Log = [&logger](std::string_view line) {
                                     logger.Print(line);
                                   }});
  auto bound = server.Bind(host, port);
  if (!bound) {
    logger.Fatalf("{}", bound.error().Message());
  }
  std::string shownHost = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  std::string base = fmt::format("http://{}:{}", shownHost == "0.0.0.0" ? "127.0.0.1" : shownHost, *bound);
  logger.Printf("listening on {}:{} (agent token {})", shownHost, *bound, opts.token.empty() ? "off" : "on");
  logger.Printf("dashboard: {}/", base);
  if (opts.token.empty() && !isLoopback(host)) {
    logger.Print("warning: not on loopback and no -token: anyone who reaches this port can run commands "
                 "on every agent that polls it");
  }

  std::thread([&server, stopSignals] {
    int sig = 0;
    sigwait(&stopSignals, &sig);
    server.Stop();
  }).detach();
  server.Serve();
  logger.Print("stopped");
  return 0;
}
