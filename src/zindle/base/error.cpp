/*
 * Implements errors as a shared Rep that can hold another Error as its cause, forming a chain from
 * the outermost error inward. Message() follows the chain only through lead-ins, while both Is()
 * overloads search all of it.
 */
#include "zindle/base/error.h"

#include <optional>

namespace zindle {

struct Error::Rep {
  std::string message;
  // When set, the full text is message + ": " + cause text.
  bool leadIn = false;
  std::error_code code;
  std::shared_ptr<const ErrorDetail> detail;
  std::optional<Error> cause;
};

// By default a detail matches nothing, so an error is then recognised by its Rep alone.
bool ErrorDetail::Matches(const Error&) const { return false; }

Error::Error(std::string message) {
  auto rep = std::make_shared<Rep>();
  rep->message = std::move(message);
  rep_ = std::move(rep);
}

Error::Error(std::error_code code, std::string_view step) {
  auto rep = std::make_shared<Rep>();
  rep->message = step.empty() ? code.message() : std::string(step) + ": " + code.message();
  rep->code = code;
  rep_ = std::move(rep);
}

Error::Error(std::string message, std::shared_ptr<const ErrorDetail> detail) {
  auto rep = std::make_shared<Rep>();
  rep->message = std::move(message);
  rep->detail = std::move(detail);
  rep_ = std::move(rep);
}

Error Error::Wrap(Error cause, std::string_view leadIn) {
  auto rep = std::make_shared<Rep>();
  rep->message = std::string(leadIn);
  rep->leadIn = true;
  rep->cause = std::move(cause);
  return Error(std::shared_ptr<const Rep>(std::move(rep)));
}

// Unlike with Wrap, leadIn stays false: the cause is reachable through Cause() and Is() but its
// text is not shown.
Error Error::WithCause(std::string message, Error cause, std::shared_ptr<const ErrorDetail> detail) {
  auto rep = std::make_shared<Rep>();
  rep->message = std::move(message);
  rep->cause = std::move(cause);
  rep->detail = std::move(detail);
  return Error(std::shared_ptr<const Rep>(std::move(rep)));
}

// Wrapping "timeout" with lead-in "dial" reads "dial: timeout". The walk stops at the first Rep
// that is not a lead-in.
std::string Error::Message() const {
  std::string out;
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    out += e->rep_->message;
    if (!e->rep_->leadIn) break;
    out += ": ";
  }
  return out;
}

const Error* Error::Cause() const { return rep_->cause ? &*rep_->cause : nullptr; }

const ErrorDetail* Error::Detail() const { return rep_->detail.get(); }

std::error_code Error::Code() const { return rep_->code; }

bool Error::Is(const Error& target) const {
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    // Compares identity, not text: two errors built separately from the same message do not match
    // here.
    if (e->rep_ == target.rep_) return true;
    if (e->rep_->detail && e->rep_->detail->Matches(target)) return true;
  }
  return false;
}

bool Error::Is(std::error_code code) const {
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    // A Rep made without a code holds the zero code; the first test keeps it from matching a zero
    // `code`.
    if (e->rep_->code && e->rep_->code == code) return true;
  }
  return false;
}

}  // namespace zindle
