#include "agent/startup.h"

#include <limits.h>
#include <unistd.h>

#include <algorithm>

#include "build_info.h"
#include "platform/option_parser.h"
#include "platform/text.h"

namespace vantu::agent {

std::string maskToken(std::string_view token) {
  if (token.empty()) return "(empty)";
  if (token.size() <= 4) return "****";
  return std::string(token.substr(0, 4)) + "****";
}

std::string resolveHostname(std::string_view option) {
  if (!option.empty()) return std::string(option);
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "unknown";
  return name;
}

Startup Start(int argc, char** argv) {
  std::string server;
  int64_t interval = 0;
  std::string token;
  std::string hostnameOption;

  OptionParser parser(argc > 0 ? argv[0] : "vantu-agent");
  parser.AddString(&server, "server", std::string(kDefaultServer),
                   "Vantu 后端上报地址（含 scheme 与端口）");
  parser.AddInt64(&interval, "interval", 10, "采集与上报间隔，单位：秒");
  parser.AddString(&token, "token", "", "Bearer 鉴权令牌");
  parser.AddString(&hostnameOption, "hostname", "", "上报主机名，默认使用系统主机名");
  parser.ParseOrExit(argc, argv);

  auto logger = std::make_unique<Logger>(STDOUT_FILENO, std::string(Logger::kAgentPrefix));
  std::string hostname = resolveHostname(hostnameOption);

  if (server.empty()) logger->Fatal("参数 -server 不能为空");
  if (interval < 1) logger->Fatalf("参数 -interval 必须 >= 1，当前为 {}", interval);

  logger->Printf("Vantu Agent 启动: version={} buildTime={}", buildinfo::kVersion,
                 buildinfo::kBuildTime);
  // The line shows the interval as given; only the value handed on is
  // clamped, so that the schedule's nanosecond arithmetic cannot overflow.
  logger->Printf("配置: server={} interval={}s hostname={} token={}", server, interval,
                 Quote(hostname), maskToken(token));

  Settings settings{std::move(server), std::min(interval, kMaxIntervalSeconds), std::move(token),
                    std::move(hostname)};
  return Startup{std::move(settings), std::move(logger)};
}

}  // namespace vantu::agent
