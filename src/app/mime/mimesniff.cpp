/*
 * Works out a resource's MIME type from its first bytes and the Content-Type it came with. Compute
 * parses the supplied type, lets the context narrow the choice, and otherwise runs the signature
 * tests where the supplied type leaves room for them; DetectContentType goes straight to the tests
 * without a hint. The tests are tables of masked byte patterns, tried in order with the first hit
 * winning, plus hand-written checks for HTML, MP4, WebM and MP3. The functions work on their
 * arguments and constant tables alone, so there is no order of calls to keep.
 */
#include "app/mime/mimesniff.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace quillmate::mimesniff {
namespace {

using zindle::ByteView;

constexpr std::string_view kOctetStream = "application/octet-stream";
constexpr std::size_t kDetectLimit = 512;

bool isHttpWhitespace(char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }

bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// An empty string is no token, so Serialize quotes an empty value and ParseMimeType refuses
// "text/".
bool isToken(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), isTokenChar); }

bool isQuotedStringChar(char c) {
  // As unsigned char, bytes from 0x80 up stay above 0x20 even where char is signed; as negative
  // numbers they would be refused.
  auto u = static_cast<unsigned char>(c);
  return u == '\t' || (u >= 0x20 && u != 0x7F);
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view trimTrailing(std::string_view s) {
  while (!s.empty() && isHttpWhitespace(s.back())) s.remove_suffix(1);
  return s;
}

// ---- Byte patterns ------------------------------------------------------------------------------

struct Pattern {
  std::string_view bytes;
  // A mask must be as long as `bytes`, and `bytes` must be zero wherever the mask is, since the
  // input alone is masked before the comparison.
  std::string_view mask;  // empty: every byte compared exactly
  bool skipWhitespace = false;
  std::string_view type;
};

bool isWhitespaceByte(std::uint8_t b) {
  return b == 0x09 || b == 0x0A || b == 0x0C || b == 0x0D || b == 0x20;
}

// Control bytes that count as a sign of binary content. Tab, line feed, form feed, carriage return
// and escape (0x1B) are left out, so text with terminal colour codes still passes as text.
bool isBinaryDataByte(std::uint8_t b) {
  return b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F);
}

bool matches(ByteView in, const Pattern& p) {
  std::size_t s = 0;
  if (p.skipWhitespace) {
    while (s < in.size() && isWhitespaceByte(in[s])) ++s;
  }
  if (in.size() - s < p.bytes.size()) return false;
  for (std::size_t i = 0; i < p.bytes.size(); ++i) {
    auto m = p.mask.empty() ? std::uint8_t{0xFF} : static_cast<std::uint8_t>(p.mask[i]);
    if ((in[s + i] & m) != static_cast<std::uint8_t>(p.bytes[i])) return false;
  }
  return true;
}

using namespace std::string_view_literals;

// Letters are compared without case through the 0xDF mask; the pattern holds them upper-case.
// Each HTML pattern ends in a tag-terminating byte (a blank or ">"), matched by the last two rows
// of each pair.
constexpr std::array<std::string_view, 17> kHtmlTags = {
    "<!DOCTYPE HTML", "<HTML",  "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE", "<A",
    "<STYLE",         "<TITLE", "<B",    "<BODY",   "<BR",     "<P",  "<!--"};

// The byte after the tag decides: "<p>" matches "<P" followed by 0x3E, while "<pre>" fails there
// on its "r".
bool matchesHtml(ByteView in) {
  std::size_t s = 0;
  while (s < in.size() && isWhitespaceByte(in[s])) ++s;
  for (std::string_view tag : kHtmlTags) {
    if (in.size() - s < tag.size() + 1) continue;
    bool ok = true;
    for (std::size_t i = 0; i < tag.size() && ok; ++i) {
      auto want = static_cast<std::uint8_t>(tag[i]);
      // 0xDF clears bit 0x20, which turns "h" (0x68) into "H" (0x48). Digits and punctuation are
      // compared as they are, because the mask would change them too: "1" (0x31) would become
      // 0x11.
      bool letter = want >= 'A' && want <= 'Z';
      ok = (letter ? (in[s + i] & 0xDF) : in[s + i]) == want;
    }
    auto term = in[s + tag.size()];
    if (ok && (term == 0x20 || term == 0x3E)) return true;
  }
  return false;
}

const std::array kScriptablePatterns = {
    Pattern{"<?xml"sv, {}, true, "text/xml"},
    Pattern{"%PDF-"sv, {}, false, "application/pdf"},
};

// The rows for byte order marks need four bytes of input, though the masked ones may hold
// anything. A file that is nothing but a two- or three-byte mark misses them and becomes
// text/plain at the end of unknownType, for want of binary bytes.
const std::array kTextPatterns = {
    Pattern{"%!PS-Adobe-"sv, {}, false, "application/postscript"},
    Pattern{"\xFE\xFF\x00\x00"sv, "\xFF\xFF\x00\x00"sv, false, "text/plain"},
    Pattern{"\xFF\xFE\x00\x00"sv, "\xFF\xFF\x00\x00"sv, false, "text/plain"},
    Pattern{"\xEF\xBB\xBF\x00"sv, "\xFF\xFF\xFF\x00"sv, false, "text/plain"},
};

// The "sv" suffix keeps the zero bytes: a view made from a plain literal would end at the first
// one. In the RIFF row the mask skips the four length bytes, which differ from file to file.
const std::array kImagePatterns = {
    Pattern{"\x00\x00\x01\x00"sv, {}, false, "image/x-icon"},
    Pattern{"\x00\x00\x02\x00"sv, {}, false, "image/x-icon"},
    Pattern{"BM"sv, {}, false, "image/bmp"},
    Pattern{"GIF87a"sv, {}, false, "image/gif"},
    Pattern{"GIF89a"sv, {}, false, "image/gif"},
    Pattern{"RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv,
            false, "image/webp"},
    Pattern{"\x89PNG\r\n\x1A\n"sv, {}, false, "image/png"},
    Pattern{"\xFF\xD8\xFF"sv, {}, false, "image/jpeg"},
};

// A hex escape takes in every hex digit that follows, so "\x00" right before "AIFF" or "AVI "
// would swallow the "A"; the literals are split there. "WAVE" starts with no hex digit and needs
// no split.
const std::array kAudioVideoPatterns = {
    Pattern{"FORM\x00\x00\x00\x00"
            "AIFF"sv,
            "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, false, "audio/aiff"},
    Pattern{"ID3"sv, {}, false, "audio/mpeg"},
    Pattern{"OggS\x00"sv, {}, false, "application/ogg"},
    Pattern{"MThd\x00\x00\x00\x06"sv, {}, false, "audio/midi"},
    Pattern{"RIFF\x00\x00\x00\x00"
            "AVI "sv,
            "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, false, "video/avi"},
    Pattern{"RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, false,
            "audio/wave"},
};

// Embedded OpenType: 34 bytes of anything, then "LP".
constexpr std::string_view kEotBytes =
    "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
    "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00LP"sv;
constexpr std::string_view kEotMask =
    "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
    "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xFF\xFF"sv;

const std::array kFontPatterns = {
    Pattern{kEotBytes, kEotMask, false, "application/vnd.ms-fontobject"},
    Pattern{"\x00\x01\x00\x00"sv, {}, false, "font/ttf"},
    Pattern{"OTTO"sv, {}, false, "font/otf"},
    Pattern{"ttcf"sv, {}, false, "font/collection"},
    Pattern{"wOFF"sv, {}, false, "font/woff"},
    Pattern{"wOF2"sv, {}, false, "font/woff2"},
};

// NB: an older revision of the standard had a blank where "!" stands; files start with "Rar!".
const std::array kArchivePatterns = {
    Pattern{"\x1F\x8B\x08"sv, {}, false, "application/x-gzip"},
    Pattern{"PK\x03\x04"sv, {}, false, "application/zip"},
    Pattern{"Rar!\x1A\x07\x00"sv, {}, false, "application/x-rar-compressed"},
};

// Table order is the order of preference. The result is a view of the pattern's type, a literal,
// so it stays valid after the call.
template <std::size_t N>
std::optional<std::string_view> firstMatch(ByteView in, const std::array<Pattern, N>& table) {
  for (const auto& p : table) {
    if (matches(in, p)) return p.type;
  }
  return std::nullopt;
}

// ---- Signatures that need more than a pattern ----------------------------------------------------

std::uint32_t be32(ByteView in, std::size_t at) {
  // The caller makes sure that four bytes are there. Each byte is widened first, since shifting a
  // promoted int by 24 could overflow it.
  return (std::uint32_t{in[at]} << 24) | (std::uint32_t{in[at + 1]} << 16) |
         (std::uint32_t{in[at + 2]} << 8) | std::uint32_t{in[at + 3]};
}

bool isMp4(ByteView in) {
  if (in.size() < 12) return false;
  std::uint32_t boxSize = be32(in, 0);
  // The whole box must lie within the bytes given, which keeps the brand loop from reading past
  // them; a file whose first box is longer than the bytes sniffed is not recognized. With a box
  // size of 24, the loop looks at 16 and 20.
  if (in.size() < boxSize || boxSize % 4 != 0) return false;
  if (zindle::AsChars(in.subspan(4, 4)) != "ftyp") return false;
  if (zindle::AsChars(in.subspan(8, 3)) == "mp4") return true;
  // The major brand's version (bytes 12-15) is skipped; compatible brands follow in fours.
  for (std::size_t at = 16; at + 3 <= boxSize; at += 4) {
    if (zindle::AsChars(in.subspan(at, 3)) == "mp4") return true;
  }
  return false;
}

// The length in bytes of the EBML variable-size integer starting at `at`.
std::size_t vintSize(ByteView in, std::size_t at) {
  // The result is the number of leading zero bits in the first byte plus one: 0x84 gives 1, 0x42
  // gives 2, and 0x00 stops at 8.
  std::uint8_t mask = 0x80;
  std::size_t size = 1;
  while (size < 8 && (in[at] & mask) == 0) {
    mask = static_cast<std::uint8_t>(mask >> 1);
    ++size;
  }
  return size;
}

bool isWebm(ByteView in) {
  if (in.size() < 4 || be32(in, 0) != 0x1A45DFA3) return false;
  // The DocType element (0x42 0x82) must appear within the first 38 bytes of the EBML header.
  for (std::size_t iter = 4; iter + 1 < in.size() && iter < 38; ++iter) {
    // The first 0x42 0x82 pair decides; no later one is tried. Example: after 42 82 84 77 65 62 6D
    // the size field 0x84 is one byte long, so `at` lands on 77 and the four bytes there read
    // "webm". The size's value is not used.
    if (in[iter] != 0x42 || in[iter + 1] != 0x82) continue;
    std::size_t at = iter + 2;
    if (at >= in.size()) return false;
    at += vintSize(in, at);
    // NB: the standard's text stops one byte early here (">=" where ">" is meant), which would
    // reject a header that ends right after "webm"; the test suites expect it to match.
    if (at > in.size() || in.size() - at < 4) return false;
    // The DocType value may be padded with leading zero bytes.
    while (at < in.size() && in[at] == 0x00) ++at;
    return in.size() - at >= 4 && zindle::AsChars(in.subspan(at, 4)) == "webm";
  }
  return false;
}

struct Mp3Header {
  int version;  // 3 = MPEG-1, 2 = MPEG-2, 0 = MPEG-2.5
  int bitrate;
  int frequency;
  int padding;
};

std::optional<Mp3Header> parseMp3Header(ByteView in, std::size_t s) {
  if (in.size() < s || in.size() - s < 4) return std::nullopt;
  // NB: the standard's text joins the two sync-word tests with "and"; a frame needs both.
  if (in[s] != 0xFF || (in[s + 1] & 0xE0) != 0xE0) return std::nullopt;
  int layer = (in[s + 1] & 0x06) >> 1;
  // Only layer III (coded as 1) is MP3.
  if (layer != 1) return std::nullopt;
  int bitrateIndex = (in[s + 2] & 0xF0) >> 4;
  if (bitrateIndex == 15) return std::nullopt;
  int sampleRateIndex = (in[s + 2] & 0x0C) >> 2;
  // Index 3 has no entry in kSampleRates, so it must be refused before the lookup.
  if (sampleRateIndex == 3) return std::nullopt;
  int version = (in[s + 1] & 0x18) >> 3;
  static constexpr std::array<int, 16> kMp3Rates = {0,      32000,  40000,  48000,  56000,  64000,
                                                    80000,  96000,  112000, 128000, 160000, 192000,
                                                    224000, 256000, 320000, 0};
  static constexpr std::array<int, 16> kMp25Rates = {0,      8000,   16000,  24000, 32000, 40000,
                                                     48000,  56000,  64000,  80000, 96000, 112000,
                                                     128000, 144000, 160000, 0};
  static constexpr std::array<int, 3> kSampleRates = {44100, 48000, 32000};
  // Example: a header starting FF FB 90 has version 3, bitrate index 9 and sample rate index 0, so
  // 128000 bits per second at 44100 Hz.
  int bitrate = (version & 0x01) != 0 ? kMp3Rates[bitrateIndex] : kMp25Rates[bitrateIndex];
  return Mp3Header{version, bitrate, kSampleRates[sampleRateIndex], (in[s + 2] & 0x02) >> 1};
}

bool isMp3WithoutId3(ByteView in) {
  auto first = parseMp3Header(in, 0);
  if (!first) return false;
  int scale = first->version == 1 ? 72 : 144;
  // The division drops the fraction: for version 3, 128000 * 144 / 44100 gives 417 bytes, and 418
  // with padding.
  std::size_t frameSize = static_cast<std::size_t>(first->bitrate) * static_cast<std::size_t>(scale) /
                          static_cast<std::size_t>(first->frequency);
  if (first->padding != 0) ++frameSize;
  // Bitrate index 0 gives a size of 0, or 1 with padding; a next header there would overlap this
  // one.
  if (frameSize < 4) return false;
  // A frame is often longer than the bytes sniffed; the next header is checked only when it lies
  // within them.
  if (frameSize + 4 > in.size()) return true;
  return parseMp3Header(in, frameSize).has_value();
}

// ---- The standard's rule sets --------------------------------------------------------------------

std::optional<std::string> imageType(ByteView in) {
  if (auto t = firstMatch(in, kImagePatterns)) return std::string(*t);
  return std::nullopt;
}

std::optional<std::string> audioVideoType(ByteView in) {
  if (auto t = firstMatch(in, kAudioVideoPatterns)) return std::string(*t);
  if (isMp4(in)) return "video/mp4";
  if (isWebm(in)) return "video/webm";
  if (isMp3WithoutId3(in)) return "audio/mpeg";
  return std::nullopt;
}

std::optional<std::string> fontType(ByteView in) {
  if (auto t = firstMatch(in, kFontPatterns)) return std::string(*t);
  return std::nullopt;
}

bool hasBinaryData(ByteView in) { return std::any_of(in.begin(), in.end(), isBinaryDataByte); }

// Empty input matches no signature and holds no binary byte, so it comes out as text/plain.
// Without sniffScriptable, HTML, XML and PDF are not reported: their bytes end as text/plain or
// application/octet-stream, depending on whether a binary byte is among them.
std::string unknownType(ByteView in, bool sniffScriptable) {
  if (sniffScriptable) {
    if (matchesHtml(in)) return "text/html";
    if (auto t = firstMatch(in, kScriptablePatterns)) return std::string(*t);
  }
  if (auto t = firstMatch(in, kTextPatterns)) return std::string(*t);
  if (auto t = imageType(in)) return *t;
  if (auto t = audioVideoType(in)) return *t;
  if (auto t = firstMatch(in, kArchivePatterns)) return std::string(*t);
  if (!hasBinaryData(in)) return "text/plain";
  return std::string(kOctetStream);
}

// A resource served as text/plain by a server known to label everything that way.
std::string textOrBinary(ByteView in) {
  // Must come before the test for binary bytes: UTF-16 text holds zero bytes, as in FE FF 00 41
  // for "A", and would otherwise be called binary.
  if (in.size() >= 2 && ((in[0] == 0xFE && in[1] == 0xFF) || (in[0] == 0xFF && in[1] == 0xFE))) {
    return "text/plain";
  }
  if (in.size() >= 3 && in[0] == 0xEF && in[1] == 0xBB && in[2] == 0xBF) return "text/plain";
  if (!hasBinaryData(in)) return "text/plain";
  return std::string(kOctetStream);
}

bool isXml(const MimeType& m) {
  return m.subtype.ends_with("+xml") || m.Essence() == "text/xml" || m.Essence() == "application/xml";
}

// Takes the header's exact text, blanks and case included: "text/plain;charset=UTF-8", without the
// blank, is not one of these values.
bool isApacheBugValue(std::string_view v) {
  return v == "text/plain" || v == "text/plain; charset=ISO-8859-1" ||
         v == "text/plain; charset=iso-8859-1" || v == "text/plain; charset=UTF-8";
}

}  // namespace

// Example: a charset of a"b comes out as text/html;charset="a\"b", which ParseMimeType reads back
// to the same value.
std::string MimeType::Serialize() const {
  std::string out = Essence();
  for (const auto& [name, value] : parameters) {
    out += ';';
    out += name;
    out += '=';
    if (isToken(value)) {
      out += value;
      continue;
    }
    out += '"';
    for (char c : value) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out;
}

// Example: "Text/HTML; Charset=utf-8; charset=x" gives text, html and one parameter, charset with
// utf-8, because the first of equal names wins. A malformed parameter is dropped and the rest
// kept; a bad type or subtype fails the whole.
std::optional<MimeType> ParseMimeType(std::string_view text) {
  while (!text.empty() && isHttpWhitespace(text.front())) text.remove_prefix(1);
  text = trimTrailing(text);
  auto slash = text.find('/');
  if (slash == std::string_view::npos || !isToken(text.substr(0, slash))) return std::nullopt;
  MimeType m;
  m.type = lower(text.substr(0, slash));
  std::size_t pos = slash + 1;
  auto semi = text.find(';', pos);
  std::string_view sub =
      trimTrailing(text.substr(pos, semi == std::string_view::npos ? text.size() - pos : semi - pos));
  if (!isToken(sub)) return std::nullopt;
  m.subtype = lower(sub);
  pos = semi == std::string_view::npos ? text.size() : semi;
  while (pos < text.size()) {
    ++pos;  // the ";"
    while (pos < text.size() && isHttpWhitespace(text[pos])) ++pos;
    std::size_t nameEnd = pos;
    while (nameEnd < text.size() && text[nameEnd] != ';' && text[nameEnd] != '=') ++nameEnd;
    std::string name = lower(text.substr(pos, nameEnd - pos));
    pos = nameEnd;
    if (pos >= text.size()) break;
    if (text[pos] == ';') continue;
    ++pos;  // the "="
    std::string value;
    if (pos < text.size() && text[pos] == '"') {
      ++pos;
      while (pos < text.size() && text[pos] != '"') {
        // A backslash makes the next character literal; as the very last character it stands for
        // itself. Without a closing quote the value runs to the end of the text.
        if (text[pos] == '\\' && pos + 1 < text.size()) ++pos;
        value += text[pos++];
      }
      while (pos < text.size() && text[pos] != ';') ++pos;
    } else {
      std::size_t end = text.find(';', pos);
      if (end == std::string_view::npos) end = text.size();
      value = std::string(trimTrailing(text.substr(pos, end - pos)));
      pos = end;
      // An unquoted empty value is dropped, while a quoted one ("") goes on to the test below and
      // can be kept.
      if (value.empty()) continue;
    }
    bool known =
        std::any_of(m.parameters.begin(), m.parameters.end(), [&](const auto& p) { return p.first == name; });
    if (isToken(name) && std::all_of(value.begin(), value.end(), isQuotedStringChar) && !known) {
      m.parameters.emplace_back(std::move(name), std::move(value));
    }
  }
  return m;
}

std::string Compute(const Input& in) {
  std::optional<MimeType> supplied;
  // A supplied type that does not parse counts as none at all.
  if (in.suppliedType) supplied = ParseMimeType(*in.suppliedType);
  auto suppliedOr = [&](std::string_view fallback) {
    return supplied ? supplied->Serialize() : std::string(fallback);
  };

  switch (in.context) {
    case Context::Image:
    case Context::AudioOrVideo:
    case Context::Font: {
      // An SVG image ("image/svg+xml") has no row in kImagePatterns; as an XML type it keeps its
      // label without a look at the bytes.
      if (supplied && isXml(*supplied)) return supplied->Serialize();
      std::optional<std::string> found = in.context == Context::Image          ? imageType(in.header)
                                         : in.context == Context::AudioOrVideo ? audioVideoType(in.header)
                                                                               : fontType(in.header);
      return found ? *found : suppliedOr(kOctetStream);
    }
    case Context::TextOrBinary:
      return textOrBinary(in.header);
    case Context::None:
    case Context::Browsing:
      break;
  }

  if (!supplied || supplied->Essence() == "unknown/unknown" || supplied->Essence() == "application/unknown" ||
      supplied->Essence() == "*/*") {
    return unknownType(in.header, !in.noSniff);
  }
  // Past the block above `supplied` holds a value, and so does in.suppliedType, which it was
  // parsed from; the next line relies on that.
  if (in.noSniff) return supplied->Serialize();
  if (in.fromHttp && isApacheBugValue(*in.suppliedType)) return textOrBinary(in.header);
  if (isXml(*supplied) || supplied->Essence() == "text/html") return supplied->Serialize();
  // Sniffing may swap one image type for another but not leave images: PNG bytes sent as image/gif
  // give image/png, while a PDF sent as image/png stays image/png.
  if (supplied->type == "image") {
    if (auto t = imageType(in.header)) return *t;
  }
  if (supplied->type == "audio" || supplied->type == "video") {
    if (auto t = audioVideoType(in.header)) return *t;
  }
  return supplied->Serialize();
}

// The min keeps first() within the data. Bytes past the first 512 have no say: a file that turns
// binary only later is still text/plain.
std::string DetectContentType(ByteView data) {
  return unknownType(data.first(std::min(data.size(), kDetectLimit)), true);
}

}  // namespace quillmate::mimesniff
