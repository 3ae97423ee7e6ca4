#pragma once

// One lock per key (a job identifier), kept only while somebody holds or
// waits for it: the single flight of a per-job step.

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace printer {

class KeyedLocks {
 public:
  class Hold {
   public:
    Hold(KeyedLocks& owner, std::string key);
    ~Hold();
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

   private:
    struct Slot;
    KeyedLocks& owner_;
    std::string key_;
    std::shared_ptr<Slot> slot_;
    friend class KeyedLocks;
  };

  // Waits until no other holder of the key is left.
  Hold Lock(const std::string& key) { return Hold(*this, key); }

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Hold::Slot>> slots_;
};

}  // namespace printer
