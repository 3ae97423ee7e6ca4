#pragma once

// What the bodies of print requests may hold in memory at once. A body is
// held whole while it is read and decoded (with the text decoded from it,
// about twice its size at the peak), so many large ones at once would ask
// for more memory than the machine has. Each request takes an allowance of
// its body's declared size before the body is read and holds it until the
// body and what was decoded from it are gone, on every way out; a client
// that sends its body slowly holds it no longer than the route gives the
// body to come (kPrintBodyTime). Large bodies together may hold less than all bodies
// together, so that small ones (a path, an address, a small label) always
// find room, however many large uploads are in flight.

#include <cstddef>
#include <mutex>
#include <optional>

#include "net/http.h"

namespace printer {

class BodyBudget {
 public:
  // Bodies up to smallBody bytes are small; a large one is let in while
  // every body in memory holds no more than largeBodies with it, a small one
  // while they hold no more than allBodies.
  BodyBudget(size_t smallBody, size_t largeBodies, size_t allBodies);
  BodyBudget(const BodyBudget&) = delete;
  BodyBudget& operator=(const BodyBudget&) = delete;

  // Bytes of the budget held for one body. When it goes it gives them back,
  // and after a large body the memory the request freed goes back to the
  // system too (the allocator would keep it resident for good).
  class Allowance {
   public:
    Allowance(Allowance&& other) noexcept;
    Allowance& operator=(Allowance&&) = delete;
    Allowance(const Allowance&) = delete;
    Allowance& operator=(const Allowance&) = delete;
    ~Allowance();

   private:
    friend class BodyBudget;
    Allowance(BodyBudget* budget, size_t bytes) : budget_(budget), bytes_(bytes) {}
    BodyBudget* budget_;
    size_t bytes_;
  };

  // An allowance for a body of that many bytes; none when the budget has no
  // room for it now.
  std::optional<Allowance> Take(size_t bytes);
  size_t inUse() const;

 private:
  void giveBack(size_t bytes);

  const size_t smallBody_;
  const size_t largeBodies_;
  const size_t allBodies_;
  mutable std::mutex mu_;
  size_t inUse_ = 0;
};

// What the request's body may bring into memory: its Content-Length, or
// limit for a chunked body or a longer one (whose reading fails at limit).
size_t declaredBodyBytes(const net::Request& r, size_t limit);

}  // namespace printer
