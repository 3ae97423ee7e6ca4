#include "support/process_tree.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <map>
#include <sstream>

#include "base/strings.h"
#include "platform/process.h"

namespace testsupport {

namespace {

// Every process id listed in /proc.
std::vector<int> processIds() {
  std::vector<int> pids;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    int pid = 0;
    const auto [rest, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (error == std::errc() && rest == name.data() + name.size()) pids.push_back(pid);
  }
  return pids;
}

}  // namespace

std::optional<ProcessEntry> ReadProcessEntry(int pid) {
  // Read plainly: a process collected between the open and the read fails
  // the read (ESRCH), which the standard streams would throw.
  const auto stat = platform::ReadSmallFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return std::nullopt;
  // "pid (command) state ppid pgrp session tty tpgid flags minflt cminflt
  // majflt cmajflt utime stime cutime cstime priority nice threads
  // itrealvalue starttime ...": the command may hold blanks and parentheses.
  const size_t open = stat->find('(');
  const size_t close = stat->rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  std::istringstream fields(stat->substr(close + 1));
  ProcessEntry entry;
  entry.pid = pid;
  entry.command = stat->substr(open + 1, close - open - 1);
  fields >> entry.state >> entry.parent;
  std::string skipped;
  for (int field = 5; field < 22; ++field) fields >> skipped;
  if (!(fields >> entry.startTicks)) return std::nullopt;
  return entry;
}

std::vector<ProcessEntry> DescendantsOf(int pid) {
  std::multimap<int, ProcessEntry> byParent;
  for (int other : processIds()) {
    if (auto entry = ReadProcessEntry(other)) byParent.emplace(entry->parent, *entry);
  }
  std::vector<ProcessEntry> found;
  std::vector<int> parents{pid};
  while (!parents.empty()) {
    const int parent = parents.back();
    parents.pop_back();
    const auto [first, last] = byParent.equal_range(parent);
    for (auto it = first; it != last; ++it) {
      found.push_back(it->second);
      parents.push_back(it->second.pid);
    }
  }
  return found;
}

std::vector<ProcessEntry> ProcessesWithEnvironment(const std::string& name, const std::string& value) {
  const std::string wanted = name + "=" + value;
  std::vector<ProcessEntry> found;
  for (int pid : processIds()) {
    const auto environment = platform::ReadSmallFile("/proc/" + std::to_string(pid) + "/environ");
    if (!environment) continue;
    const auto entries = base::Split(*environment, std::string_view("\0", 1));
    if (std::ranges::find(entries, wanted) == entries.end()) continue;
    if (auto entry = ReadProcessEntry(pid)) found.push_back(*entry);
  }
  return found;
}

bool StillThere(const ProcessEntry& process) {
  const auto now = ReadProcessEntry(process.pid);
  return now && now->startTicks == process.startTicks;
}

}  // namespace testsupport
