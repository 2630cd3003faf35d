// Error values and the shared connection errors.
#include "toolbox/error.h"

namespace toolbox {

// A zero (success) code leaves state_ null, so an empty std::error_code converts to an empty Error
// that tests false, just as a default Error does.
Error::Error(std::error_code code) {
  if (code) state_ = std::make_shared<const State>(State{code.message(), code});
}

Error Error::New(std::string message) {
  Error e;
  e.state_ = std::make_shared<const State>(State{std::move(message), {}});
  return e;
}

const std::string& Error::Message() const {
  static const std::string empty;
  return state_ ? state_->message : empty;
}

// Two Errors sharing one State, or both empty, are equal. Otherwise only two non-zero codes that
// compare equal match, so errors made with New are equal only to their own copies.
bool Error::operator==(const Error& other) const {
  if (state_ == other.state_) return true;
  if (!state_ || !other.state_) return false;
  return state_->code && state_->code == other.state_->code;
}

const Error& ErrEOF() {
  static const Error e = Error::New("EOF");
  return e;
}

const Error& ErrTimeout() {
  static const Error e = Error::New("i/o timeout");
  return e;
}

const Error& ErrClosed() {
  static const Error e = Error::New("use of closed network connection");
  return e;
}

}  // namespace toolbox
