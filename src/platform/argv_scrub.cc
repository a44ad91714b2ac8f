#include "platform/argv_scrub.h"

#include <cstring>

namespace vantu {

namespace {

void overwrite(char* value) { std::memset(value, 'x', std::strlen(value)); }

}  // namespace

void HideOptionValue(int argc, char** argv, std::string_view name) {
  int pos = 1;
  while (pos < argc) {
    char* arg = argv[pos];
    const std::string_view text(arg);
    if (text.size() < 2 || text[0] != '-') return;  // a non-option, "-" included
    size_t dashes = 1;
    if (text[1] == '-') {
      if (text.size() == 2) return;  // "--" ends the options
      dashes = 2;
    }
    std::string_view given = text.substr(dashes);
    if (given.empty() || given[0] == '-' || given[0] == '=') return;  // bad flag syntax
    ++pos;
    if (size_t eq = given.find('='); eq != std::string_view::npos) {
      if (given.substr(0, eq) == name) overwrite(arg + dashes + eq + 1);
      continue;
    }
    if (pos >= argc) return;  // the option lacks its value
    if (given == name) overwrite(argv[pos]);
    ++pos;
  }
}

}  // namespace vantu
