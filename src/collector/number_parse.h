// number_parse.h: the whole-number forms of the /proc files.
//
// Each parser takes the entire text of one field: no sign unless noted, no
// surrounding space, no prefix, and a value that fits the type. A field that
// is not such a number gives nullopt: the /proc parsers skip such fields and
// lines, so it is an answer, not an error. Pure and thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace vantu::collector {

// Unsigned decimal, digits only, within 64 bits.
std::optional<uint64_t> ParseUint64(std::string_view s);
// Unsigned hexadecimal, either case, within 32 bits.
std::optional<uint32_t> ParseHexUint32(std::string_view s);
// Signed decimal with an optional leading + or -, within 64 bits.
std::optional<int64_t> ParseInt64(std::string_view s);

}  // namespace vantu::collector
