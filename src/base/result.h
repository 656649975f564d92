#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace tallowen {

// Why an operation failed, in words fit for a log line or an error reply.
struct Error {
  // kWouldBlock: an operation told not to wait found that it would have to
  // (for a lock held elsewhere) and did nothing; allowed to wait, the same
  // call may succeed.
  enum class Code { kFailed, kNoRows, kWouldBlock };
  Code code = Code::kFailed;
  std::string message;

  Error() = default;
  explicit Error(std::string msg, Code c = Code::kFailed)
      : code(c), message(std::move(msg)) {}

  bool IsNoRows() const { return code == Code::kNoRows; }
  bool IsWouldBlock() const { return code == Code::kWouldBlock; }

  // The same error with context in front of its message ("failed to save config: ").
  Error WithPrefix(std::string_view prefix) const {
    return Error(std::string(prefix) + message, code);
  }
};

// The outcome of an operation that yields nothing: success or an Error.
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Error e) : error_(std::move(e)) {}  // NOLINT: implicit by design

  static Status Ok() { return Status(); }

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *error_; }
  const std::string& message() const { return error_->message; }

 private:
  std::optional<Error> error_;
};

// A value of type T or the Error that prevented it.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error e) : v_(std::move(e)) {}      // NOLINT: implicit by design
  Result(Status s) : v_(s.error()) {}        // only for a failed Status

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  const T& value() const& { return std::get<0>(v_); }
  T& value() & { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const T& operator*() const& { return value(); }
  T& operator*() & { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  const T* operator->() const { return &value(); }
  T* operator->() { return &value(); }

  const Error& error() const { return std::get<1>(v_); }
  Status status() const { return ok() ? Status() : Status(error()); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace tallowen
