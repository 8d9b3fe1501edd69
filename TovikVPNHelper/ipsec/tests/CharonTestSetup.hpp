// What the tests that run our charon against the lab's responder share: the
// strongswan.conf they run it with, the start data of a lab tunnel and the
// gateways that refuse it.
#pragma once

#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/model/ConnectionError.hpp"
#include "core/profile/TunnelCredentials.hpp"
#include "tests/lab/CharonPeer.hpp"

namespace tovik::testing {

// The staged configuration with what only tests add: retransmits short enough
// that a silent gateway is given up on within seconds.
inline std::string charonTestConfiguration() {
  return "include " TOVIK_SOURCE_DIR "/share/strongswan.conf\n"
         "charon {\n"
         "  retransmit_tries = 2\n"
         "  retransmit_timeout = 1.0\n"
         "  retransmit_base = 1.2\n"
         "}\n";
}

// A tunnel to the lab's gateway with these credentials, XAuth on, in main
// or aggressive mode, with proposals the responder takes.
inline IPsecStart labStart(const lab::CharonPeer::Credentials& credentials = {}, bool aggressive = false) {
  IPsecStart start;
  start.gateway = lab::CharonPeer::gatewayAddress;
  start.preSharedKey = credentials.preSharedKey;
  start.username = credentials.xauthUser;
  start.password = SecretString(credentials.xauthPassword);
  auto& o = start.options;
  o.exchangeMode = aggressive ? IPsecOptions::ExchangeMode::aggressive : IPsecOptions::ExchangeMode::main;
  o.xauth = true;
  o.phase1.proposals = {{IPsecOptions::Encryption::aes256, IPsecOptions::Authentication::sha256}};
  o.phase1.dhGroups = {IPsecOptions::DHGroup::modp2048};
  o.phase2.proposals = {{IPsecOptions::Encryption::aes256, IPsecOptions::Authentication::sha256}};
  o.phase2.pfs = false;
  return start;
}

// A gateway that refuses our tunnel, and how the tunnel must end: at stage
// auth, with the code and charon's message (without its prefix).
struct LabRefusal {
  const char* name;
  lab::CharonPeer::Credentials responder;
  lab::CharonPeer::Gateway gateway;
  bool aggressive;
  ConnectionError::Code code;
  std::string message;

  friend void PrintTo(const LabRefusal& r, std::ostream* out) { *out << r.name; }
};

// We offer the default credentials.
inline std::vector<LabRefusal> labRefusals() {
  using Code = ConnectionError::Code;
  const lab::CharonPeer::Credentials ours{};
  return {
      {"WrongPreSharedKeyInMainMode",
       {"another psk", ours.xauthUser, ours.xauthPassword},
       {},
       false,
       Code::pskRejected,
       "giving up after 2 retransmits"},
      {"WrongPreSharedKeyInAggressiveMode",
       {"another psk", ours.xauthUser, ours.xauthPassword},
       {.aggressive = true},
       true,
       Code::pskRejected,
       "calculated HASH does not match HASH payload"},
      {"WrongXAuthPassword",
       {ours.preSharedKey, ours.xauthUser, "another password"},
       {},
       false,
       Code::authFailed,
       "XAuth authentication of 'alice' (myself) failed"},
      {"ProposalMismatch",
       {},
       {.ikeProposals = "aes128-sha1-modp1024", .espProposals = "aes128-sha1"},
       false,
       Code::proposalMismatch,
       "received NO_PROPOSAL_CHOSEN error notify"},
  };
}

}  // namespace tovik::testing
