// The HTTP client under the provider requests: one libcurl transfer per object, driven from the
// calling thread so that every wait is bounded and the caller's code runs between two reads.
// No other module includes this header; curl types stay in http.cpp.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "code/remote_models/client.h"

namespace rovuqx::remote_models::detail {

// The connection could not be made or broke, or a wait for data ran out; what() is the reason.
class NetworkFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct HttpRequest {
  std::string url{};
  std::string scheme{};              // what `url` was checked for: lower case
  std::string host{};                // lower case, without brackets or port
  std::vector<std::string> headers{};  // "Name: value" in the bytes that go on the wire
  std::optional<std::string> body{};   // none: a GET
  std::chrono::milliseconds timeout{kDefaultTimeout};  // the connection and every single wait
  progress::Cancel check_cancel{};                     // called while waiting, may raise
};

// One exchange. Only http and https are spoken and no redirect is ever followed: a 3xx answer is
// an answer like any other. Connecting starts with the first wait.
class HttpExchange {
 public:
  // Refuses (ValueError, the invalid-URL sentence) a URL that the client would read with another
  // scheme or host than the checked ones, and a host that settings::check_host_allowed refuses
  // (RuntimeError).
  explicit HttpExchange(HttpRequest request);
  ~HttpExchange();
  HttpExchange(const HttpExchange&) = delete;
  HttpExchange& operator=(const HttpExchange&) = delete;

  // Waits until the final answer's status line and headers are in.
  void wait_headers();
  long status() const;
  // The first value of a header, its name compared without regard to case; none when absent.
  std::optional<std::string> header(std::string_view name) const;
  // Waits for more of the body and appends it to `out`; false once the body has ended.
  bool read(std::string& out);
  // At most `limit` more bytes of the body; a failure while reading ends it with what arrived.
  std::string read_some(std::size_t limit);
  // The rest of the body.
  std::string read_all();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace rovuqx::remote_models::detail
