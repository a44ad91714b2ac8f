// argv_scrub.h: hides option values in the process's own argument memory.
//
// The kernel shows a process's arguments to every local user (ps,
// /proc/<pid>/cmdline) by reading them from the process's memory, so a
// secret given on the command line stays readable for as long as the process
// runs. HideOptionValue() overwrites the value's bytes in place; the option
// name and the value's length stay visible, nothing moves.
//
//   parser.ParseOrExit(argc, argv);  // parses copies of the arguments
//   HideOptionValue(argc, argv, parser, "token");
//
// Call it on the main thread before any other thread exists: nothing else may
// read argv meanwhile. Not thread-safe.
#pragma once

#include <string_view>

#include "platform/option_parser.h"

namespace vantu {

// Every byte of each value `parser` read for option `name` becomes 'x':
// "-name=value" and "--name=value" after the "=", "-name value" and "--name
// value" in the next argument, every occurrence (a later one wins in the
// parser, but an earlier one is no less secret). `parser` has parsed
// argv[1..argc) (ParseOrExit(argc, argv), or Parse of a copy of those), so
// the bytes hidden are exactly those it read as the value, and an argument it
// read otherwise or left unparsed is never touched. An empty value changes
// nothing.
void HideOptionValue(int argc, char** argv, const OptionParser& parser, std::string_view name);

}  // namespace vantu
