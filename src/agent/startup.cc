#include "agent/startup.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <optional>
#include <system_error>

#include "build_info.h"
#include "platform/argv_scrub.h"
#include "platform/hostname.h"
#include "platform/option_parser.h"
#include "platform/small_file.h"
#include "platform/text.h"

namespace vantu::agent {

std::string MaskToken(std::string_view token) {
  if (token.empty()) return "(empty)";
  if (token.size() <= 4) return "****";
  return std::string(token.substr(0, 4)) + "****";
}

std::string ResolveHostname(std::string_view option) {
  if (!option.empty()) return std::string(option);
  return KernelHostname();
}

std::expected<std::optional<std::string>, Error> ReadTokenCredential(std::string_view directory) {
  std::string path(directory);
  if (!path.ends_with('/')) path += '/';
  path += kTokenCredential;
  auto token = ReadSmallFile(path);
  if (!token) {
    if (token.error().Code() == ErrorCode::kNotFound) return std::nullopt;
    return std::unexpected(Error::Wrap("无法读取令牌凭据", token.error()));
  }
  if (token->ends_with('\n')) token->pop_back();
  return std::move(*token);
}

std::optional<int64_t> ParseSplay(const char* value) {
  if (value == nullptr || *value == '\0') return 0;
  std::string_view text(value);
  if (text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  int64_t seconds = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (ec == std::errc::result_out_of_range) return kMaxIntervalSeconds;
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return std::min(seconds, kMaxIntervalSeconds);
}

Startup Start(int argc, char** argv) {
  std::string server;
  int64_t interval = 0;
  std::string token;
  bool tokenGiven = false;  // -token on the command line, even with an empty value
  std::string hostnameOption;

  OptionParser parser(argc > 0 ? argv[0] : "vantu-agent");
  parser.AddString(&server, "server", std::string(kDefaultServer),
                   "Vantu 后端上报地址（含 scheme 与端口）");
  parser.AddInt64(&interval, "interval", 10, "采集与上报间隔，单位：秒");
  parser.AddString(&token, "token", "", "Bearer 鉴权令牌", [&tokenGiven](std::string_view) {
    tokenGiven = true;
    return std::expected<void, Error>();
  });
  parser.AddString(&hostnameOption, "hostname", "", "上报主机名，默认使用系统主机名");
  parser.ParseOrExit(argc, argv);
  // The parser read copies: the token's bytes in argv, which ps and
  // /proc/<pid>/cmdline show every local user for the life of the process,
  // become x's now, before any thread exists and before anything is logged.
  HideOptionValue(argc, argv, parser, "token");

  auto logger = std::make_unique<Logger>(STDOUT_FILENO, std::string(Logger::kAgentPrefix));
  std::string hostname = ResolveHostname(hostnameOption);

  if (server.empty()) logger->Fatal("参数 -server 不能为空");
  if (interval < 1) logger->Fatalf("参数 -interval 必须 >= 1，当前为 {}", interval);
  const char* splayText = std::getenv(kSplayVariable);
  std::optional<int64_t> splay = ParseSplay(splayText);
  if (!splay) {
    logger->Fatalf("环境变量 {} 必须是 >= 0 的整数秒数，当前为 {}", kSplayVariable,
                   Quote(splayText));
  }

  // A token systemd hands the service as a credential keeps it off every
  // command line; -token, when given at all, wins.
  const char* credentials = std::getenv(kCredentialsDirectoryVariable);
  if (!tokenGiven && credentials != nullptr && *credentials != '\0') {
    auto credential = ReadTokenCredential(credentials);
    if (!credential) Logger(STDERR_FILENO).Fatal(credential.error().Message());
    if (*credential) token = std::move(**credential);
  }

  std::optional<size_t> outputMax;
  if (const char* v = std::getenv(kTaskOutputMaxVariable); v != nullptr && *v != '\0') {
    const std::string_view text(v);
    size_t bytes = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), bytes);
    if (text.front() < '0' || text.front() > '9' || ec != std::errc() ||
        end != text.data() + text.size() || bytes < 1) {
      logger->Fatalf("环境变量 {} 必须为正整数（字节），当前为 {}", kTaskOutputMaxVariable,
                     Quote(text));
    }
    outputMax = bytes;
  }

  logger->Printf("Vantu Agent 启动: version={} buildTime={}", buildinfo::kVersion,
                 buildinfo::kBuildTime);
  // The line shows the interval as given; only the value handed on is
  // clamped, so that the schedule's nanosecond arithmetic cannot overflow.
  logger->Printf("配置: server={} interval={}s hostname={} token={}{}{}", server, interval,
                 Quote(hostname), MaskToken(token),
                 outputMax ? fmt::format(" task_output_max={}", *outputMax) : "",
                 *splay > 0 ? fmt::format(" splay={}s", *splay) : "");

  RunConfig config{.server = std::move(server),
                   .intervalSeconds = std::min(interval, kMaxIntervalSeconds),
                   .token = std::move(token),
                   .hostname = std::move(hostname)};
  if (outputMax) config.taskOutputMaxBytes = *outputMax;
  config.splaySeconds = *splay;
  return Startup{std::move(config), std::move(logger)};
}

}  // namespace vantu::agent
