/*
 * A Hold counts itself into its key's shared slot under the owner's lock, then waits on that
 * slot's own mutex; the last user to leave erases the slot.
 */
#include "printer/job_locks.h"

namespace printer {

struct KeyedLocks::Hold::Slot {
  std::mutex mu;
  int users = 0;  // holders and waiters, under the owner's lock
};

KeyedLocks::Hold::Hold(KeyedLocks& owner, std::string key) : owner_(owner), key_(std::move(key)) {
  {
    std::lock_guard lock(owner_.mu_);
    auto& slot = owner_.slots_[key_];
    if (!slot) slot = std::make_shared<Slot>();
    ++slot->users;
    slot_ = slot;
  }
  slot_->mu.lock();
}

KeyedLocks::Hold::~Hold() {
  slot_->mu.unlock();
  std::lock_guard lock(owner_.mu_);
  if (--slot_->users == 0) owner_.slots_.erase(key_);
}

}  // namespace printer
