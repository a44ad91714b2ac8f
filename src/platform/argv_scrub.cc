#include "platform/argv_scrub.h"

#include <cstring>

namespace vantu {

void HideOptionValue(int argc, char** argv, const OptionParser& parser, std::string_view name) {
  for (const OptionParser::ValuePosition& at : parser.ValuePositions(name)) {
    const size_t index = at.arg + 1;  // the parser saw argv from argv[1] on
    if (index >= static_cast<size_t>(argc)) continue;
    char* arg = argv[index];
    const size_t size = std::strlen(arg);
    if (at.offset < size) std::memset(arg + at.offset, 'x', size - at.offset);
  }
}

}  // namespace vantu
