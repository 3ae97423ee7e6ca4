#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

// A process as /proc shows it. The start time tells it from a later process
// that is given the same id.
struct ProcessEntry {
  int pid = 0;
  std::string command;  // the program's name as the kernel keeps it ("ffmpeg")
  int parent = 0;
  char state = '\0';        // 'R', 'S', ... and 'Z' for a zombie nobody has collected
  uint64_t startTicks = 0;  // clock ticks after boot

  bool zombie() const { return state == 'Z' || state == 'X'; }
};

// The process's entry; nothing when it is gone.
std::optional<ProcessEntry> ReadProcessEntry(int pid);

// The processes below pid (its children, theirs, ...), zombies included.
std::vector<ProcessEntry> DescendantsOf(int pid);

// The processes whose environment, as they were started with it, holds
// name=value; a process inherits its parent's unless it is given another.
std::vector<ProcessEntry> ProcessesWithEnvironment(const std::string& name, const std::string& value);

// The same process still there (a zombie too).
bool StillThere(const ProcessEntry& process);

}  // namespace testsupport
