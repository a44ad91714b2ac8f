// vantu-server: the backend of vantu-agent, over SQLite or PostgreSQL.
// Usage: vantu-server [-listen host:port] [-db sqlite:PATH|postgres://...]
// [-token t] [-max-result-mib n] [-metrics-stale-after seconds]
// [-lease-grace seconds] [-lease-without-limit seconds] [-claim-lifetime seconds]
// [-name NAME] [-retention-days days] [-result-max-bytes bytes] [-trusted-proxy a,b]
// Without -token the token may come from the systemd credential "token"
// ($CREDENTIALS_DIRECTORY).
//        vantu-server token add HOST | revoke HOST | add-operator NAME -role read|run |
//                           revoke-operator NAME | list   [-db URL]
// issues and revokes the tokens of the store (tokens.h); a new token is
// printed once, alone on standard output.

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/argv_scrub.h"
#include "platform/error.h"
#include "platform/logger.h"
#include "platform/option_parser.h"
#include "platform/signals.h"
#include "platform/small_file.h"
#include "platform/time_format.h"
#include "platform/unique_fd.h"
#include "server.h"
#include "tokens.h"

namespace {

struct Options {
  std::string listen;
  std::string db;
  std::string token;
  bool tokenGiven = false;  // -token on the command line, even with an empty value
  int64_t maxResultMiB = 0;
  int64_t metricsStaleSeconds = 0;
  int64_t leaseGraceSeconds = 0;
  int64_t leaseWithoutLimitSeconds = 0;
  int64_t retentionDays = 0;
  int64_t resultMaxBytes = 0;
  int64_t claimLifetimeSeconds = 0;
  std::string name;
  std::vector<std::string> trustedProxies;
};

// "a,b" as its non-empty parts.
std::vector<std::string> splitList(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    size_t comma = text.find(',');
    if (comma != 0) out.emplace_back(text.substr(0, comma));
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

// The -db option of the server and of its token commands.
void addDBOption(vantu::OptionParser& parser, std::string* db) {
  parser.AddString(
      db, "db", "",
      "the store: sqlite:PATH (a file, made when missing) or postgres://... (libpq's\n"
      "URI); default sqlite:$STATE_DIRECTORY/vantu.db",
      [](std::string_view value) -> std::expected<void, vantu::Error> {
        bool sqlite = value.starts_with("sqlite:") && value.size() > 7;
        if (sqlite || value.starts_with("postgres://") || value.starts_with("postgresql://")) {
          return {};
        }
        return std::unexpected(
            vantu::Error(vantu::ErrorCode::kInvalidArgument, "want sqlite:PATH or postgres://..."));
      });
}

// The database when -db is not given: vantu.db in the service's state
// directory (the first of $STATE_DIRECTORY's), or empty without one.
std::string defaultDB() {
  const char* dirs = std::getenv("STATE_DIRECTORY");
  if (dirs == nullptr || *dirs == '\0') return "";
  std::string_view first(dirs);
  first = first.substr(0, first.find(':'));
  return "sqlite:" + std::string(first) + "/vantu.db";
}

struct HostPort {
  std::string host;
  int port = 0;
};

// "127.0.0.1:8080", "[::1]:8080", ":8080" (all interfaces); kInvalidArgument
// "want host:port" for anything else.
std::expected<HostPort, vantu::Error> splitHostPort(std::string_view listen) {
  const vantu::Error invalid(vantu::ErrorCode::kInvalidArgument, "want host:port");
  auto colon = listen.rfind(':');
  if (colon == std::string_view::npos) return std::unexpected(invalid);
  std::string host(listen.substr(0, colon));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  if (host.empty()) host = "0.0.0.0";
  std::string_view portText = listen.substr(colon + 1);
  if (portText.empty() || portText.size() > 5 ||
      portText.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::unexpected(invalid);
  }
  int port = std::stoi(std::string(portText));
  if (port > 65535) return std::unexpected(invalid);
  return HostPort{std::move(host), port};
}

// The command line, the token hidden in argv once read; exits 0 after the usage text for -h, 2 with
// the reason and the usage text for a bad one.
Options parseOptions(int argc, char** argv) {
  Options opts;
  vantu::OptionParser parser(argc > 0 ? argv[0] : "vantu-server");
  parser.AddString(&opts.listen, "listen", "127.0.0.1:8080",
                   "address to listen on, host:port; port 0 picks a free one",
                   [](std::string_view value) -> std::expected<void, vantu::Error> {
                     if (auto address = splitHostPort(value); !address)
                       return std::unexpected(address.error());
                     return {};
                   });
  addDBOption(parser, &opts.db);
  parser.AddString(
      &opts.token, "token", "",
      "bearer token every agent request must carry; also guards the operator API, /metrics\n"
      "and the dashboard (any user name, the token as password)",
      [&opts](std::string_view) {
        opts.tokenGiven = true;
        return std::expected<void, vantu::Error>();
      });
  parser.AddInt64(&opts.maxResultMiB, "max-result-mib", 256,
                  "largest task result kept, in MiB; a larger one marks its task failed");
  parser.AddInt64(&opts.metricsStaleSeconds, "metrics-stale-after", 300,
                  "seconds after its last report that /metrics leaves a host out");
  parser.AddInt64(&opts.leaseGraceSeconds, "lease-grace", 120,
                  "seconds past its time limit that a dispatched task waits for its result\n"
                  "before it is marked lost");
  parser.AddInt64(&opts.leaseWithoutLimitSeconds, "lease-without-limit", 86400,
                  "seconds a dispatched task without a time limit waits for its result");
  parser.AddInt64(&opts.retentionDays, "retention-days", 30,
                  "days a finished task (its result) and a chart point are kept; 0 keeps them\n"
                  "forever");
  parser.AddInt64(&opts.resultMaxBytes, "result-max-bytes", 1024 * 1024,
                  "bytes of a task's output kept; a longer one is kept cut, with a marker\n"
                  "(0: whole)");
  parser.AddInt64(&opts.claimLifetimeSeconds, "claim-lifetime", 60,
                  "seconds a poll's tasks wait for their answer to be written before they count\n"
                  "as dispatched (a server process that died meanwhile)");
  parser.AddString(&opts.name, "name", "",
                   "this process's name in /metrics' process label; default host name:pid");
  std::string trusted;
  parser.AddString(&trusted, "trusted-proxy", "",
                   "addresses of proxies (a,b) whose X-Forwarded-For names the client in the\n"
                   "task trail, and whose X-Forwarded-Proto: https makes the login cookie Secure",
                   [](std::string_view value) -> std::expected<void, vantu::Error> {
                     for (const std::string& address : splitList(value)) {
                       unsigned char buf[16];
                       if (inet_pton(AF_INET, address.c_str(), buf) != 1 &&
                           inet_pton(AF_INET6, address.c_str(), buf) != 1) {
                         return std::unexpected(vantu::Error(vantu::ErrorCode::kInvalidArgument,
                                                             "want IP addresses, a,b"));
                       }
                     }
                     return {};
                   });
  parser.ParseOrExit(argc, argv);
  opts.trustedProxies = splitList(trusted);
  // The parser read copies: the token's bytes in argv, which ps and
  // /proc/<pid>/cmdline show every local user, become x's before any thread
  // exists.
  vantu::HideOptionValue(argc, argv, parser, "token");
  for (const auto& [name, value] : {std::pair{"max-result-mib", opts.maxResultMiB},
                                    std::pair{"metrics-stale-after", opts.metricsStaleSeconds},
                                    std::pair{"lease-grace", opts.leaseGraceSeconds},
                                    std::pair{"lease-without-limit", opts.leaseWithoutLimitSeconds},
                                    std::pair{"claim-lifetime", opts.claimLifetimeSeconds}}) {
    // 2^40 MiB and 2^40 s are beyond any use and keep the products in range.
    if (value < 1 || value > (int64_t{1} << 40)) {
      std::fprintf(stderr, "invalid value \"%lld\" for flag -%s: want a positive number\n",
                   static_cast<long long>(value), name);
      std::fputs(parser.Usage().c_str(), stderr);
      std::exit(2);
    }
  }
  for (const auto& [name, value] : {std::pair{"retention-days", opts.retentionDays},
                                    std::pair{"result-max-bytes", opts.resultMaxBytes}}) {
    if (value < 0 || value > (int64_t{1} << 40)) {
      std::fprintf(stderr, "invalid value \"%lld\" for flag -%s: want 0 or a positive number\n",
                   static_cast<long long>(value), name);
      std::fputs(parser.Usage().c_str(), stderr);
      std::exit(2);
    }
  }
  if (opts.db.empty()) opts.db = defaultDB();
  if (opts.db.empty()) {
    std::fputs("vantu-server: no -db given and no $STATE_DIRECTORY to keep vantu.db in\n", stderr);
    std::fputs(parser.Usage().c_str(), stderr);
    std::exit(2);
  }
  return opts;
}

// Where systemd puts the credentials it hands a service (LoadCredential=),
// and the name of the one taken as the token when no -token is given, so
// that the token is on no command line and in no environment.
constexpr const char* kCredentialsDirectoryVariable = "CREDENTIALS_DIRECTORY";
constexpr std::string_view kTokenCredential = "token";
// Far beyond any token; a larger file is not one.
constexpr size_t kMaxTokenBytes = 64 * 1024;

// The token credential in `directory`: the contents of `directory`/token
// with one trailing newline removed (as `echo` writes it), nothing else
// trimmed. nullopt when there is no such file (the directory may hold other
// credentials only). A symbolic link, anything but a regular file, a file
// over kMaxTokenBytes and an empty token are errors: an empty token would
// leave every agent endpoint and the operator API open.
[[nodiscard]] std::expected<std::optional<std::string>, std::string> readTokenCredential(
    std::string_view directory) {
  std::string path(directory);
  if (!path.ends_with('/')) path += '/';
  path += kTokenCredential;
  auto token = vantu::ReadSmallFile(path, {.maxBytes = kMaxTokenBytes, .regularOnly = true});
  if (!token) {
    if (token.error().Code() == vantu::ErrorCode::kNotFound) return std::nullopt;
    return std::unexpected(token.error().Message());
  }
  if (token->ends_with('\n')) token->pop_back();
  if (token->empty()) return std::unexpected(path + ": empty");
  return std::move(*token);
}

// The store's address as the log shows it: a PostgreSQL URI without its
// password.
std::string shownDB(const std::string& db) {
  auto scheme = db.find("://");
  auto at = db.find('@');
  if (scheme == std::string::npos || at == std::string::npos) return db;
  auto colon = db.find(':', scheme + 3);
  if (colon == std::string::npos || colon > at) return db;
  return db.substr(0, colon) + ":xxxx" + db.substr(at);
}

bool isLoopback(const std::string& host) {
  return host == "localhost" || host == "::1" || host.starts_with("127.");
}

// "vantu-server token ...": exits 0 when done, 1 when the store refused or
// failed, 2 for a bad command line.
int tokenCommand(int argc, char** argv) {
  const std::string usage =
      "usage: vantu-server token add HOST | revoke HOST | add-operator NAME -role read|run |\n"
      "                          revoke-operator NAME | list   [-db URL]\n";
  std::vector<std::string> args(argv + 2, argv + argc);
  if (args.empty()) {
    std::fputs(usage.c_str(), stderr);
    return 2;
  }
  std::string verb = args.front();
  args.erase(args.begin());
  if (verb == "-h" || verb == "-help" || verb == "--h" || verb == "--help") {
    std::fputs(usage.c_str(), stderr);
    return 0;
  }
  std::string db;
  std::string role;
  vantu::OptionParser parser("vantu-server token " + verb);
  addDBOption(parser, &db);
  parser.AddString(&role, "role", "", "an operator's role: read or run");
  // Options before and after the name.
  std::string name;
  for (int pass = 0; pass < 2; ++pass) {
    auto outcome = parser.Parse(args);
    if (outcome.status == vantu::OptionParser::Status::kHelp) {
      std::fputs((usage + parser.Usage()).c_str(), stderr);
      return 0;
    }
    if (outcome.status == vantu::OptionParser::Status::kError) {
      std::fprintf(stderr, "%s\n%s", outcome.message.c_str(), usage.c_str());
      return 2;
    }
    args = parser.Remaining();
    if (pass == 0 && !args.empty()) {
      name = args.front();
      args.erase(args.begin());
    }
  }
  bool wantsName = verb != "list";
  bool known = verb == "add" || verb == "revoke" || verb == "add-operator" ||
               verb == "revoke-operator" || verb == "list";
  std::optional<vantu::server::OperatorRole> parsedRole = vantu::server::ParseRole(role);
  const char* problem = nullptr;
  if (!known) {
    problem = "unknown token command";
  } else if (!args.empty() || (wantsName == name.empty())) {
    problem = wantsName ? "want one name" : "list takes no name";
  } else if (verb == "add-operator" && !parsedRole) {
    problem = "add-operator needs -role read or -role run";
  } else if (verb != "add-operator" && !role.empty()) {
    problem = "-role is for add-operator only";
  }
  if (problem != nullptr) {
    std::fprintf(stderr, "vantu-server token: %s\n%s", problem, usage.c_str());
    return 2;
  }
  if (db.empty()) db = defaultDB();
  if (db.empty()) {
    std::fprintf(stderr, "vantu-server token: no -db given and no $STATE_DIRECTORY\n%s",
                 usage.c_str());
    return 2;
  }
  auto store = vantu::server::OpenStore(db);
  if (!store) {
    std::fprintf(stderr, "vantu-server token: %s\n", store.error().Message().c_str());
    return 1;
  }
  using vantu::server::TokenKind;
  auto now = vantu::server::Clock::now();
  TokenKind kind =
      verb.find("operator") != std::string::npos ? TokenKind::kOperator : TokenKind::kHost;
  const char* what = kind == TokenKind::kHost ? "host" : "operator";
  if (verb == "add" || verb == "add-operator") {
    auto token = vantu::server::IssueToken(
        **store, kind, name, parsedRole.value_or(vantu::server::OperatorRole::kRead), now);
    if (!token) {
      std::fprintf(stderr, "vantu-server token: %s\n", token.error().Message().c_str());
      return 1;
    }
    // The only time the token is seen: the store keeps its hash.
    std::printf("%s\n", token->c_str());
    std::fprintf(stderr, "vantu-server token: a new token for %s %s; it is not shown again\n", what,
                 name.c_str());
    return 0;
  }
  if (verb == "revoke" || verb == "revoke-operator") {
    auto revoked = (*store)->RevokeToken(kind, name, now);
    if (!revoked) {
      std::fprintf(stderr, "vantu-server token: %s\n", revoked.error().Message().c_str());
      return 1;
    }
    if (!*revoked) {
      std::fprintf(stderr, "vantu-server token: %s %s has no token\n", what, name.c_str());
      return 1;
    }
    std::fprintf(stderr, "vantu-server token: the token of %s %s is revoked\n", what, name.c_str());
    return 0;
  }
  auto tokens = (*store)->ListTokens();
  if (!tokens) {
    std::fprintf(stderr, "vantu-server token: %s\n", tokens.error().Message().c_str());
    return 1;
  }
  for (const auto& t : *tokens) {
    std::printf(
        "%s\t%s\t%s\t%s\t%s\n", t.Kind == TokenKind::kHost ? "host" : "operator", t.Name.c_str(),
        t.Kind == TokenKind::kHost ? "-" : std::string(vantu::server::RoleName(t.Role)).c_str(),
        vantu::FormatRFC3339(t.CreatedAt).c_str(),
        t.RevokedAt ? ("revoked " + vantu::FormatRFC3339(*t.RevokedAt)).c_str() : "live");
  }
  return 0;
}

int run(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "token") return tokenCommand(argc, argv);
  Options opts = parseOptions(argc, argv);
  vantu::Logger logger(1, "[vantu-server] ");
  const char* credentials = std::getenv(kCredentialsDirectoryVariable);
  bool tokenFromCredential = false;
  if (!opts.tokenGiven && credentials != nullptr && *credentials != '\0') {
    auto credential = readTokenCredential(credentials);
    if (!credential) logger.Fatalf("cannot read the token credential: {}", credential.error());
    if (*credential) {
      opts.token = std::move(**credential);
      tokenFromCredential = true;
    }
  }
  // The parser checked a given address, and the default is a valid one.
  auto [host, port] = splitHostPort(opts.listen).value();

  // SIGINT and SIGTERM are taken by the signal canceller's thread; every
  // other thread inherits the blocked mask.
  vantu::BlockShutdownSignals();

  auto store = vantu::server::OpenStore(
      opts.db, {.LeaseGrace = std::chrono::seconds(opts.leaseGraceSeconds),
                .LeaseWithoutLimit = std::chrono::seconds(opts.leaseWithoutLimitSeconds),
                .ClaimLifetime = std::chrono::seconds(opts.claimLifetimeSeconds),
                .MaintenanceEvery = std::chrono::seconds(5),
                .Log = [&logger](std::string_view line) { logger.Print(line); },
                .Retention = std::chrono::hours(24 * opts.retentionDays),
                .ResultMaxBytes = static_cast<size_t>(opts.resultMaxBytes)});
  if (!store) {
    logger.Fatalf("{}", store.error().Message());
  }
  logger.Printf("store: {} (schema version {})", shownDB(opts.db),
                vantu::server::CurrentSchemaVersion());
  logger.Printf("retention: finished tasks and chart points {}; outputs {}",
                opts.retentionDays == 0 ? std::string("kept forever")
                                        : fmt::format("kept {} days", opts.retentionDays),
                opts.resultMaxBytes == 0 ? std::string("kept whole")
                                         : fmt::format("cut after {} bytes", opts.resultMaxBytes));

  vantu::server::Server server(
      {.Storage = std::move(*store),
       .Token = opts.token,
       .MaxResultBytes = static_cast<size_t>(opts.maxResultMiB) * 1024 * 1024,
       .MetricsStaleAfter = std::chrono::seconds(opts.metricsStaleSeconds),
       .Log = [&logger](std::string_view line) { logger.Print(line); },
       .ProcessName = opts.name,
       .TrustedProxies = opts.trustedProxies});
  auto bound = server.Bind(host, port);
  if (!bound) {
    logger.Fatalf("{}", bound.error().Message());
  }
  std::string shownHost = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  std::string base =
      fmt::format("http://{}:{}", shownHost == "0.0.0.0" ? "127.0.0.1" : shownHost, *bound);
  // Tokens issued into the store (by "vantu-server token", also while a
  // server runs) are asked for from the first one on; the shared token
  // stays good beside them.
  auto issued = server.store().AnyTokens();
  if (!issued) logger.Fatalf("{}", issued.error().Message());
  bool fleet = !opts.token.empty();
  logger.Printf("auth: {}", fleet && *issued ? "per-host tokens and the shared fleet token"
                            : fleet          ? "shared fleet token"
                            : *issued        ? "per-host tokens"
                                             : "none");
  logger.Printf("listening on {}:{} (agent token {})", shownHost, *bound,
                fleet || *issued ? "on" : "off");
  logger.Printf("dashboard: {}/", base);
  if (tokenFromCredential) {
    logger.Printf("agent token from the credential {}/{}", credentials, kTokenCredential);
  }
  if (!fleet && !*issued && !isLoopback(host)) {
    logger.Print(
        "warning: not on loopback and no -token: anyone who reaches this port can run commands "
        "on every agent that polls it");
  }

  // Declared after the server, so its thread is joined before the server goes.
  auto signals = vantu::SignalCanceller::Start([&server] { server.Stop(); });
  if (!signals) {
    logger.Fatalf("{}", signals.error().Message());
  }
  server.Serve();
  logger.Print("stopped");
  return 0;
}

}  // namespace

// Nothing is expected to throw past run(); if something does (a thread that
// cannot start, memory), the server says so and exits 1 instead of
// aborting.
int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vantu-server: %s\n", e.what());
    return 1;
  }
}
