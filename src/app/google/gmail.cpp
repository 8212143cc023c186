/*
 * Turns one e-mail into raw MIME text and hands it to the Google client. The account-level Send
 * checks and converts the token, then calls the client-level Send, which builds the From text,
 * chooses the plain or the multipart layout, and puts the Message-ID in front. Recipient and
 * subject go through the one-line helpers on their way into a header, while `from` is written as
 * it comes and so has to be the result of FromText. No state is kept between calls.
 */
#include "app/google/gmail.h"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <algorithm>
#include <vector>

#include "app/mime/attachment.h"
#include "app/mime/mimesniff.h"
#include "zindle/base/bytes.h"

namespace quillmate::gmail {
namespace {

using zindle::Error;

// MIME's limit for a base64 line, line break not counted. As a multiple of 4 it holds whole
// groups: 57 bytes fill one line.
constexpr std::size_t kLineLength = 76;
// "=?UTF-8?B?" + text + "?=" stays within RFC 2047's 75 characters when the text is at most 60
// base64 characters, that is 45 bytes.
constexpr std::size_t kWordBytes = 45;

bool isAscii(std::string_view s) {
  // The cast matters where char is signed: a byte such as 0xC3 would be negative there and pass as
  // below 0x80.
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// A cell that holds a line break would otherwise start a header line of its own.
std::string oneLine(std::string_view s) {
  std::string out(s);
  // Replaced one for one, so "\r\n" becomes two blanks and the length stays the same.
  std::replace_if(
      out.begin(), out.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
  return out;
}

// The length of the longest prefix of `s` with at most `max` bytes that does not cut a UTF-8
// sequence (invalid bytes count as characters of their own).
std::size_t utf8Prefix(std::string_view s, std::size_t max) {
  if (s.size() <= max) return s.size();
  // `n` is the first byte left out; while that is a continuation byte, the cut moves back to the
  // start of its character. With two-byte letters and max 45, s[45] is a continuation byte, so the
  // cut falls at 44, after 22 letters.
  std::size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  // Falling back to `max` when no character start was found keeps the result above zero, without
  // which the loop in encodedWords would not end.
  return n == 0 ? max : n;
}

std::string encodedWords(std::string_view s) {
  std::string out;
  while (!s.empty()) {
    std::size_t n = utf8Prefix(s, kWordBytes);
    // A line break plus a blank folds the header. Readers drop the white space between
    // neighbouring encoded words, so the pieces join up again.
    if (!out.empty()) out += "\r\n ";
    out += "=?UTF-8?B?" + zindle::Base64Encode(zindle::AsBytes(s.substr(0, n))) + "?=";
    s.remove_prefix(n);
  }
  return out;
}

// RFC 2231 parameter value: charset, empty language, percent-encoded octets.
std::string extendedValue(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // Example: "é.pdf" becomes utf-8''%C3%A9.pdf. A blank is escaped too, as %20.
  std::string out = "utf-8''";
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

// `name="value"` when the value can sit in a quoted string as it is, else `name*=utf-8''...`.
std::string parameter(std::string_view name, std::string_view value) {
  // A quote or backslash would need escaping inside the quotes, and a line break would end the
  // header line; such values take the percent-encoded form.
  bool plain = std::all_of(value.begin(), value.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c >= 0x20 && c < 0x7F && c != '"' && c != '\\';
  });
  if (plain) return fmt::format("{}=\"{}\"", name, value);
  return fmt::format("{}*={}", name, extendedValue(value));
}

void appendBase64Lines(std::string& out, std::string_view data) {
  std::string b64 = zindle::Base64Encode(zindle::AsBytes(data));
  // append stops at the end of `b64`, so the last line may be shorter: 58 bytes give 80
  // characters, written as 76 and 4. The closing line break lets the boundary that follows start a
  // line of its own.
  for (std::size_t at = 0; at < b64.size(); at += kLineLength) {
    out.append(b64, at, kLineLength);
    out += "\r\n";
  }
}

}  // namespace

Result<std::string> randStr(std::size_t size, std::string_view kind) {
  std::string_view dict;
  if (kind == "alphanum") {
    dict = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  } else if (kind == "alpha") {
    dict = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  } else if (kind == "number") {
    dict = "0123456789";
  } else {
    // Returning here also keeps `dict` from being empty below, where its size is the divisor.
    return Error(fmt::format("randStr: unknown kind \"{}\"", kind));
  }
  std::vector<unsigned char> bytes(size);
  if (size > 0 && RAND_bytes(bytes.data(), static_cast<int>(size)) != 1) {
    return Error("randStr: the system's random source failed");
  }
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = dict[bytes[i] % dict.size()];
  return out;
}

std::string HeaderValue(std::string_view value) {
  // Line breaks go first: encodedWords adds its own to fold the header, and those have to survive.
  std::string line = oneLine(value);
  return isAscii(line) ? line : encodedWords(line);
}

std::string FromText(std::string_view name, std::string_view email) {
  if (name.empty()) return oneLine(email);
  std::string shown = HeaderValue(name);
  // An encoded word must stand apart from the "<" that follows it.
  std::string_view gap = isAscii(name) ? "" : " ";
  return fmt::format("{}{}<{}>", shown, gap, oneLine(email));
}

std::string PlainMessage(std::string_view from, std::string_view to, std::string_view subject,
                         std::string_view body) {
  // `from` must not go through HeaderValue again: that would turn the folds between its encoded
  // words into blanks and, for non-ASCII text, encode the address as well.
  return fmt::format("From: {}\r\nTo: {}\r\nSubject: {}\r\nContent-Type: text/html; charset=UTF-8\r\n\r\n{}",
                     from, oneLine(to), HeaderValue(subject), body);
}

Result<std::string> MultipartMessage(std::string_view from, std::string_view to, std::string_view subject,
                                     std::string_view body, std::string_view attachments,
                                     std::string_view boundary) {
  // The text ends in a boundary without a line break. Each attachment opens with that break and
  // ends in a boundary again, so the final "--" closes the message with or without attachments.
  std::string out = fmt::format(
      "Content-Type: multipart/mixed; boundary={0} \r\n"
      "MIME-Version: 1.0\r\n"
      "From: {1}\r\n"
      "To: {2}\r\n"
      "Subject: {3}\r\n\r\n"
      "--{0}\r\n"
      "Content-Type: text/html; charset=UTF-8\r\n"
      "MIME-Version: 1.0\r\n"
      "Content-Transfer-Encoding: 7bit\r\n\r\n"
      "{4}\r\n\r\n"
      "--{0}",
      boundary, from, oneLine(to), HeaderValue(subject), body);

  // One budget for all files together: after a 20 MB file, the next one has 15 MB left.
  std::size_t budget = kMaxAttachmentBytes;
  for (std::string_view path : AttachmentPaths(attachments)) {
    const std::string file(path);
    auto data = ReadAttachment(file, budget, [&](std::optional<std::uint64_t> size) {
      if (!size)
        return Error(fmt::format("read {}: Gmail accepts at most {} MB of attachments", file,
                                 kMaxAttachmentBytes >> 20));
      return Error(fmt::format("read {}: the file has {} bytes; Gmail accepts at most {} MB of attachments",
                               file, *size, kMaxAttachmentBytes >> 20));
    });
    if (!data) return data.error();
    // Relies on ReadAttachment returning at most `budget` bytes, since the unsigned difference
    // would wrap otherwise.
    budget -= data->size();
    std::string type = mimesniff::DetectContentType(*data);
    out += fmt::format(
        "\r\n"
        "Content-Type: {}; {} \r\n"
        "MIME-Version: 1.0\r\n"
        "Content-Transfer-Encoding: base64\r\n"
        "Content-Disposition: attachment; {} \r\n\r\n",
        type, parameter("name", path), parameter("filename", LastElement(path)));
    appendBase64Lines(out, std::string_view(reinterpret_cast<const char*>(data->data()), data->size()));
    out += "--";
    out += boundary;
  }
  out += "--";
  return out;
}

Result<std::string> getRawBodyWithAttachment(std::string_view from, std::string_view to,
                                             std::string_view subject, std::string_view body,
                                             std::string_view attachments) {
  // Letters and digits only, because MultipartMessage writes the boundary without quotes.
  ZTRY(std::string boundary, randStr(32, "alphanum"));
  return MultipartMessage(from, to, subject, body, attachments, boundary);
}

Result<nlohmann::json> Send(const google::Client& client, const google::Token& token,
                            std::string_view fromName, std::string_view fromEmail, std::string_view to,
                            std::string_view subject, std::string_view body, std::string_view attachments,
                            std::string_view messageID) {
  std::string from = FromText(fromName, fromEmail);
  std::string message;
  if (attachments.empty()) {
    message = PlainMessage(from, to, subject, body);
  } else {
    ZTRY(message, getRawBodyWithAttachment(from, to, subject, body, attachments));
  }
  // Works for both layouts, as each begins with a header line.
  if (!messageID.empty()) message = fmt::format("Message-ID: {}\r\n{}", messageID, message);
  return client.GmailSend(token, "me", zindle::Base64URLEncode(zindle::AsBytes(message), true));
}

Result<nlohmann::json> Send(const GoogleAccount& g, const Gmail& sender, const std::optional<Token>& token,
                            std::string_view to, std::string_view subject, std::string_view body,
                            std::string_view attachments, std::string_view messageID) {
  // The same error Client::Fresh gives for a token it cannot renew, returned before an attachment
  // is read.
  if (!token) return google::ErrTokenExpired;
  ZTRY(google::Token t, ToClientToken(*token));
  return Send(g.Client(), t, sender.Name, sender.Email, to, subject, body, attachments, messageID);
}

}  // namespace quillmate::gmail
