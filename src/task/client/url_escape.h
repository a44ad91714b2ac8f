// url_escape.h: escaping of text placed in a URL, byte by byte over UTF-8.
//
// Hexadecimal digits are upper-case. Pure functions, thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace vantu::task {

// For a query value: keeps A-Z a-z 0-9 - _ . ~, turns a space into +, writes
// every other byte as %XX ("web 01" -> "web+01").
std::string QueryEscape(std::string_view s);

// For one path segment: keeps A-Z a-z 0-9 - _ . ~ $ & + : = @, writes every
// other byte, the space and / ; , ? included, as %XX ("a/b c" -> "a%2Fb%20c").
std::string PathEscape(std::string_view s);

}  // namespace vantu::task
