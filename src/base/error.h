// Errors are values. An Error carries its text, the errors it wraps or joins, a kind that
// callers branch on, and optionally a sentinel identity or a typed detail record. Identity
// survives wrapping and joining, so callers test with Is() or As<T>() and never search text.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace base {

// What a caller may decide on. Most errors are kOther; the rest mark conditions that some
// caller somewhere handles differently (retry, give up quietly, report as a bad certificate).
enum class ErrorKind {
  kOther,
  kTimeout,      // a deadline passed
  kCancelled,    // a context was cancelled
  kCertificate,  // TLS peer verification failed
  kStatus,       // a peer answered with an unwanted status (see Error::Status())
  kNotFound,     // a file, object or key does not exist
  kInvalid,      // input or configuration that cannot be used
  kUnsupported,  // not available on this system
  kIO,           // reading or writing failed
  kEOF,          // the input ended
  kOutOfMemory,  // an allocation failed: the input may be fine, so it must not count as bad
};

// A sentinel: a fixed condition compared by identity, like "buffer full". Declare one as
//   inline constexpr base::ErrorId ErrBufferFull{"buffer full"};
// and create the error with base::Error(ErrBufferFull).
struct ErrorId {
  std::string_view text;
  ErrorKind kind = ErrorKind::kOther;
};

// Base of typed error records (an error that carries fields, such as a count). Subclass it
// and attach an instance with Error::WithDetail; read it back with Error::As<T>().
struct ErrorDetail {
  virtual ~ErrorDetail() = default;
};

class [[nodiscard]] Error {
 public:
  explicit Error(std::string text, ErrorKind kind = ErrorKind::kOther);
  Error(const ErrorId& id);  // NOLINT(google-explicit-constructor): sentinels convert freely

  const std::string& Text() const { return impl_->text; }
  ErrorKind Kind() const { return impl_->kind; }
  // The HTTP or protocol status for kStatus errors, else 0.
  int Status() const { return impl_->status; }
  const std::vector<Error>& Causes() const { return impl_->causes; }

  // True when this error or any error it wraps or joins is the sentinel / has the kind.
  bool Is(const ErrorId& id) const;
  bool Is(ErrorKind kind) const;
  // The first detail record of type T found in this error or its causes, or nullptr.
  template <class T>
  const T* As() const;

  // Copies with an attribute changed.
  Error WithKind(ErrorKind kind) const;
  Error WithStatus(int status) const;  // also sets kStatus
  Error WithDetail(std::shared_ptr<const ErrorDetail> detail) const;

 private:
  struct Impl {
    std::string text;
    ErrorKind kind = ErrorKind::kOther;
    int status = 0;
    const ErrorId* id = nullptr;
    std::shared_ptr<const ErrorDetail> detail;
    std::vector<Error> causes;
  };
  explicit Error(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  const ErrorDetail* findDetail(bool (*match)(const ErrorDetail*)) const;

  std::shared_ptr<const Impl> impl_;

  friend Error Wrap(Error cause, std::string text);
  friend Error Join(std::vector<Error> errors);
};

// A plain error with a formatted text: Errorf("missing {}", key).
template <class... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error(fmt::format(format, std::forward<Args>(args)...));
}

// Wraps cause under a new text that already includes it (Go's %w): the result keeps the
// cause's kind, status, identity and details. Wrapf(cause, "running adapter: {}") formats the
// cause's text into the pattern.
Error Wrap(Error cause, std::string text);
template <class... Args>
Error Wrapf(Error cause, fmt::format_string<const std::string&, Args...> format, Args&&... args) {
  std::string text = fmt::format(format, cause.Text(), std::forward<Args>(args)...);
  return Wrap(std::move(cause), std::move(text));
}

// Joins several errors (at least one) into one whose text is their texts separated by line feeds;
// Is and As see every member. Joining one error gives it back unchanged.
Error Join(std::vector<Error> errors);

template <class T>
const T* Error::As() const {
  const ErrorDetail* d =
      findDetail([](const ErrorDetail* x) { return dynamic_cast<const T*>(x) != nullptr; });
  return static_cast<const T*>(d);
}

}  // namespace base

template <>
struct fmt::formatter<base::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const base::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Text(), ctx);
  }
};
