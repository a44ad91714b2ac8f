#include "support/captured_log.h"

#include <gtest/gtest.h>

#include <regex>

namespace vantu::testsupport {

std::vector<std::string> LogMessages(std::string_view output) {
  static const std::regex kHeader(
      R"(^\[vantu-agent\] \d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} )");
  std::vector<std::string> messages;
  while (!output.empty()) {
    size_t nl = output.find('\n');
    EXPECT_NE(nl, std::string_view::npos) << "unterminated line: " << output;
    const std::string line(output.substr(0, nl));
    output.remove_prefix(nl == std::string_view::npos ? output.size() : nl + 1);
    std::smatch m;
    if (std::regex_search(line, m, kHeader)) {
      messages.push_back(m.suffix());
    } else {
      ADD_FAILURE() << "line without header: " << line;
    }
  }
  return messages;
}

}  // namespace vantu::testsupport
