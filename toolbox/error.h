// Error values: a text made where the failure arises, or a platform error passed through.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace toolbox {

// An empty Error means success. Copies share identity, so shared error values made once with
// New can be compared with == by identity; platform errors compare by their error code.
class Error {
 public:
  Error() = default;
  Error(std::error_code code);  // NOLINT: platform errors convert implicitly

  static Error New(std::string message);

  explicit operator bool() const { return state_ != nullptr; }
  const std::string& Message() const;
  std::error_code Code() const { return state_ ? state_->code : std::error_code{}; }

  bool operator==(const Error& other) const;

 private:
  struct State {
    std::string message;
    std::error_code code;
  };
  std::shared_ptr<const State> state_;
};

// A value together with the error of the operation that made it; use with structured bindings:
// auto [conn, err] = co_await dialer.DialTCP(address);
template <class T>
struct Result {
  T value{};
  Error err;
};

// Shared connection errors, compared by identity.
const Error& ErrEOF();      // "EOF": the peer closed its side
const Error& ErrTimeout();  // "i/o timeout": a deadline passed
const Error& ErrClosed();   // "use of closed network connection"

}  // namespace toolbox
