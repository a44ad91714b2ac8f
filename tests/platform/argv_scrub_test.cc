#include "platform/argv_scrub.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/option_parser.h"

namespace vantu {
namespace {

// A writable argv over copies of `args` (program name first).
struct Argv {
  explicit Argv(const std::vector<std::string>& args) : storage(args) {
    for (std::string& s : storage) pointers.push_back(s.data());
    pointers.push_back(nullptr);
  }
  int argc() const { return static_cast<int>(storage.size()); }
  char** argv() { return pointers.data(); }
  // The arguments as they now read in memory, up to each one's NUL.
  std::vector<std::string> Read() const {
    std::vector<std::string> out;
    for (size_t i = 0; i + 1 < pointers.size(); ++i) out.emplace_back(pointers[i]);
    return out;
  }
  std::vector<std::string> storage;
  std::vector<char*> pointers;
};

// The agent's four options, as its start-up declares them.
struct Parsed {
  OptionParser::Status status;
  std::string server, token, hostname;
  int64_t interval;
};
void declareAgent(OptionParser& parser, Parsed& p) {
  parser.AddString(&p.server, "server", "http://127.0.0.1:8080", "");
  parser.AddInt64(&p.interval, "interval", 10, "");
  parser.AddString(&p.token, "token", "", "");
  parser.AddString(&p.hostname, "hostname", "", "");
}
Parsed parseAgent(const std::vector<std::string>& args) {
  Parsed p;
  OptionParser parser("agent");
  declareAgent(parser, p);
  std::vector<std::string> rest(args.begin() + 1, args.end());
  p.status = parser.Parse(rest).status;
  return p;
}

// Parses `a` as the agent does and hides what the parser read as the token.
void hideToken(Argv& a) {
  Parsed p;
  OptionParser parser("agent");
  declareAgent(parser, p);
  std::vector<std::string> rest(a.storage.begin() + 1, a.storage.end());
  (void)parser.Parse(rest);
  HideOptionValue(a.argc(), a.argv(), parser, "token");
}

TEST(HideOptionValueTest, OverwritesExactlyTheValuesTheParserReads) {
  struct Case {
    std::string name;
    std::vector<std::string> args;  // after the program name
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"next argument", {"-token", "s3cret"}, {"-token", "xxxxxx"}},
      {"joined", {"-token=s3cret"}, {"-token=xxxxxx"}},
      {"two dashes", {"--token", "s3cret"}, {"--token", "xxxxxx"}},
      {"two dashes joined", {"--token=s3cret"}, {"--token=xxxxxx"}},
      {"among other options",
       {"-server", "http://b:8080", "-interval=5", "-token", "s3cret", "-hostname", "h"},
       {"-server", "http://b:8080", "-interval=5", "-token", "xxxxxx", "-hostname", "h"}},
      {"a value with '='", {"-token=a=b"}, {"-token=xxx"}},
      {"a value that looks like an option", {"-token", "-token"}, {"-token", "xxxxxx"}},
      {"bytes, not characters", {"-token", "密码"}, {"-token", "xxxxxx"}},
      {"every occurrence",
       {"-token", "first", "--token=second"},
       {"-token", "xxxxx", "--token=xxxxxx"}},
      {"empty value", {"-token="}, {"-token="}},
      {"an option's value named like the option",
       {"-hostname", "-token", "s3cret"},
       {"-hostname", "-token", "s3cret"}},
      {"a name that only starts like it",
       {"-tokens", "s3cret", "-tok=s3cret"},
       {"-tokens", "s3cret", "-tok=s3cret"}},
      {"after a non-option", {"run", "-token", "s3cret"}, {"run", "-token", "s3cret"}},
      {"after a lone -", {"-", "-token", "s3cret"}, {"-", "-token", "s3cret"}},
      {"after --",
       {"-server", "u", "--", "-token", "s3cret"},
       {"-server", "u", "--", "-token", "s3cret"}},
      {"after bad syntax", {"---token", "s3cret", "-token=a"}, {"---token", "s3cret", "-token=a"}},
      {"without a value", {"-token"}, {"-token"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"agent"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Argv a(args);
    hideToken(a);
    std::vector<std::string> want = {"agent"};
    want.insert(want.end(), c.want.begin(), c.want.end());
    EXPECT_EQ(a.Read(), want);

    // Where the command line is valid, the parser reads the hidden form as
    // the same settings, the token as as many x's as it had bytes: the walk
    // and the parser agree on which bytes are the token.
    Parsed before = parseAgent(args);
    if (before.status != OptionParser::Status::kOk) continue;
    Parsed after = parseAgent(a.Read());
    ASSERT_EQ(after.status, OptionParser::Status::kOk);
    EXPECT_EQ(after.token, std::string(before.token.size(), 'x'));
    EXPECT_EQ(after.server, before.server);
    EXPECT_EQ(after.interval, before.interval);
    EXPECT_EQ(after.hostname, before.hostname);
  }
}

}  // namespace
}  // namespace vantu
