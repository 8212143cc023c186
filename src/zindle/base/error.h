#pragma once

#include <concepts>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>

namespace zindle {

class Error;

// Extra data that some errors carry (an info-query error's code and text, say). A detail may
// define its own rule for matching a target in is(), like a Go error type with an Is method.
class ErrorDetail {
 public:
  virtual ~ErrorDetail() = default;
  // Whether this error counts as `target` (whose own detail, if any, is target.Detail()).
  virtual bool Matches(const Error& target) const;
};

// A failure as a value. Copies share one immutable record, so a module-level sentinel keeps its
// identity through every copy: is(err, ErrIQTimedOut) compares records, not texts.
class Error {
 public:
  // A new error with a fixed text (a sentinel when declared at module level).
  explicit Error(std::string message);
  // A failure reported by a library as an error code; the text names the failed step.
  Error(std::error_code code, std::string_view step);
  // A new error with a detail of its own; its text is `message`.
  Error(std::string message, std::shared_ptr<const ErrorDetail> detail);

  // "leadIn: <cause>", keeping the cause for is().
  static Error Wrap(Error cause, std::string_view leadIn);
  // An error whose whole text is `message` and whose cause is `cause` (for texts that place the
  // cause elsewhere than at the end, or leave it out).
  static Error WithCause(std::string message, Error cause,
                         std::shared_ptr<const ErrorDetail> detail = nullptr);

  // The full text, causes included.
  std::string Message() const;
  const Error* Cause() const;
  const ErrorDetail* Detail() const;
  std::error_code Code() const;

  // Whether this error or any of its causes is `target`.
  bool Is(const Error& target) const;
  bool Is(std::error_code code) const;

  // The first detail of type D along the chain.
  template <class D>
  const D* As() const {
    for (const Error* e = this; e != nullptr; e = e->Cause()) {
      if (auto* d = dynamic_cast<const D*>(e->Detail())) return d;
    }
    return nullptr;
  }

  bool SameAs(const Error& other) const { return rep_ == other.rep_; }

 private:
  struct Rep;
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;
};

inline bool is(const Error& err, const Error& target) { return err.Is(target); }
inline bool is(const Error& err, std::error_code code) { return err.Is(code); }
inline Error wrap(Error cause, std::string_view leadIn) { return Error::Wrap(std::move(cause), leadIn); }

// Code returns an Error straight from a Result function (`return ErrX;`); std::unexpected is not
// used, so the clang-built fuzz targets, whose library lacks <expected>, can use the shim below.
#if defined(__cpp_lib_expected)
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result(const Error& e) : std::expected<T, Error>(std::unexpect, e) {}        // NOLINT: implicit on purpose
  Result(Error&& e) : std::expected<T, Error>(std::unexpect, std::move(e)) {}  // NOLINT
};
#else
template <class T>
class [[nodiscard]] Result {
 public:
  Result() requires std::default_initializable<T> : v_(std::in_place_index<0>) {}
  template <class U = T>
  requires(std::constructible_from<T, U&&> && !std::same_as<std::remove_cvref_t<U>, Result> &&
           !std::same_as<std::remove_cvref_t<U>, Error>) Result(U&& v)
      : v_(std::in_place_index<0>, std::forward<U>(v)) {}          // NOLINT
  Result(const Error& e) : v_(std::in_place_index<1>, e) {}        // NOLINT
  Result(Error&& e) : v_(std::in_place_index<1>, std::move(e)) {}  // NOLINT
  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }
  T& operator*() & { return std::get<0>(v_); }
  const T& operator*() const& { return std::get<0>(v_); }
  T&& operator*() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  template <class U>
  T value_or(U&& d) const& {
    return has_value() ? **this : static_cast<T>(std::forward<U>(d));
  }
  Error& error() & { return std::get<1>(v_); }
  const Error& error() const& { return std::get<1>(v_); }
  Error&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(const Error& e) : e_(e) {}        // NOLINT
  Result(Error&& e) : e_(std::move(e)) {}  // NOLINT
  bool has_value() const { return !e_.has_value(); }
  explicit operator bool() const { return has_value(); }
  void operator*() const {}
  void value() const {}
  Error& error() & { return *e_; }
  const Error& error() const& { return *e_; }
  Error&& error() && { return std::move(*e_); }

 private:
  std::optional<Error> e_;
};
#endif

using Status = Result<void>;

// The success value of a Status.
inline Status Ok() { return {}; }

}  // namespace zindle

#define ZINDLE_CAT_(a, b) a##b
#define ZINDLE_CAT(a, b) ZINDLE_CAT_(a, b)
#define ZINDLE_TMP ZINDLE_CAT(zindle_try_, __LINE__)

// ZTRY(auto v, expr): evaluates a Result; on failure returns its error, else binds the value.
#define ZTRY(decl, expr)                                                  \
  auto ZINDLE_TMP = (expr);                                               \
  if (!ZINDLE_TMP) return ::zindle::Error(std::move(ZINDLE_TMP).error()); \
  decl = std::move(*ZINDLE_TMP)

// ZTRY_WRAP(auto v, expr, "lead-in"): as ZTRY, the error wrapped as "lead-in: cause".
#define ZTRY_WRAP(decl, expr, leadIn)                                              \
  auto ZINDLE_TMP = (expr);                                                        \
  if (!ZINDLE_TMP) return ::zindle::wrap(std::move(ZINDLE_TMP).error(), (leadIn)); \
  decl = std::move(*ZINDLE_TMP)

// ZTRY_STATUS(expr): for a Status (or a Result whose value is not needed).
#define ZTRY_STATUS(expr)                                                                          \
  do {                                                                                             \
    if (auto zindle_st = (expr); !zindle_st) return ::zindle::Error(std::move(zindle_st).error()); \
  } while (0)

#define ZTRY_STATUS_WRAP(expr, leadIn)                                                                      \
  do {                                                                                                      \
    if (auto zindle_st = (expr); !zindle_st) return ::zindle::wrap(std::move(zindle_st).error(), (leadIn)); \
  } while (0)

// Coroutine forms: co_return instead of return.
#define ZCO_TRY(decl, expr)                                                  \
  auto ZINDLE_TMP = (expr);                                                  \
  if (!ZINDLE_TMP) co_return ::zindle::Error(std::move(ZINDLE_TMP).error()); \
  decl = std::move(*ZINDLE_TMP)

#define ZCO_TRY_WRAP(decl, expr, leadIn)                                              \
  auto ZINDLE_TMP = (expr);                                                           \
  if (!ZINDLE_TMP) co_return ::zindle::wrap(std::move(ZINDLE_TMP).error(), (leadIn)); \
  decl = std::move(*ZINDLE_TMP)

#define ZCO_TRY_STATUS(expr)                                                                          \
  do {                                                                                                \
    if (auto zindle_st = (expr); !zindle_st) co_return ::zindle::Error(std::move(zindle_st).error()); \
  } while (0)
