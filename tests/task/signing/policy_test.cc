#include "task/signing/policy.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace vantu::signing {
namespace {

using ::testing::HasSubstr;

// Real public keys, as ssh-keygen writes them.
const std::string kEd25519 =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIP8ZTbab8kfWV6o2gbl+ffT/O+cinzX8JPJ2WFTOWxZh";
const std::string kEcdsa =
    "ecdsa-sha2-nistp256 "
    "AAAAE2VjZHNhLXNoYTItbmlzdHAyNTYAAAAIbmlzdHAyNTYAAABBBKy6kVRtn88+7UzQHwDH7VQ1q1kIQ96loKnuJ/"
    "KXM7Z7"
    "ZRcOypaKcTgHEpGkQyAAYd3GRzUGtVhh8/tDV3nbWNw=";

TEST(AllowedSignersTest, Accepted) {
  const std::string cases[] = {
      "",
      "\n\n# only comments\n   # indented comment\n",
      "ops@example.com " + kEd25519 + "\n",
      "ops@example.com " + kEd25519 + " a comment with spaces\n",
      "ops@example.com,*@ops.example.com\t" + kEd25519,
      "ops@example.com namespaces=\"vantu-task\" " + kEd25519 + "\n",
      "ops@example.com namespaces=\"vantu-task,file\",valid-after=\"20240101\","
      "valid-before=\"202801011200Z\" " +
          kEd25519,
      "*@example.com cert-authority " + kEd25519,
      "*@example.com CERT-AUTHORITY,Namespaces=\"vantu-task\" " + kEd25519,
      "ops@example.com valid-before=\"20280101120000\" " + kEcdsa,
      // CR LF line ends, as ssh-keygen reads them too.
      "# edited elsewhere\r\nops@example.com " + kEd25519 + "\r\nbob@example.com " + kEd25519 +
          " with a comment\r\n",
  };
  for (const std::string& text : cases) {
    auto r = CheckAllowedSigners(text);
    EXPECT_TRUE(r) << text << "\n" << r.error().Message();
  }
}

TEST(AllowedSignersTest, RefusedWithTheLineAndTheReason) {
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"# ok\nops@example.com\n", "line 2: no key after the principals"},
      {"ops@example.com namespace=\"vantu-task\" " + kEd25519,
       "line 1: unknown option \"namespace\""},
      {"ops@example.com cert-authority,restrict " + kEd25519,
       "line 1: unknown option \"restrict\""},
      {"ops@example.com namespaces=vantu-task " + kEd25519,
       "line 1: option \"namespaces\" needs a quoted, non-empty value"},
      {"ops@example.com namespaces=\"\" " + kEd25519,
       "line 1: option \"namespaces\" needs a quoted, non-empty value"},
      {"ops@example.com valid-before=\"2028-01-01\" " + kEd25519,
       "line 1: option \"valid-before\": bad timestamp \"2028-01-01\""},
      {"ops@example.com namespaces=\"vantu-task " + kEd25519, "line 1: unterminated quote"},
      {"ops@example.com ssh-dss AAAAB3NzaC1kc3M=", "line 1: unknown key type \"ssh-dss\""},
      {"ops@example.com ssh-ed25519", "line 1: no key data after the key type"},
      {"ops@example.com cert-authority", "line 1: no key after the options"},
      {"ops@example.com ssh-ed25519 "
       "AAAAC3NzaC1lZDI1NTE5AAAAIP8ZTbab8kfWV6o2gbl+ffT/O+cinzX8JPJ2WFTOWxZ",
       "line 1: key data is not base64"},
      {"ops@example.com ssh-ed25519 "
       "AAAAC3Nza!1lZDI1NTE5AAAAIP8ZTbab8kfWV6o2gbl+ffT/O+cinzX8JPJ2WFTOWxZh",
       "line 1: key data is not base64"},
      {"ops@example.com ssh-rsa "
       "AAAAC3NzaC1lZDI1NTE5AAAAIP8ZTbab8kfWV6o2gbl+ffT/O+cinzX8JPJ2WFTOWxZh",
       "line 1: key data is not a ssh-rsa key"},
      {"ops@example.com ssh-ed25519 aGVsbG8=", "line 1: key data is not a ssh-ed25519 key"},
      {"ops@example.com " + kEd25519 + "\r\rx\n", "line 1: key data is not base64"},
      {",ops@example.com " + kEd25519, "line 1: empty principal in \",ops@example.com\""},
      {"\"ops@example.com\" " + kEd25519, "line 1: quoted principal \"\\\"ops@example.com\\\"\""},
      {std::string("ops@example.com ") + kEd25519 + std::string("\0", 1), "holds a NUL byte"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = CheckAllowedSigners(c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Code(), ErrorCode::kInvalidData);
    EXPECT_EQ(r.error().Message(), c.want);
  }
}

TEST(PolicyFileTest, AbsentUnreadableOrMalformedAtStart) {
  testsupport::TempDir dir;
  auto absent = PolicyFile::Load(dir.path() / "allowed_signers");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->has_value());

  // A dangling link is a policy someone meant to have: not absent.
  dir.Symlink("link", (dir.path() / "nowhere").string());
  auto dangling = PolicyFile::Load(dir.path() / "link");
  ASSERT_FALSE(dangling);
  EXPECT_EQ(dangling.error().Message(),
            "open " + (dir.path() / "link").string() + ": no such file or directory");

  dir.WriteFile("bad", "ops@example.com typo " + kEd25519 + "\n");
  auto bad = PolicyFile::Load(dir.path() / "bad");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(),
            (dir.path() / "bad").string() + ": line 1: unknown option \"typo\"");

  dir.MakeDir("adir");
  auto notFile = PolicyFile::Load(dir.path() / "adir");
  ASSERT_FALSE(notFile);
  EXPECT_EQ(notFile.error().Message(), (dir.path() / "adir").string() + ": not a regular file");

  dir.WriteFile("empty", "");
  auto empty = PolicyFile::Load(dir.path() / "empty");
  ASSERT_TRUE(empty && empty->has_value());
  auto text = (*empty)->Current();
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "");
}

TEST(PolicyFileTest, FollowsChangesAndFailsClosedUntilMended) {
  testsupport::TempDir dir;
  const auto path = dir.path() / "allowed_signers";
  const std::string good = "ops@example.com " + kEd25519 + "\n";
  dir.WriteFile("allowed_signers", good);
  auto loaded = PolicyFile::Load(path);
  ASSERT_TRUE(loaded && loaded->has_value());
  PolicyFile& policy = **loaded;
  EXPECT_EQ(policy.Current().value_or("?"), good);

  // Rewritten with a key removed: the next look sees it.
  dir.WriteFile("allowed_signers", "# none\n");
  EXPECT_EQ(policy.Current().value_or("?"), "# none\n");

  dir.WriteFile("allowed_signers", "ops@example.com oops " + kEd25519 + "\n");
  auto broken = policy.Current();
  ASSERT_FALSE(broken);
  EXPECT_THAT(broken.error().Message(), HasSubstr("line 1: unknown option \"oops\""));
  EXPECT_FALSE(policy.Current());  // unchanged and still broken

  std::filesystem::remove(path);
  auto gone = policy.Current();
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Message(), "stat " + path.string() + ": no such file or directory");

  // Mended by a new file put in place with a rename, as editors do.
  dir.WriteFile("new", good);
  std::filesystem::rename(dir.path() / "new", path);
  EXPECT_EQ(policy.Current().value_or("?"), good);

  if (::geteuid() != 0) {
    ::chmod(path.c_str(), 0);
    auto unreadable = policy.Current();  // the status change is seen
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error().Message(), "open " + path.string() + ": permission denied");
    ::chmod(path.c_str(), 0600);
    EXPECT_EQ(policy.Current().value_or("?"), good);
  }
}

// A FIFO (or any file that is not regular) at the path is refused at once,
// at start and when swapped in later; opening one for reading would block
// until a writer came.
TEST(PolicyFileTest, AFifoIsRefusedWithoutBlocking) {
  testsupport::TempDir dir;
  const auto fifo = dir.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto path = dir.path() / "allowed_signers";
  dir.WriteFile("allowed_signers", "ops@example.com " + kEd25519 + "\n");

  // Run where a hang can be seen and ended: a writer opening the FIFO
  // releases a blocked reader.
  auto withinTime = [&](auto f, const std::filesystem::path& at) {
    auto done = std::async(std::launch::async, f);
    if (done.wait_for(std::chrono::seconds(20)) == std::future_status::timeout) {
      ADD_FAILURE() << "blocked on the FIFO";
      int w = ::open(at.c_str(), O_WRONLY | O_NONBLOCK);
      ::close(w);  // the reader then sees the end of the FIFO
      done.wait();
    }
    return done.get();
  };
  auto atStart = withinTime([&] { return PolicyFile::Load(fifo); }, fifo);
  ASSERT_FALSE(atStart);
  EXPECT_EQ(atStart.error().Message(), fifo.string() + ": not a regular file");

  auto loaded = PolicyFile::Load(path);
  ASSERT_TRUE(loaded && loaded->has_value());
  std::filesystem::rename(fifo, path);
  auto swapped = withinTime([&] { return (*loaded)->Current(); }, path);
  ASSERT_FALSE(swapped);
  EXPECT_EQ(swapped.error().Message(), path.string() + ": not a regular file");
}

// Trusted as sshd's StrictModes trusts authorized_keys: owner root or the
// agent's user, no write for group or others, on the file and on every
// directory above it (a root-owned sticky directory passes).
TEST(PolicyFileTest, TrustsOnlyAFileNoOtherUserCanChange) {
  testsupport::TempDir dir;
  const std::string good = "ops@example.com " + kEd25519 + "\n";
  dir.WriteFile("etc/allowed_signers", good);
  const auto etc = dir.path() / "etc";
  const auto path = etc / "allowed_signers";
  ::chmod(etc.c_str(), 0755);
  ::chmod(path.c_str(), 0644);
  auto loaded = PolicyFile::Load(path);
  ASSERT_TRUE(loaded && loaded->has_value()) << loaded.error().Message();
  PolicyFile& policy = **loaded;

  struct Case {
    std::string name;
    std::function<void()> make, undo;
    std::string want;
  };
  std::vector<Case> cases = {
      {"file writable by others", [&] { ::chmod(path.c_str(), 0646); },
       [&] { ::chmod(path.c_str(), 0644); }, "bad ownership or modes for file " + path.string()},
      {"file writable by group", [&] { ::chmod(path.c_str(), 0664); },
       [&] { ::chmod(path.c_str(), 0644); }, "bad ownership or modes for file " + path.string()},
      {"directory writable by others", [&] { ::chmod(etc.c_str(), 0757); },
       [&] { ::chmod(etc.c_str(), 0755); }, "bad ownership or modes for directory " + etc.string()},
  };
  if (::geteuid() == 0) {
    cases.push_back({"file of another user", [&] { (void)::chown(path.c_str(), 65534, 0); },
                     [&] { (void)::chown(path.c_str(), 0, 0); },
                     "bad ownership or modes for file " + path.string()});
    cases.push_back({"directory of another user", [&] { (void)::chown(etc.c_str(), 65534, 0); },
                     [&] { (void)::chown(etc.c_str(), 0, 0); },
                     "bad ownership or modes for directory " + etc.string()});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    auto atStart = PolicyFile::Load(path);
    ASSERT_FALSE(atStart);
    EXPECT_EQ(atStart.error().Message(), c.want);
    auto running = policy.Current();  // a change while running: refused as well
    ASSERT_FALSE(running);
    EXPECT_EQ(running.error().Message(), c.want);
    c.undo();
    EXPECT_EQ(policy.Current().value_or("?"), good);
  }

  // A link is followed; the directories of the link and of its target both count.
  dir.MakeDir("links");
  const auto links = dir.path() / "links";
  ::chmod(links.c_str(), 0755);
  dir.Symlink("links/policy", path.string());
  EXPECT_TRUE(PolicyFile::Load(links / "policy"));
  ::chmod(links.c_str(), 0777);
  auto viaOpenDir = PolicyFile::Load(links / "policy");
  ASSERT_FALSE(viaOpenDir);
  EXPECT_EQ(viaOpenDir.error().Message(), "bad ownership or modes for directory " + links.string());

  // A root-owned directory with the sticky bit, as /tmp is, passes.
  if (::geteuid() == 0) {
    ::chmod(etc.c_str(), 01777);
    EXPECT_TRUE(PolicyFile::Load(path));
    ::chmod(etc.c_str(), 0755);
  }
}

TEST(AllowedSignersTest, LinesForNamespaceKeepsTheLinesThatAllowIt) {
  const std::string k = kEd25519;
  const std::string text =
      "# shared with git signing\r\n"
      "alice namespaces=\"git\" " +
      k +
      "\n"
      "bob namespaces=\"vantu-task\" " +
      k +
      "\n"
      "carol " +
      k +
      "\n"
      "dave namespaces=\"file,vantu-*\" " +
      k +
      "\n"
      "erin namespaces=\"*,!vantu-task\" " +
      k +
      "\n"
      "frank cert-authority,namespaces=\"v?ntu-task\" " +
      k + "\n";
  EXPECT_EQ(LinesForNamespace(text, "vantu-task"),
            "\n\nbob namespaces=\"vantu-task\" " + k + "\ncarol " + k +
                "\ndave namespaces=\"file,vantu-*\" " + k +
                "\n\nfrank cert-authority,namespaces=\"v?ntu-task\" " + k + "\n");
}

}  // namespace
}  // namespace vantu::signing
