// argv_scrub.h: hides option values in the process's own argument memory.
//
// The kernel shows a process's arguments to every local user (ps,
// /proc/<pid>/cmdline) by reading them from the process's memory, so a
// secret given on the command line stays readable for as long as the process
// runs. HideOptionValue() overwrites the value's bytes in place; the option
// name and the value's length stay visible, nothing moves.
//
//   std::vector<std::string> args(argv, argv + argc);  // parse this copy
//   HideOptionValue(argc, argv, "token");
//
// Call it on the main thread before any other thread exists: nothing else may
// read argv meanwhile. Not thread-safe.
#pragma once

#include <string_view>

namespace vantu {

// Every byte of each value given to option `name` in argv[1..argc) becomes
// 'x': "-name=value" and "--name=value" after the "=", "-name value" and
// "--name value" in the next argument, every occurrence (a later one wins in
// the parser, but an earlier one is no less secret). Arguments are walked by
// OptionParser's rules, with every option taking a value, as all of the
// agent's do: the walk stops at the first non-option, after a lone "--" and
// at an argument the parser would reject as bad syntax, so an argument the
// parser reads as a value or leaves unparsed is never touched. An empty value
// and an option without a value change nothing.
void HideOptionValue(int argc, char** argv, std::string_view name);

}  // namespace vantu
