// HTTPS through libcurl: one connection cache for the run (made on the first
// request), nothing kept on disk (no cookies, no cache), HTTPS only, no
// redirects followed, the server's certificate and name always verified:
// against the system's trust store, or against the one CA file a setting
// names.
#pragma once

#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>

#include "TovikVPN/usage/HTTPTransport.hpp"

namespace tovik {

class CurlTransport : public HTTPTransport {
 public:
  struct Settings {
    // The certificates to verify the server with, instead of the system's.
    std::optional<std::filesystem::path> caFile;
  };

  explicit CurlTransport(Settings settings = {});
  ~CurlTransport() override;
  CurlTransport(const CurlTransport&) = delete;
  CurlTransport& operator=(const CurlTransport&) = delete;

  // One request at a time; others wait their turn.
  HTTPResponse post(const HTTPRequest& request) override;
  void abandon() override { abandoned_ = true; }

 private:
  const Settings settings_;
  std::atomic<bool> abandoned_{false};
  std::mutex mutex_;
  void* handle_ = nullptr;  // CURL*, reused so that its connection is too
};

}  // namespace tovik
