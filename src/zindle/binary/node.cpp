/*
 * Implements lookup in nodes and attributes, typed attribute reading, error bundling and the text
 * rendering of nodes. The numeric, boolean and time getters build on GetString, which searches the
 * sorted attribute map; failures gather in the reader's Errors until Error() bundles them into
 * one. Rendering is recursive: XMLString asks contentLines for the content, which calls XMLString
 * again for each child. The global atomics IndentXML and MaxBytesToPrintAsHex steer its layout.
 * Destructors offer list buffers to the thread's pool.
 */
#include "zindle/binary/node.h"

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>

#include "zindle/base/overload.h"
#include "zindle/binary/list_pool.h"
#include "zindle/types/numparse.h"

namespace zindle::binary {

std::string AttrValue::Text() const {
  return std::visit(
      Overload{[](const std::string& s) { return s; }, [](const types::JID& j) { return j.String(); },
               [](bool b) { return std::string(b ? "true" : "false"); },
               [](auto i) { return std::to_string(i); }},
      v_);
}

std::string_view AttrValue::KindName() const {
  // Indexed by the variant's position, so the names must stay in the order of the alternatives in
  // Storage.
  static constexpr std::string_view kNames[] = {"string", "types.JID", "int64", "uint64", "bool"};
  return kNames[v_.index()];
}

std::string_view ContentKindName(const NodeContent& content) {
  // Same rule here: one name per NodeContent alternative, in declaration order.
  static constexpr std::string_view kNames[] = {"<nil>",     "[]binary.Node", "[]uint8", "string",
                                                "types.JID", "int64",         "uint64",  "bool"};
  return kNames[content.index()];
}

AttrMap::~AttrMap() { detail::ListPool<value_type>::Give(items_); }

// Binary search that relies on items_ being sorted by name. It gives the first entry whose name is
// not below key, or size() when there is none, so a caller must still compare the name before
// treating it as a hit. An index serves const and mutable callers alike.
AttrMap::size_type AttrMap::lowerIndex(std::string_view key) const {
  auto it = std::lower_bound(items_.begin(), items_.end(), key,
                             [](const value_type& item, std::string_view k) { return item.first < k; });
  return static_cast<size_type>(it - items_.begin());
}

AttrValue& AttrMap::at(std::string_view key) {
  auto it = find(key);
  if (it == items_.end()) throw std::out_of_range("AttrMap::at: no such attribute");
  return it->second;
}

const AttrValue& AttrMap::at(std::string_view key) const {
  auto it = find(key);
  if (it == items_.end()) throw std::out_of_range("AttrMap::at: no such attribute");
  return it->second;
}

Node::~Node() {
  // Give clears the list before it looks for room on the shelf, so the children's destructors run
  // first and shelve their own lists ahead of this one. The recursion is as deep as the tree.
  if (auto* list = std::get_if<std::vector<Node>>(&Content)) detail::ListPool<Node>::Give(*list);
}

std::span<const Node> Node::GetChildren() const {
  // The span views the vector inside Content, so it dangles once the content is replaced or the
  // list reallocates. The pointers from GetChildrenByTag have the same limit.
  if (auto* list = std::get_if<std::vector<Node>>(&Content)) return *list;
  return {};
}

std::vector<const Node*> Node::GetChildrenByTag(std::string_view tag) const {
  std::vector<const Node*> out;
  for (const Node& c : GetChildren()) {
    if (c.Tag == tag) out.push_back(&c);
  }
  return out;
}

std::pair<const Node&, bool> Node::GetOptionalChildByTag(std::initializer_list<std::string_view> tags) const {
  // The walk does not backtrack: if the first "a" child lacks a "b" but a second "a" has one, the
  // path a, b still fails and gives the first "a". An empty path gives this node and true.
  const Node* at = this;
  for (std::string_view tag : tags) {
    const Node* next = nullptr;
    for (const Node& c : at->GetChildren()) {
      if (c.Tag == tag) {
        next = &c;
        break;
      }
    }
    if (next == nullptr) return {*at, false};
    at = next;
  }
  return {*at, true};
}

AttrUtility Node::AttrGetter() const& { return AttrUtility(Attrs); }

// ErrorList

bool ErrorList::Matches(const Error& target) const {
  return std::any_of(errors_.begin(), errors_.end(), [&](const Error& e) { return e.Is(target); });
}

Error ErrorList::Make(std::vector<Error> errors) {
  // The text has to be built before errors is moved into the ErrorList below. Messages x and y
  // give "[x y]", and an empty list gives "[]".
  std::string text = "[";
  for (std::size_t i = 0; i < errors.size(); ++i) {
    if (i > 0) text += ' ';
    text += errors[i].Message();
  }
  text += ']';
  return Error(std::move(text), std::make_shared<const ErrorList>(std::move(errors)));
}

// AttrUtility

std::pair<std::string, bool> AttrUtility::GetString(std::string_view key, bool require) {
  auto it = Attrs.find(key);
  if (it == Attrs.end()) {
    if (require) Errors.emplace_back(fmt::format("didn't find required attribute '{}'", key));
    return {"", false};
  }
  if (const auto* s = it->second.AsString()) return {*s, true};
  // A value of the wrong kind is reported even when the attribute is optional; require only
  // decides whether absence is an error.
  Errors.emplace_back(
      fmt::format("expected attribute '{}' to be string, but was {}", key, it->second.KindName()));
  return {"", false};
}

std::pair<types::JID, bool> AttrUtility::GetJID(std::string_view key, bool require) {
  auto it = Attrs.find(key);
  if (it == Attrs.end()) {
    if (require) Errors.emplace_back(fmt::format("didn't find required JID attribute '{}'", key));
    return {types::JID{}, false};
  }
  if (const auto* j = it->second.AsJID()) return {*j, true};
  Errors.emplace_back(
      fmt::format("expected attribute '{}' to be JID, but was {}", key, it->second.KindName()));
  return {types::JID{}, false};
}

std::pair<std::int64_t, bool> AttrUtility::GetInt64(std::string_view key, bool require) {
  // Only text values are parsed. An attribute that already holds an int64 fails in GetString as a
  // wrong kind, and the error is recorded there, so nothing is added here.
  auto [s, ok] = GetString(key, require);
  if (!ok) return {0, false};
  auto v = types::ParseInt64(s);
  if (!v) {
    Errors.push_back(wrap(v.error(), fmt::format("failed to parse int in attribute '{}'", key)));
    return {0, false};
  }
  return {*v, true};
}

std::pair<std::uint64_t, bool> AttrUtility::GetUint64(std::string_view key, bool require) {
  auto [s, ok] = GetString(key, require);
  if (!ok) return {0, false};
  auto v = types::ParseUint64(s);
  if (!v) {
    Errors.push_back(wrap(v.error(), fmt::format("failed to parse uint in attribute '{}'", key)));
    return {0, false};
  }
  return {*v, true};
}

std::pair<bool, bool> AttrUtility::GetBool(std::string_view key, bool require) {
  auto [s, ok] = GetString(key, require);
  if (!ok) return {false, false};
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") {
    return {true, true};
  }
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    return {false, true};
  }
  Errors.push_back(Error::WithCause(fmt::format("failed to parse bool in attribute '{}': parsing \"{}\": {}",
                                                key, s, types::ErrSyntax.Message()),
                                    types::ErrSyntax));
  return {false, false};
}

std::pair<types::Time, bool> AttrUtility::GetUnixTime(std::string_view key, bool require) {
  auto [v, ok] = GetInt64(key, require);
  if (!ok) return {types::ZeroTime, false};
  // The flag stays true, so a caller can tell a present "0" from a missing attribute, which gives
  // the same time with false.
  if (v == 0) return {types::ZeroTime, true};
  return {types::Time(std::chrono::seconds(v)), true};
}

std::optional<types::JID> AttrUtility::OptionalJID(std::string_view key) {
  auto [j, ok] = GetJID(key, false);
  if (!ok) return std::nullopt;
  return j;
}

types::JID AttrUtility::OptionalJIDOrEmpty(std::string_view key) {
  auto [j, ok] = GetJID(key, false);
  return ok ? j : types::EmptyJID;
}

std::optional<zindle::Error> AttrUtility::Error() const {
  if (Errors.empty()) return std::nullopt;
  // Make receives a copy, so the collected errors stay in place and this can be called again.
  return ErrorList::Make(Errors);
}

// XMLString

namespace {

// Decodes one UTF-8 sequence at s[i]; -1 for an invalid or overlong one.
std::int32_t decodeRune(std::string_view s, std::size_t& i) {
  auto b = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  std::uint8_t c = b(i);
  if (c < 0x80) {
    ++i;
    return c;
  }
  int n = 0;
  std::int32_t r = 0;
  std::int32_t min = 0;
  if ((c & 0xE0) == 0xC0) {
    n = 1, r = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 2, r = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 3, r = c & 0x07, min = 0x10000;
  } else {
    return -1;
  }
  // The last continuation byte sits at i + n, so that index must exist. On failure i is left
  // unmoved, and a caller that looped on without checking for -1 would never advance.
  if (i + static_cast<std::size_t>(n) >= s.size()) return -1;
  for (int k = 1; k <= n; ++k) {
    std::uint8_t cc = b(i + static_cast<std::size_t>(k));
    if ((cc & 0xC0) != 0x80) return -1;
    // Each continuation byte adds six bits: 0xC3 0xA9 starts with r = 3 and gives 3 * 64 + 41 =
    // 233, which is U+00E9.
    r = (r << 6) | (cc & 0x3F);
  }
  // The minimum catches overlong forms: 0xC0 0x80 decodes to 0, below the 0x80 that two bytes must
  // reach. Surrogates and values past U+10FFFF are refused too.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return -1;
  i += static_cast<std::size_t>(n) + 1;
  return r;
}

// Printable: letters, marks, numbers, punctuation, symbols and the ASCII space. Beyond ASCII
// this rules out controls, other spaces, line and paragraph separators, format characters,
// private use and non-characters; unassigned code points count as printable.
bool isPrintRune(std::int32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  if (r < 0xA0) return false;
  switch (r) {
    case 0xA0:
    case 0xAD:
    case 0x061C:
    case 0x06DD:
    case 0x070F:
    case 0x08E2:
    case 0x1680:
    case 0x180E:
    case 0x202F:
    case 0x205F:
    case 0x3000:
    case 0xFEFF:
    case 0x110BD:
    case 0x110CD:
    case 0xE0001:
      return false;
    default:
      break;
  }
  if ((r >= 0x0600 && r <= 0x0605) || (r >= 0x0890 && r <= 0x0891) || (r >= 0x2000 && r <= 0x200F) ||
      (r >= 0x2028 && r <= 0x202E) || (r >= 0x2060 && r <= 0x206F) || (r >= 0xFFF9 && r <= 0xFFFB) ||
      (r >= 0x13430 && r <= 0x1343F) || (r >= 0x1BCA0 && r <= 0x1BCA3) || (r >= 0x1D173 && r <= 0x1D17A) ||
      (r >= 0xE0020 && r <= 0xE007F)) {
    return false;
  }
  if ((r >= 0xE000 && r <= 0xF8FF) || r >= 0xF0000) return false;  // private use
  // The mask ignores the lowest bit and the plane, so it catches the last two code points of every
  // plane, such as 0xFFFE and 0x1FFFF.
  if ((r >= 0xFDD0 && r <= 0xFDEF) || (r & 0xFFFE) == 0xFFFE) return false;
  return true;
}

bool printable(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::int32_t r = decodeRune(s, i);
    if (r < 0 || !isPrintRune(r)) return false;
  }
  return true;
}

void splitLines(std::string_view text, std::vector<std::string>& out) {
  // Always yields at least one line: an empty text gives one empty line, and "a\n" gives "a" and
  // an empty line.
  std::size_t start = 0;
  while (true) {
    auto nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      out.emplace_back(text.substr(start));
      return;
    }
    out.emplace_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

std::string escapeNewlines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

void textLines(std::string_view text, bool indent, std::vector<std::string>& out) {
  if (indent) {
    splitLines(text, out);
  } else {
    out.push_back(escapeNewlines(text));
  }
}

std::vector<std::string> contentLines(const NodeContent& content, bool indent) {
  std::vector<std::string> lines;
  std::visit(Overload{[](std::monostate) {},
                      [&](const std::vector<Node>& children) {
                        // Each line of a child becomes a line of its parent, so in indented mode
                        // every nesting level shifts it by two more spaces.
                        for (const Node& c : children) splitLines(c.XMLString(), lines);
                      },
                      [&](const SharedBytes& b) {
                        std::string_view text = b.AsChars();
                        if (printable(text)) {
                          // No splitting is needed, because a newline is not printable and bytes
                          // containing one take the branches below. Empty bytes count as printable
                          // and give one empty line.
                          lines.emplace_back(text);
                        } else if (b.size() > MaxBytesToPrintAsHex.load()) {
                          lines.push_back(fmt::format("<!-- {} bytes -->", b.size()));
                        } else if (!indent) {
                          lines.push_back(HexEncode(b.View()));
                        } else {
                          std::string hex = HexEncode(b.View());
                          if (hex.empty()) lines.emplace_back();
                          // Eighty hex digits show 40 bytes, so 128 bytes, or 256 digits, take
                          // three full lines and one of 16 digits.
                          for (std::size_t i = 0; i < hex.size(); i += 80) {
                            lines.push_back(hex.substr(i, 80));
                          }
                        }
                      },
                      [&](const std::string& s) { textLines(s, indent, lines); },
                      [&](const types::JID& j) { textLines(j.String(), indent, lines); },
                      [&](bool b) { lines.emplace_back(b ? "true" : "false"); },
                      [&](auto i) { lines.push_back(std::to_string(i)); }},
             content);
  return lines;
}

}  // namespace

std::string Node::XMLString() const {
  std::vector<std::string> attrs;
  attrs.reserve(Attrs.size());
  for (const auto& [k, v] : Attrs) attrs.push_back(fmt::format("{}=\"{}\"", k, v.Text()));
  // Sorting the formatted text can differ from the map's name order: the map has a before a-b, but
  // a-b="1" comes before a="1" here, because '-' sorts below '='.
  std::sort(attrs.begin(), attrs.end());
  std::string attrText;
  for (const auto& a : attrs) {
    attrText += ' ';
    attrText += a;
  }

  const bool indent = IndentXML.load();
  auto lines = contentLines(Content, indent);
  // Absent content and an empty child list give no lines and so the short form. An empty text
  // gives one empty line and is written with separate opening and closing tags.
  if (lines.empty()) return fmt::format("<{}{}/>", Tag, attrText);

  std::string sep = indent && lines.size() > 1 ? "\n" : "";
  std::string body;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) body += sep;
    if (indent) body += "  ";
    body += lines[i];
  }
  // The separator also goes inside both tags, so with indentation on and several lines, the
  // opening and closing tags stand on lines of their own.
  return fmt::format("<{0}{1}>{3}{2}{3}</{0}>", Tag, attrText, body, sep);
}

}  // namespace zindle::binary
