// temp_dir.h: a temporary directory removed with everything in it when the
// object goes out of scope, and small helpers to fill it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace vantu::testsupport {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Writes `content` to path()/relative, creating parent directories.
  void WriteFile(std::string_view relative, std::string_view content) const;
  // Creates path()/relative as a symbolic link to `target`, creating parents.
  void Symlink(std::string_view relative, std::string_view target) const;
  void MakeDir(std::string_view relative) const;

 private:
  std::filesystem::path path_;
};

}  // namespace vantu::testsupport
