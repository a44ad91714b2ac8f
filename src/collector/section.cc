#include "collector/section.h"

#include <utility>

namespace vantu::collector {

SectionFailure Section::Failure(std::string_view prefix, const Error& error) {
  std::string line(prefix);
  line += error.Message();
  return {std::move(line), error};
}

}  // namespace vantu::collector
