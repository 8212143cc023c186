/*
 * Builds errors that pair a readable text with a typed detail object, on which type lookup and the
 * matching rules work. The factories format the text while their strings are still intact, then
 * move them into the detail. Where an underlying error exists it is attached as the cause, so one
 * value can answer both for its own detail and for what it wraps.
 */
#include "zindle/client/api/errors.h"

#include <fmt/format.h>

namespace zindle {

std::string IQError::Message() const {
  // A non-zero code wins over both nodes, and an error node wins over a raw one.
  if (Code != 0) return fmt::format("info query returned status {}: {}", Code, Text);
  if (ErrorNode) return fmt::format("info query returned unknown error: {}", ErrorNode->XMLString());
  if (RawNode) return fmt::format("info query returned unexpected response: {}", RawNode->XMLString());
  return "unknown info query error";
}

bool IQError::Matches(const Error& target) const {
  const auto* other = dynamic_cast<const IQError*>(target.Detail());
  if (other == nullptr) return false;
  // With both codes set the nodes are not consulted: two 404s with different texts do not match
  // even if their nodes are equal.
  if (Code != 0 && other->Code != 0) return Code == other->Code && Text == other->Text;
  return ErrorNode && other->ErrorNode && ErrorNode->XMLString() == other->ErrorNode->XMLString();
}

// The error holds its own copy, so a short-lived IQError, as in MakeIQError, can be converted.
Error IQError::ToError() const {
  auto copy = std::make_shared<IQError>(*this);
  auto msg = copy->Message();
  return Error(std::move(msg), std::move(copy));
}

Error MakeIQError(int code, std::string text) {
  IQError e;
  e.Code = code;
  e.Text = std::move(text);
  return e.ToError();
}

bool DisconnectedError::Matches(const Error& target) const {
  const auto* other = dynamic_cast<const DisconnectedError*>(target.Detail());
  return other != nullptr && other->Action == Action;
}

Error MakeDisconnectedError(std::string action, binary::Node node) {
  auto d = std::make_shared<DisconnectedError>();
  auto msg = fmt::format("websocket disconnected before {} returned response", action);
  d->Action = std::move(action);
  d->Node = std::move(node);
  return Error(std::move(msg), std::move(d));
}

Error MakeElementMissingError(std::string tag, std::string in) {
  auto d = std::make_shared<ElementMissingError>();
  auto msg = fmt::format("missing <{}> element in {}", tag, in);
  d->Tag = std::move(tag);
  d->In = std::move(in);
  return Error(std::move(msg), std::move(d));
}

Error MakeAckError(int code) {
  // Code 429 gives the text "server returned error 429", while the number itself stays readable in
  // the AckError detail.
  return Error::WithCause(fmt::format("{} {}", ErrServerReturnedError.Message(), code),
                          ErrServerReturnedError, std::make_shared<AckError>(code));
}

namespace {
class WrappedIQError final : public ErrorDetail {
 public:
  explicit WrappedIQError(Error human) : human_(std::move(human)) {}
  // Matching goes to the human error, while the cause set in wrapIQError leads to the query's
  // error.
  bool Matches(const Error& target) const override { return human_.Is(target); }

 private:
  Error human_;
};
}  // namespace

Error wrapIQError(const Error& human, const Error& iqError) {
  return Error::WithCause(human.Message(), iqError, std::make_shared<WrappedIQError>(human));
}

const IQError* AsIQError(const Error& err) { return err.As<IQError>(); }

Error MakePairProtoError(std::string message, Error cause) {
  auto d = std::make_shared<PairProtoError>();
  // Copied, not moved, because the text below still needs it.
  d->Message = message;
  auto text = fmt::format("{}: {}", message, cause.Message());
  return Error::WithCause(std::move(text), std::move(cause), std::move(d));
}

Error MakePairDatabaseError(std::string message, Error cause) {
  auto d = std::make_shared<PairDatabaseError>();
  d->Message = message;
  auto text = fmt::format("{}: {}", message, cause.Message());
  return Error::WithCause(std::move(text), std::move(cause), std::move(d));
}

}  // namespace zindle
