// vantu-task-sign: signs one task for one host and prints the JSON body of
// POST /api/v1/tasks that queues it.
//
//   vantu-task-sign -f ~/.ssh/id_ed25519 -host web-01 -valid 1h uptime
//   vantu-task-sign -f KEY -host web-01 -type script -file deploy.sh
//   vantu-task-sign -f KEY -host web-01 -type script < deploy.sh
//
// The signature is made by `ssh-keygen -Y sign -n vantu-task -f KEY`, with
// this terminal and environment, so a passphrase prompt, ssh-agent (KEY may
// be the public key of a key the agent holds) and security keys work as
// they do for ssh. The signed message is the agent's own (message.h).
// Standard output holds the JSON alone; ssh-keygen's own report of a
// signature made ("Signing file ...", "Write signature to ...") is dropped
// unless -v is given, and everything else it says (prompts, errors) goes to
// standard error as it comes. Exit status 0 when the JSON was printed, 1
// when signing failed, 2 for a bad command line.
#include <fcntl.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <expected>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/option_parser.h"
#include "platform/time_format.h"
#include "task/signing/message.h"
#include "task/task_keys.h"

extern char** environ;

namespace {

using namespace vantu;

[[noreturn]] void fail(const std::string& message) {
  std::cerr << "vantu-task-sign: " << message << "\n";
  std::exit(1);
}

std::string usageText(const OptionParser& parser);  // below

[[noreturn]] void usage(const OptionParser& parser, const std::string& message) {
  std::cerr << message << "\n" << usageText(parser);
  std::exit(2);
}

// "1h", "90m", "1h30m", "45s": a positive duration of hours, minutes and seconds.
std::optional<std::chrono::seconds> parseDuration(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::chrono::seconds total{0};
  while (!s.empty()) {
    size_t i = 0;
    int64_t n = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (n > 1'000'000) return std::nullopt;
      n = n * 10 + (s[i] - '0');
      ++i;
    }
    if (i == 0 || i == s.size()) return std::nullopt;
    switch (s[i]) {
      case 'h':
        total += std::chrono::hours(n);
        break;
      case 'm':
        total += std::chrono::minutes(n);
        break;
      case 's':
        total += std::chrono::seconds(n);
        break;
      default:
        return std::nullopt;
    }
    s.remove_prefix(i + 1);
  }
  if (total.count() <= 0) return std::nullopt;
  return total;
}

// 24 random bytes in URL-safe base64: 32 characters of A-Z a-z 0-9 _ -.
std::string newNonce() {
  unsigned char bytes[24];
  size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail(std::string("getrandom: ") + std::strerror(errno));
    got += static_cast<size_t>(n);
  }
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  for (size_t i = 0; i < sizeof bytes; i += 3) {
    uint32_t g = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    for (int k = 3; k >= 0; --k) out.push_back(kAlphabet[(g >> (6 * k)) & 63]);
  }
  return out;
}

std::string readAll(std::istream& in) {
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A private directory (mode 0700) removed with its files when done.
struct PrivateDir {
  std::string path;
  PrivateDir() {  // exits on failure, before anything is made
    std::error_code ec;
    auto base = std::filesystem::temp_directory_path(ec);
    std::string templ = ((ec ? std::filesystem::path("/tmp") : base) / "vantu-task-sign-XXXXXX");
    if (::mkdtemp(templ.data()) == nullptr) fail("mkdtemp " + templ + ": " + std::strerror(errno));
    path = templ;
  }
  ~PrivateDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  PrivateDir(const PrivateDir&) = delete;
  PrivateDir& operator=(const PrivateDir&) = delete;
};

void writeToStderr(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// Copies what arrives on `fd` until its end to standard error as it comes,
// but for the whole lines in `dropped` (each with its newline). A line is
// held back only while it may still become one of them.
void relayWithout(int fd, const std::vector<std::string>& dropped) {
  std::string held;      // the start of the current line, while it may be a dropped one
  bool passing = false;  // the current line is none of them: written as it comes
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::string out;
    for (char c : std::string_view(buf, static_cast<size_t>(n))) {
      if (passing) {
        out.push_back(c);
        passing = c != '\n';
        continue;
      }
      held.push_back(c);
      bool maybeDropped = false;
      for (const std::string& line : dropped) maybeDropped |= line.starts_with(held);
      if (maybeDropped && c != '\n') continue;
      if (!maybeDropped) {
        out += held;
        passing = c != '\n';
      }
      held.clear();  // a dropped line, or one written
    }
    // A standard error that is gone leaves nothing to tell; the pipe is
    // still read to its end, so that ssh-keygen is not stopped by it.
    if (!out.empty()) writeToStderr(out);
  }
  if (!held.empty()) writeToStderr(held);
}

// Runs ssh-keygen on `file` with this process's terminal, its standard
// output and standard error relayed to standard error (the JSON alone goes
// to standard output), less its two lines about the signature it made unless
// `verbose`. Returns the armored signature it wrote beside the file, or why
// not.
[[nodiscard]] std::expected<std::string, Error> sshSign(const std::string& key,
                                                        const std::string& file, bool verbose) {
  const std::string program = "ssh-keygen";
  std::vector<std::string> args = {program, "-Y", "sign", "-n", std::string(signing::kNamespace),
                                   "-f",    key,  file};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
    return std::unexpected(
        Error(ErrorCode::kUnavailable, std::string("pipe: ") + std::strerror(errno)));
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (verbose) {
    posix_spawn_file_actions_adddup2(&fa, STDERR_FILENO, STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_adddup2(&fa, pipeFds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&fa, pipeFds[1], STDERR_FILENO);
  }
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, program.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(pipeFds[1]);
  if (rc != 0) {
    ::close(pipeFds[0]);
    return std::unexpected(
        Error(ErrorCode::kUnavailable, "cannot run " + program + ": " + std::strerror(rc)));
  }
  // What ssh-keygen says when it has signed, word for word.
  relayWithout(pipeFds[0],
               {"Signing file " + file + "\n", "Write signature to " + file + ".sig\n"});
  ::close(pipeFds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      return std::unexpected(
          Error(ErrorCode::kUnavailable, std::string("waitpid: ") + std::strerror(errno)));
    }
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return std::unexpected(
        Error(ErrorCode::kFailedPrecondition, program + " could not sign with " + key));
  }
  std::ifstream sig(file + ".sig", std::ios::binary);
  if (!sig) return std::unexpected(Error(ErrorCode::kNotFound, program + " wrote no signature"));
  return readAll(sig);
}

// Takes -v (--v) out of the options in `args`: every other option of this
// tool but -h takes a value, after "=" or as the next word; the options end
// at "--" or at the first word that is not one, as the parser has them.
bool takeVerbose(std::vector<std::string>& args) {
  bool verbose = false;
  for (size_t i = 0; i < args.size();) {
    const std::string& a = args[i];
    if (a == "--" || a.size() < 2 || a[0] != '-') break;
    std::string_view name = std::string_view(a).substr(a[1] == '-' ? 2 : 1);
    if (name == "v") {
      verbose = true;
      args.erase(args.begin() + static_cast<std::ptrdiff_t>(i));
      continue;
    }
    bool joined = name.find('=') != std::string_view::npos;
    i += (joined || name == "h" || name == "help") ? 1 : 2;
  }
  return verbose;
}

// The parser's usage text with -v in its place (the options are in name
// order; -v comes before -valid).
std::string usageText(const OptionParser& parser) {
  std::string text = parser.Usage();
  const std::string entry = "  -v\tshow what ssh-keygen says when it signs\n";
  auto at = text.find("  -valid ");
  text.insert(at == std::string::npos ? text.size() : at, entry);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  OptionParser parser(argc > 0 ? argv[0] : "vantu-task-sign");
  std::string key, host, type, valid, file;
  int64_t timeout = 0;
  parser.AddString(&key, "f", "",
                   "signing key: a private key, or the public key of one in ssh-agent");
  parser.AddString(&host, "host", "", "the host name the task is for, as its agent polls");
  parser.AddString(&type, "type", "command", "task type: command or script");
  parser.AddInt64(&timeout, "timeout", 0, "time limit in seconds; 0 for none");
  parser.AddString(&valid, "valid", "1h", "how long the signature is good for, at most 168h");
  parser.AddString(&file, "file", "",
                   "read the command or script from this file (- for standard input)");
  std::vector<std::string> args(argv + 1, argv + argc);
  const bool verbose = takeVerbose(args);
  auto parsed = parser.Parse(args);
  if (parsed.status == OptionParser::Status::kHelp) {
    std::cerr << usageText(parser);
    return 0;
  }
  if (parsed.status == OptionParser::Status::kError) usage(parser, parsed.message);
  if (key.empty()) usage(parser, "-f KEY is required");
  if (host.empty()) usage(parser, "-host is required");
  if (type != "command" && type != "script") usage(parser, "-type must be command or script");
  auto validity = parseDuration(valid);
  if (!validity) usage(parser, "-valid: not a duration such as 1h, 30m or 1h30m: " + valid);
  if (*validity > signing::kMaxValidity) usage(parser, "-valid: at most 168h (7 days)");

  const auto& rest = parser.Remaining();
  std::string command;
  if (!rest.empty()) {
    if (!file.empty() || rest.size() > 1) {
      usage(parser, "give the command as one argument, or -file, not both (quote it)");
    }
    command = rest[0];
  } else if (!file.empty() && file != "-") {
    std::ifstream in(file, std::ios::binary);
    if (!in) fail("cannot read " + file + ": " + std::strerror(errno));
    command = readAll(in);
  } else {
    command = readAll(std::cin);
  }

  const std::string nonce = newNonce();
  const std::string expires = FormatRFC3339(std::chrono::system_clock::now() + *validity);
  auto message = signing::BuildMessage({.host = host,
                                        .nonce = nonce,
                                        .expires = expires,
                                        .type = type,
                                        .timeout = timeout,
                                        .command = command});
  if (!message) fail(message.error().Message());

  nlohmann::json body = {{task::key::kHostname, host},   {task::key::kType, type},
                         {task::key::kCommand, command}, {task::key::kTimeout, timeout},
                         {task::key::kNonce, nonce},     {task::key::kExpires, expires}};
  std::expected<std::string, Error> signature;
  {
    PrivateDir dir;
    std::string messageFile = dir.path + "/task";
    std::ofstream out(messageFile, std::ios::binary);
    out.write(message->data(), static_cast<std::streamsize>(message->size()));
    out.close();
    signature =
        out ? sshSign(key, messageFile, verbose)
            : std::unexpected(Error(ErrorCode::kUnavailable, "cannot write " + messageFile));
  }
  if (!signature) fail(signature.error().Message());
  body[task::key::kSignature] = *signature;
  try {
    std::cout << body.dump() << "\n";
  } catch (const nlohmann::json::exception&) {
    // JSON carries text only: the signed bytes must reach the agent unchanged.
    fail("the command is not valid UTF-8");
  }
  return 0;
}
