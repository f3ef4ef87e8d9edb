// Error types of the whole system.
//
// Every failure that reaches a user is one of these exceptions; what() is the complete Simplified
// Chinese sentence shown to the user. ValueError: rejected input or output. RuntimeError: a failed
// operation. OSError: a failed file or system operation; FileNotFoundError: a missing model folder
// or file. An error may carry an HTTP status for the local server and a JSON record of details,
// and the message of the failure that caused it.
#pragma once

#include <stdexcept>
#include <string>
#include <system_error>

#include "base/json.h"

namespace rovuqx {

class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& message, int http_status = 0, Json details = nullptr)
      : std::runtime_error(message), http_status_(http_status), details_(std::move(details)) {}

  // The HTTP status the local server answers this refusal with (0: none given, 500 applies).
  int http_status() const { return http_status_; }
  const Json& details() const { return details_; }
  // Text of the underlying failure this error was raised from, empty when none.
  const std::string& cause() const { return cause_; }
  Error& with_cause(std::string cause) {
    cause_ = std::move(cause);
    return *this;
  }
  // Python-style name of the kind, for logs and status files ("ValueError", ...).
  virtual const char* kind() const { return "Error"; }

 private:
  int http_status_;
  Json details_;
  std::string cause_;
};

#define ROVUQX_ERROR_KIND(Name, Base)                                   \
  class Name : public Base {                                            \
   public:                                                              \
    using Base::Base;                                                   \
    const char* kind() const override { return #Name; }                 \
  };

ROVUQX_ERROR_KIND(ValueError, Error)
ROVUQX_ERROR_KIND(RuntimeError, Error)
ROVUQX_ERROR_KIND(OSError, Error)
ROVUQX_ERROR_KIND(FileNotFoundError, OSError)

// "Kind: message", the last line of a Python traceback, for logs; an exception that is none of
// ours counts as "Error".
inline std::string describe(const std::exception& error) {
  const auto* ours = dynamic_cast<const Error*>(&error);
  return std::string(ours != nullptr ? ours->kind() : "Error") + ": " + error.what();
}

// The system's text for an errno value ("No such file or directory"), for the parenthesised
// cause of an OSError. Thread-safe, unlike strerror.
inline std::string errno_text(int error) { return std::generic_category().message(error); }

}  // namespace rovuqx
