// The one fmt function the collectors and the report model call, compiled
// into this tool from fmt's headers, so that the tool does not load libfmt
// (and with it the shared libstdc++) at each start: a collection timed as a
// process should measure the collection, not the dynamic loader.
#define FMT_HEADER_ONLY 1
#include <fmt/format.h>

namespace vantu::collecttool {

// Taking the address makes the compiler emit the inline definition, which
// the linker then uses for the platform library's reference.
extern const auto kVformat =
    static_cast<std::string (*)(fmt::string_view, fmt::format_args)>(&fmt::vformat);

}  // namespace vantu::collecttool
