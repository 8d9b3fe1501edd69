// The interface of a sign-in engine as the connection coordinator uses it:
// the engine's kind and vendors, and one sign-in that turns a profile and its
// saved secrets into the start data of a tunnel, asking the user through the
// delegate where the gateway needs an answer.
#pragma once

#include <set>

#include <asio/awaitable.hpp>

#include "TovikEngines/signin/AuthenticatedSession.hpp"
#include "TovikEngines/signin/AuthenticationRequest.hpp"
#include "TovikEngines/signin/DelegateChannel.hpp"
#include "core/model/Enums.hpp"

namespace tovik {

class VPNEngine {
 public:
  virtual ~VPNEngine() = default;

  virtual EngineKind kind() const = 0;
  virtual const std::set<Vendor>& supportedVendors() const = 0;

  // One sign-in. Fails with ConnectionError for what the engine finds
  // itself, and passes the failures of the delegate's questions and of the
  // engine's own collaborators on unchanged. Cancelling the awaiting
  // operation (terminal cancellation through its slot) ends it with
  // asio::error::operation_aborted. Keeps no state between calls; the engine
  // and `delegate` must outlive the returned operation, which calls the
  // delegate one call at a time and never after it has finished. Run it on
  // an executor that runs one handler at a time (a strand or one thread).
  virtual asio::awaitable<AuthenticatedSession> authenticate(AuthenticationRequest request,
                                                             DelegateChannel& delegate) const = 0;
};

}  // namespace tovik
