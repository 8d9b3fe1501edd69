// What every real peer of the lab stands on: a lab of its own with a client and a server namespace joined by
// one veth pair ("to-server" in the client, "to-client" in the server). A test adds its own programs to the
// same namespaces through lab(): the helper, a tool, a second client.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "tests/lab/Lab.hpp"

namespace tovik::lab {

class PeerNetwork {
 public:
  PeerNetwork(const PeerNetwork&) = delete;
  PeerNetwork& operator=(const PeerNetwork&) = delete;

  Lab& lab() { return lab_; }
  const NetworkNamespace& client() const { return *client_; }
  const NetworkNamespace& server() const { return *server_; }
  const std::string& clientNamespace() const { return client_->name(); }
  const std::string& serverNamespace() const { return server_->name(); }
  const std::filesystem::path& folder() const { return lab_.folder(); }

 protected:
  // Addresses with their prefix length ("10.1.0.2/24"); the client's namespace gets `clientResolvConf` as its
  // /etc/resolv.conf when given.
  PeerNetwork(const std::string& clientAddress, const std::string& serverAddress,
              const std::optional<std::string>& clientResolvConf = std::nullopt)
      : client_(&lab_.addNamespace("client", clientResolvConf)), server_(&lab_.addNamespace("server")) {
    lab_.join(*client_, clientAddress, *server_, serverAddress);
  }
  ~PeerNetwork() = default;

  // First, so that it goes last: after every program a peer holds.
  Lab lab_;
  NetworkNamespace* client_;
  NetworkNamespace* server_;
};

}  // namespace tovik::lab
