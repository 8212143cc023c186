#pragma once

#include <atomic>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "zindle/base/error.h"
#include "zindle/binary/shared_bytes.h"
#include "zindle/types/jid.h"
#include "zindle/types/message.h"

namespace zindle::binary {

// One attribute value. Integers of any width are kept as 64-bit; nodes decoded from the wire
// hold only texts and JIDs.
class AttrValue {
 public:
  using Storage = std::variant<std::string, types::JID, std::int64_t, std::uint64_t, bool>;

  AttrValue() = default;
  AttrValue(std::string s) : v_(std::move(s)) {}         // NOLINT: implicit on purpose
  AttrValue(const char* s) : v_(std::string(s)) {}       // NOLINT
  AttrValue(std::string_view s) : v_(std::string(s)) {}  // NOLINT
  AttrValue(types::JID j) : v_(std::move(j)) {}          // NOLINT
  AttrValue(bool b) : v_(b) {}                           // NOLINT
  template <std::signed_integral T>
  AttrValue(T i) : v_(static_cast<std::int64_t>(i)) {}  // NOLINT
  template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>) AttrValue(T i) : v_(static_cast<std::uint64_t>(i)) {}  // NOLINT

  const Storage& Get() const { return v_; }
  // Replaces the value with an empty T to be filled in place (the decoder writes into it).
  template <class T>
  T& Emplace() {
    return v_.template emplace<T>();
  }
  const std::string* AsString() const { return std::get_if<std::string>(&v_); }
  const types::JID* AsJID() const { return std::get_if<types::JID>(&v_); }
  // The value's default text form: a JID as its address text, integers in decimal, booleans as
  // "true"/"false".
  std::string Text() const;
  // Name of the value's kind in error texts ("string", "types.JID", "int64", ...).
  std::string_view KindName() const;

  friend bool operator==(const AttrValue&, const AttrValue&) = default;

 private:
  Storage v_;
};

// A node's attributes: a map from name to value, kept as one vector sorted by name. Nodes carry a
// handful of attributes, so a sorted array beats a tree on both lookup and building, and a decoded
// node costs one allocation for all its attributes instead of one per attribute. The interface is
// std::map's, and iteration runs in name order as std::map's does: the encoder and XMLString rely
// on that order.
// NB: keys are reachable as mutable strings through iterators (a vector cannot hold const keys
// and still insert in the middle); renaming a key in place breaks the order. Use erase and insert.
struct AttrMapBuilder;

class AttrMap {
 public:
  using key_type = std::string;
  using mapped_type = AttrValue;
  using value_type = std::pair<std::string, AttrValue>;
  using size_type = std::size_t;
  using difference_type = std::ptrdiff_t;
  using reference = value_type&;
  using const_reference = const value_type&;
  using iterator = std::vector<value_type>::iterator;
  using const_iterator = std::vector<value_type>::const_iterator;

  AttrMap() = default;
  AttrMap(const AttrMap&) = default;
  AttrMap(AttrMap&&) noexcept = default;
  AttrMap& operator=(const AttrMap&) = default;
  AttrMap& operator=(AttrMap&&) noexcept = default;
  // Hands the entries' buffer to the thread's list shelf (list_pool.h).
  ~AttrMap();
  // As with std::map, the first of several equal keys wins.
  AttrMap(std::initializer_list<value_type> init) { insert(init.begin(), init.end()); }
  template <std::input_iterator It>
  AttrMap(It first, It last) {
    insert(first, last);
  }
  AttrMap& operator=(std::initializer_list<value_type> init) {
    clear();
    insert(init.begin(), init.end());
    return *this;
  }

  iterator begin() noexcept { return items_.begin(); }
  iterator end() noexcept { return items_.end(); }
  const_iterator begin() const noexcept { return items_.begin(); }
  const_iterator end() const noexcept { return items_.end(); }
  const_iterator cbegin() const noexcept { return items_.cbegin(); }
  const_iterator cend() const noexcept { return items_.cend(); }

  bool empty() const noexcept { return items_.empty(); }
  size_type size() const noexcept { return items_.size(); }
  void clear() noexcept { items_.clear(); }
  void reserve(size_type n) { items_.reserve(n); }

  iterator lower_bound(std::string_view key) { return items_.begin() + lowerIndex(key); }
  const_iterator lower_bound(std::string_view key) const { return items_.begin() + lowerIndex(key); }
  iterator find(std::string_view key) {
    auto it = lower_bound(key);
    return it != items_.end() && it->first == key ? it : items_.end();
  }
  const_iterator find(std::string_view key) const {
    auto it = lower_bound(key);
    return it != items_.end() && it->first == key ? it : items_.end();
  }
  bool contains(std::string_view key) const { return find(key) != end(); }
  size_type count(std::string_view key) const { return contains(key) ? 1 : 0; }
  // Throws std::out_of_range for a missing key, as std::map::at does.
  AttrValue& at(std::string_view key);
  const AttrValue& at(std::string_view key) const;
  // Inserts an empty text value for a missing key.
  AttrValue& operator[](std::string_view key) { return try_emplace(std::string(key)).first->second; }

  // Each inserts only when the key is missing and reports whether it did; the iterator points at
  // the entry with that key either way.
  std::pair<iterator, bool> insert(value_type v) {
    return try_emplace(std::move(v.first), std::move(v.second));
  }
  template <std::input_iterator It>
  void insert(It first, It last) {
    for (; first != last; ++first) insert(value_type(*first));
  }
  void insert(std::initializer_list<value_type> init) { insert(init.begin(), init.end()); }
  template <class... A>
  std::pair<iterator, bool> emplace(A&&... args) {
    return insert(value_type(std::forward<A>(args)...));
  }
  template <class... A>
  std::pair<iterator, bool> try_emplace(std::string key, A&&... args) {
    const size_type at = appendIndex(key);
    if (at < items_.size() && items_[at].first == key)
      return {items_.begin() + static_cast<difference_type>(at), false};
    auto it = items_.emplace(items_.begin() + static_cast<difference_type>(at), std::piecewise_construct,
                             std::forward_as_tuple(std::move(key)),
                             std::forward_as_tuple(std::forward<A>(args)...));
    return {it, true};
  }
  // Inserts, or replaces the value of an existing key; true when it inserted.
  template <class V>
  std::pair<iterator, bool> insert_or_assign(std::string key, V&& value) {
    const size_type at = appendIndex(key);
    if (at < items_.size() && items_[at].first == key) {
      items_[at].second = std::forward<V>(value);
      return {items_.begin() + static_cast<difference_type>(at), false};
    }
    auto it = items_.emplace(items_.begin() + static_cast<difference_type>(at), std::move(key),
                             AttrValue(std::forward<V>(value)));
    return {it, true};
  }

  size_type erase(std::string_view key) {
    auto it = find(key);
    if (it == items_.end()) return 0;
    items_.erase(it);
    return 1;
  }
  iterator erase(const_iterator pos) { return items_.erase(pos); }
  iterator erase(const_iterator first, const_iterator last) { return items_.erase(first, last); }

  friend bool operator==(const AttrMap&, const AttrMap&) = default;

 private:
  friend struct AttrMapBuilder;

  size_type lowerIndex(std::string_view key) const;
  // lowerIndex, but first checks the end: attributes mostly arrive in key order (the encoder
  // writes them so), and appending then costs one comparison.
  size_type appendIndex(std::string_view key) const {
    if (items_.empty() || std::string_view(items_.back().first) < key) return items_.size();
    return lowerIndex(key);
  }

  std::vector<value_type> items_;
};

struct Node;

// Absent (monostate), child nodes, bytes, text, a JID, or an integer or boolean (sent as decimal
// text). Build integer content with an explicit width: std::int64_t{5}.
using NodeContent = std::variant<std::monostate, std::vector<Node>, SharedBytes, std::string, types::JID,
                                 std::int64_t, std::uint64_t, bool>;

// The name of the content's kind in error texts ("[]uint8" for bytes, "<nil>" for none), the
// same style as the attribute kinds.
std::string_view ContentKindName(const NodeContent& content);

class AttrUtility;

// One element of the protocol's binary XML.
struct Node {
  Node() = default;
  explicit Node(std::string tag, AttrMap attrs = {}, NodeContent content = {})
      : Tag(std::move(tag)), Attrs(std::move(attrs)), Content(std::move(content)) {}
  Node(const Node&) = default;
  Node(Node&&) noexcept = default;
  Node& operator=(const Node&) = default;
  Node& operator=(Node&&) noexcept = default;
  // Hands a child list's buffer to the thread's list shelf (list_pool.h).
  ~Node();

  std::string Tag;
  AttrMap Attrs;
  NodeContent Content;

  // The content if it is a node list, else empty.
  std::span<const Node> GetChildren() const;
  std::vector<const Node*> GetChildrenByTag(std::string_view tag) const;
  // Walks a path of tags, each step to the first child with that tag. Gives the node reached and
  // true when every tag was found, else the deepest node found and false.
  std::pair<const Node&, bool> GetOptionalChildByTag(std::initializer_list<std::string_view> tags) const;
  template <class... S>
  std::pair<const Node&, bool> GetOptionalChildByTag(const S&... tags) const {
    return GetOptionalChildByTag({std::string_view(tags)...});
  }
  // The same walk, returning only the node: on a miss, the deepest node found.
  template <class... S>
  const Node& GetChildByTag(const S&... tags) const {
    return GetOptionalChildByTag({std::string_view(tags)...}).first;
  }

  // A reader over this node's attributes; the node must outlive it (hence no temporaries).
  AttrUtility AttrGetter() const&;
  AttrUtility AttrGetter() const&& = delete;

  // XML-like rendering for logs and error texts; never parsed back.
  std::string XMLString() const;

  // The byte content, or null when the content is of another kind.
  const SharedBytes* ContentBytes() const { return std::get_if<SharedBytes>(&Content); }

  friend bool operator==(const Node&, const Node&) = default;
};

// Byte strings up to this length that are not printable text render as hex; longer ones as a
// byte count.
inline std::atomic<std::size_t> MaxBytesToPrintAsHex{128};
// Multi-line rendering; off in this system.
inline std::atomic<bool> IndentXML{false};

// An error made of several; its text is the members' texts, space-separated, in brackets.
// is(err, X) holds when any member is X.
class ErrorList final : public ErrorDetail {
 public:
  explicit ErrorList(std::vector<Error> errors) : errors_(std::move(errors)) {}
  const std::vector<Error>& Errors() const { return errors_; }
  bool Matches(const Error& target) const override;

  static Error Make(std::vector<Error> errors);

 private:
  std::vector<Error> errors_;
};

// Reads one node's attributes. Getters never stop the caller: problems are collected and the
// caller checks OK() or Error() once after reading all it needs.
class AttrUtility {
 public:
  explicit AttrUtility(const AttrMap& attrs) : Attrs(attrs) {}

  const AttrMap& Attrs;
  std::vector<zindle::Error> Errors;

  std::pair<std::string, bool> GetString(std::string_view key, bool require);
  std::pair<types::JID, bool> GetJID(std::string_view key, bool require);
  std::pair<std::int64_t, bool> GetInt64(std::string_view key, bool require);
  std::pair<std::uint64_t, bool> GetUint64(std::string_view key, bool require);
  std::pair<bool, bool> GetBool(std::string_view key, bool require);
  // 0 gives the zero time (not the epoch).
  std::pair<types::Time, bool> GetUnixTime(std::string_view key, bool require);

  std::string OptionalString(std::string_view key) { return GetString(key, false).first; }
  std::string String(std::string_view key) { return GetString(key, true).first; }
  std::optional<types::JID> OptionalJID(std::string_view key);
  types::JID OptionalJIDOrEmpty(std::string_view key);
  types::JID JID(std::string_view key) { return GetJID(key, true).first; }
  std::int64_t OptionalInt(std::string_view key) { return GetInt64(key, false).first; }
  std::int64_t Int(std::string_view key) { return GetInt64(key, true).first; }
  std::int64_t Int64(std::string_view key) { return GetInt64(key, true).first; }
  std::uint64_t Uint64(std::string_view key) { return GetUint64(key, true).first; }
  bool OptionalBool(std::string_view key) { return GetBool(key, false).first; }
  bool Bool(std::string_view key) { return GetBool(key, true).first; }
  types::Time OptionalUnixTime(std::string_view key) { return GetUnixTime(key, false).first; }
  types::Time UnixTime(std::string_view key) { return GetUnixTime(key, true).first; }

  bool OK() const { return Errors.empty(); }
  // Absent when nothing went wrong, else an ErrorList of everything collected.
  std::optional<zindle::Error> Error() const;
};

}  // namespace zindle::binary
