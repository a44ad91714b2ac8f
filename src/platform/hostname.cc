#include "platform/hostname.h"

#include <limits.h>
#include <unistd.h>

namespace vantu {

std::string KernelHostname() {
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "unknown";
  return name;
}

}  // namespace vantu
