// hostname.h: the kernel's host name, as the agent reports it when no
// -hostname is given.
//
// Thread-safe; one system call, does not block.
#pragma once

#include <string>

namespace vantu {

// The kernel's host name, or "unknown" when it cannot be read or is empty.
std::string KernelHostname();

}  // namespace vantu
