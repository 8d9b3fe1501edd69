// How the usage reporter posts its report: one HTTPS request at a time,
// blocking its caller, with the server's certificate always checked.
#pragma once

#include <chrono>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace tovik {

struct HTTPRequest {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // name, value
  std::string body;
  std::chrono::milliseconds timeout{30'000};  // for the whole exchange
};

struct HTTPResponse {
  long status = 0;  // 0 when the answer was not HTTP
  std::string body;
};

// The request did not get an answer: no network, a time-out, a TLS
// failure. what() describes it.
class TransportError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class HTTPTransport {
 public:
  virtual ~HTTPTransport() = default;
  // Posts the body. Blocks; may be called from any thread. Throws
  // TransportError.
  virtual HTTPResponse post(const HTTPRequest& request) = 0;
  // Ends the request in flight soon (it fails) and refuses later ones: for
  // an owner that goes and must not wait out a slow server.
  virtual void abandon() = 0;
};

}  // namespace tovik
