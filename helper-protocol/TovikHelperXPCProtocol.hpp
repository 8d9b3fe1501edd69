// The two interfaces of the app–helper link. Every argument and reply is one
// payload (XPCPayload) whose body is one of the helper messages; a reply
// that cannot be written goes as empty data. On the socket each call travels
// as a request whose op is the call's name below.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tovik {

// The eight calls the application makes on the helper.
class TovikHelperXPCProtocol {
 public:
  using Reply = std::function<void(std::string data)>;

  virtual ~TovikHelperXPCProtocol() = default;

  virtual void helloWithReply(Reply reply) = 0;                           // HelperHello, bare
  virtual void engineInfoWithReply(Reply reply) = 0;                      // HelperResponse<EngineInfo>
  virtual void startTunnel(std::string request, Reply reply) = 0;         // TunnelStartRequest → <TunnelStatus>
  virtual void stopTunnel(std::string reference, Reply reply) = 0;        // TunnelReference → <bool>
  virtual void reconnectTunnel(std::string reference, Reply reply) = 0;   // TunnelReference → <bool>
  virtual void answerChallenge(std::string answer, Reply reply) = 0;      // TunnelChallengeAnswer → <bool>
  virtual void currentTunnelWithReply(Reply reply) = 0;                   // <optional TunnelStatus>
  virtual void subscribe(std::string subscription, Reply reply) = 0;      // EventSubscription → <[TunnelEvent]>
};

// The one call the helper makes back: a pushed TunnelEvent, without reply.
class TovikHelperClientXPCProtocol {
 public:
  virtual ~TovikHelperClientXPCProtocol() = default;
  virtual void helperEvent(std::string event) = 0;
};

enum class HelperCall {
  hello,
  engineInfo,
  startTunnel,
  stopTunnel,
  reconnectTunnel,
  answerChallenge,
  currentTunnel,
  subscribe,
};

struct HelperCallInfo {
  HelperCall call;
  std::string_view op;  // the request's "op" on the socket
  bool takesArgument;
};

inline constexpr std::array<HelperCallInfo, 8> helperCalls{{
    {HelperCall::hello, "hello", false},
    {HelperCall::engineInfo, "engineInfo", false},
    {HelperCall::startTunnel, "startTunnel", true},
    {HelperCall::stopTunnel, "stopTunnel", true},
    {HelperCall::reconnectTunnel, "reconnectTunnel", true},
    {HelperCall::answerChallenge, "answerChallenge", true},
    {HelperCall::currentTunnel, "currentTunnel", false},
    {HelperCall::subscribe, "subscribe", true},
}};

std::string_view helperCallOp(HelperCall call);
std::optional<HelperCall> helperCallFromOp(std::string_view op);

// Hands one request to the method of `helper` that the op names; the
// argument is ignored by the calls that take none. False for an unknown op,
// with `reply` not called.
bool dispatchHelperCall(TovikHelperXPCProtocol& helper, std::string_view op, std::string argument,
                        TovikHelperXPCProtocol::Reply reply);

}  // namespace tovik
