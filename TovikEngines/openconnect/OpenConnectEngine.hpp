// The sign-in engine of GlobalProtect and Fortinet SSL VPN profiles. It runs
// tovik-oc-bridge in auth mode (through a BridgeTransport) and conducts its
// events: the start once the bridge has said hello, stages and log lines to
// the delegate, form and certificate questions to the user, and the result
// as the OpenConnect start data. Fortinet profiles that sign in with SAML
// take the web sign-in path instead, which starts no process.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include <asio/awaitable.hpp>

#include "TovikEngines/bridge/BridgeTransport.hpp"
#include "TovikEngines/probe/GatewayProbe.hpp"
#include "TovikEngines/signin/VPNEngine.hpp"
#include "TovikEngines/trust/ServerTrustEvaluator.hpp"

namespace tovik {

class OpenConnectEngine : public VPNEngine {
 public:
  // A new transport for each sign-in; may throw.
  using MakeTransport = std::function<std::shared_ptr<BridgeTransport>()>;
  // A gateway's certificate chain and the address reached (GatewayProbe).
  using Probe = std::function<asio::awaitable<GatewayProbe::Result>(std::string host, std::int64_t port)>;

  // The bridge program at `bridge` ("libexec/tovik-oc-bridge" of the
  // bundle), run as `bridge auth` with BridgeProcess's fixed environment;
  // the system's trust anchors at the current time; a 20-second probe.
  explicit OpenConnectEngine(std::filesystem::path bridge);
  // The same engine with its collaborators given (fakes in tests).
  OpenConnectEngine(MakeTransport makeTransport, ServerTrustEvaluator trust, Probe probe);

  // The bundle's bridge beside the running program: ../libexec/tovik-oc-bridge.
  static std::filesystem::path bundledBridge();

  EngineKind kind() const override { return EngineKind::openconnect; }
  const std::set<Vendor>& supportedVendors() const override { return supportedVendors_; }

  // Fails, besides the failures VPNEngine names, with ConnectionError
  //   -/invalid_input "<vendor> is not supported by openconnect" (nothing started)
  //   -/internal "the engine lacks the <protocol> protocol" (hello without it)
  //   <last stage>/internal "the engine stopped without a result"
  //   the bridge's own error event, as it came
  // and, on the SAML path, those of signInWithSAML. The bridge is terminated
  // (SIGTERM) however the sign-in ends; when the sign-in is cancelled it is
  // also sent cancel first.
  asio::awaitable<AuthenticatedSession> authenticate(AuthenticationRequest request,
                                                     DelegateChannel& delegate) const override;

  // The start line for the bridge: the profile's server and user name, the
  // GlobalProtect gateway choice or the Fortinet realm, this system as the
  // reported OS and the request's log level.
  static AuthStart authStart(const AuthenticationRequest& request);

  // The Fortinet SAML sign-in: probe the gateway, decide on its certificate,
  // ask for the web sign-in and take the session cookie from its answer.
  // Fails with ConnectionError
  //   resolve/invalid_input "cannot read the server address <server>"
  //   tls/tls_failed "cannot read the certificate of <host>"
  //   tls/cert_rejected "the server certificate was not accepted"
  //   auth/auth_cancelled "sign-in was cancelled" (no cookie in the answer)
  // and with the probe's and the questions' failures unchanged.
  asio::awaitable<AuthenticatedSession> signInWithSAML(AuthenticationRequest request, DelegateChannel& delegate) const;

 private:
  std::set<Vendor> supportedVendors_{Vendor::globalProtect, Vendor::fortinet};
  MakeTransport makeTransport_;
  ServerTrustEvaluator trust_;
  Probe probe_;
};

}  // namespace tovik
