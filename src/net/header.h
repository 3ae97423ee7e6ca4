#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace net {

// HTTP header fields. Names are kept in canonical form ("content-type" is
// stored as "Content-Type"), looked up without regard to letter case, and
// keep the order in which they were added.
class Header {
 public:
  using Entry = std::pair<std::string, std::string>;

  std::string Get(std::string_view name) const;  // first value, "" when absent
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Whether one of the comma-separated elements of the field's values is the
  // token, in any letter case ("Connection: keep-alive, Upgrade").
  bool HasToken(std::string_view name, std::string_view token) const;
  void Set(std::string_view name, std::string value);  // replaces every value
  void Add(std::string_view name, std::string value);
  void Del(std::string_view name);
  void Clear() { entries_.clear(); }

  const std::vector<Entry>& entries() const { return entries_; }

  static std::string Canonical(std::string_view name);

 private:
  std::vector<Entry> entries_;
};

}  // namespace net
