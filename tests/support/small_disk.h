#pragma once

// A small disk of its own (a tmpfs mounted on a folder), to fill up: what a
// shop's data disk is once videos have taken all of it. Mounting needs the
// administrator; without it ok() is false and why() says so.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace testsupport {

class SmallDisk {
 public:
  SmallDisk(std::filesystem::path folder, uint64_t bytes);
  ~SmallDisk();
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool ok() const { return mounted_; }
  const std::string& why() const { return why_; }
  const std::filesystem::path& path() const { return folder_; }

  // Puts a folder of another disk at the name inside this one (a bind
  // mount), so that what lies there does not fill or feel this disk.
  bool Borrow(const std::string& name, const std::filesystem::path& elsewhere);

  // Writes a filler file until the disk has no byte left; Free removes it.
  void Fill();
  void Free();

 private:
  std::filesystem::path folder_;
  bool mounted_ = false;
  std::string why_;
  std::vector<std::filesystem::path> borrowed_;
};

}  // namespace testsupport
