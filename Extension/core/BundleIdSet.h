#pragma once

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <unordered_set>

namespace forkgate {

struct TransparentStringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept {
    return std::hash<std::string_view>{}(text);
  }
};

// A set of bundle identifiers, looked up without building a std::string per question.
using BundleIdHashSet = std::unordered_set<std::string, TransparentStringHash, std::equal_to<>>;

// A set of bundle identifiers with the family match of the system's sets: an identifier matches
// when the set holds it, or holds a member M such that the identifier begins with M followed by
// ".". Instead of scanning the members, the match looks up the identifier and each of its
// prefixes that ends before a "."; the cost follows the identifier's length, not the set's size.
class BundleIdSet {
 public:
  BundleIdSet() = default;
  BundleIdSet(std::initializer_list<std::string> members) : members_(members) {}
  template <class Iterator>
  BundleIdSet(Iterator first, Iterator last) : members_(first, last) {}

  [[nodiscard]] bool contains(std::string_view bundleId) const {
    return members_.find(bundleId) != members_.end();
  }

  [[nodiscard]] bool matches(std::string_view bundleId) const {
    if (members_.empty()) return false;
    if (contains(bundleId)) return true;
    for (std::size_t dot = bundleId.find('.'); dot != std::string_view::npos;
         dot = bundleId.find('.', dot + 1)) {
      if (contains(bundleId.substr(0, dot))) return true;
    }
    return false;
  }

  // Members of this set that are not in `other`.
  [[nodiscard]] std::size_t countMissingFrom(const BundleIdSet& other) const {
    std::size_t missing = 0;
    for (const std::string& member : members_) missing += other.contains(member) ? 0 : 1;
    return missing;
  }

  // The members of this set that are not in `other`, by exact text.
  BundleIdSet without(const BundleIdSet& other) const {
    BundleIdSet remaining;
    for (const std::string& member : members_) {
      if (!other.contains(member)) remaining.insert(member);
    }
    return remaining;
  }

  void insert(std::string bundleId) { members_.insert(std::move(bundleId)); }
  [[nodiscard]] std::size_t size() const { return members_.size(); }
  [[nodiscard]] bool empty() const { return members_.empty(); }
  auto begin() const { return members_.begin(); }
  auto end() const { return members_.end(); }

  friend bool operator==(const BundleIdSet& a, const BundleIdSet& b) {
    return a.members_ == b.members_;
  }

 private:
  BundleIdHashSet members_;
};

}  // namespace forkgate
