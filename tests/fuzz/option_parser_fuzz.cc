// Any command line (the input split at NUL bytes into arguments): parsing
// never crashes, an error always says why, and the usage text can be made.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_util.h"
#include "platform/option_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args;
  for (size_t start = 0; start <= input.size();) {
    size_t end = input.find('\0', start);
    if (end == std::string_view::npos) end = input.size();
    args.emplace_back(input.substr(start, end - start));
    start = end + 1;
  }

  vantu::OptionParser parser("./agent");
  std::string server, token, hostname;
  int64_t interval = 0;
  parser.AddString(&server, "server", "http://127.0.0.1:8080", "server");
  parser.AddInt64(&interval, "interval", 10, "interval");
  parser.AddString(&token, "token", "", "token");
  parser.AddString(&hostname, "hostname", "", "hostname");
  auto outcome = parser.Parse(args);
  using Status = vantu::OptionParser::Status;
  if (outcome.status == Status::kError)
    vantu::fuzz::Check(!outcome.message.empty(), "error has a reason");
  if (outcome.status == Status::kOk)
    vantu::fuzz::Check(parser.Remaining().size() <= args.size(), "remaining");
  vantu::fuzz::Check(parser.Usage().starts_with("Usage of ./agent:\n"), "usage text");

  // Every integer literal either parses or says why.
  for (const auto& a : args) {
    auto n = vantu::ParseInteger(a);
    if (!n) {
      const std::string& m = n.error().Message();
      vantu::fuzz::Check(m == "parse error" || m == "value out of range", "integer error wording");
    }
  }
  return 0;
}
