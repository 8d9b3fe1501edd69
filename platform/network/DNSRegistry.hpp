// The helper's own record of the DNS it published, one entry per link in
// /run/<label>/dns/<link>.json, and the lock file every DNS writer of the
// helper holds. Restore works from it: the back-ends keep no record of whose
// settings they hold, and resolv.conf keeps none at all.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/network/ResolvConf.hpp"

namespace tovik {

// One link's DNS as the helper publishes it.
struct LinkDNS {
  std::string link;
  std::vector<std::string> servers;
  std::vector<std::string> searchDomains;
  // Only names under these domains go to the link's servers.
  std::vector<std::string> routingDomains;
  // The link's servers answer every name no other link routes.
  bool allNames = false;

  friend bool operator==(const LinkDNS&, const LinkDNS&) = default;
};

enum class DNSBackendKind { resolved, resolvConf };

struct RegistryEntry {
  LinkDNS dns;
  DNSBackendKind backend = DNSBackendKind::resolvConf;
  // What the file back-end changed in resolv.conf.
  std::optional<ResolvConfEdit> edit{};

  friend bool operator==(const RegistryEntry&, const RegistryEntry&) = default;
};

class DNSRegistry {
 public:
  explicit DNSRegistry(std::filesystem::path folder) : folder_(std::move(folder)) {}

  // Holds the exclusive flock of the registry's lock file while it lives.
  class Lock {
   public:
    explicit Lock(int fd) : fd_(fd) {}
    Lock(Lock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
    Lock& operator=(Lock&&) = delete;
    ~Lock();

   private:
    int fd_;
  };

  // Waits for the lock; fails with NetworkError "lock" when the folder is not
  // ours alone or the lock file cannot be opened.
  Lock lock() const;

  // Every readable entry, by link name; an unreadable one is skipped (and kept).
  // Nothing is read from a folder that others could have written.
  std::vector<RegistryEntry> entries() const;
  std::optional<RegistryEntry> find(const std::string& link) const;
  // Replaces the link's entry atomically; fails with NetworkError "save".
  void put(const RegistryEntry& entry) const;
  void erase(const std::string& link) const;

  const std::filesystem::path& folder() const { return folder_; }

 private:
  void prepare() const;
  std::filesystem::path entryPath(const std::string& link) const;

  std::filesystem::path folder_;
};

}  // namespace tovik
