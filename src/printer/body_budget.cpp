/*
 * Keeps one byte counter under a mutex, against which request bodies reserve their declared size.
 * Take grants an Allowance, and destroying it returns the bytes through giveBack. A moved-from
 * Allowance returns nothing.
 */
#include "printer/body_budget.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <string>

#include "platform/free_memory.h"

namespace printer {

BodyBudget::BodyBudget(size_t smallBody, size_t largeBodies, size_t allBodies)
    : smallBody_(smallBody), largeBodies_(largeBodies), allBodies_(allBodies) {}

BodyBudget::Allowance::Allowance(Allowance&& other) noexcept : budget_(other.budget_), bytes_(other.bytes_) {
  other.budget_ = nullptr;
}

BodyBudget::Allowance::~Allowance() {
  if (budget_ != nullptr) budget_->giveBack(bytes_);
}

std::optional<BodyBudget::Allowance> BodyBudget::Take(size_t bytes) {
  std::lock_guard lock(mu_);
  // A large body must fit under largeBodies and a small one under allBodies, counting the bytes
  // already in use. With smallBody 64, largeBodies 100, allBodies 150 and 90 in use, a 100-byte
  // body is refused and a 50-byte one is let in. room - bytes is computed only once bytes is at
  // most room, so it never wraps.
  const size_t room = bytes > smallBody_ ? largeBodies_ : allBodies_;
  if (bytes > room || inUse_ > room - bytes) return std::nullopt;
  inUse_ += bytes;
  return Allowance(this, bytes);
}

size_t BodyBudget::inUse() const {
  std::lock_guard lock(mu_);
  return inUse_;
}

void BodyBudget::giveBack(size_t bytes) {
  {
    std::lock_guard lock(mu_);
    inUse_ -= bytes;
  }
  // Memory is returned to the system outside the lock.
  if (bytes > smallBody_) platform::ReturnFreeMemory();
}

size_t declaredBodyBytes(const net::Request& r, size_t limit) {
  // A chunked body's size is unknown, so it reserves the whole limit. A missing Content-Length
  // counts as no body.
  if (!r.header("Transfer-Encoding").empty()) return limit;
  const std::string length = r.header("Content-Length");
  if (length.empty()) return 0;
  uint64_t bytes = 0;
  const auto [end, error] = std::from_chars(length.data(), length.data() + length.size(), bytes);
  // A malformed value such as "12abc" or "-5" reserves the whole limit.
  if (error != std::errc() || end != length.data() + length.size()) return limit;
  return static_cast<size_t>(std::min<uint64_t>(bytes, limit));
}

}  // namespace printer
