/*
 * Maps helper calls to their operation names and back through the helperCalls table, and routes a
 * named operation to the matching method of the helper. A new call needs an entry in that table as
 * well as a case in the switch.
 */
#include "helper-protocol/TovikHelperXPCProtocol.hpp"

namespace tovik {

std::string_view helperCallOp(HelperCall call) {
  for (const auto& info : helperCalls)
    if (info.call == call) return info.op;
  // A call missing from the table gives an empty view rather than an error.
  return {};
}

std::optional<HelperCall> helperCallFromOp(std::string_view op) {
  for (const auto& info : helperCalls)
    if (info.op == op) return info.call;
  return std::nullopt;
}

bool dispatchHelperCall(TovikHelperXPCProtocol& helper, std::string_view op, std::string argument,
                        TovikHelperXPCProtocol::Reply reply) {
  auto call = helperCallFromOp(op);
  // An unknown name returns false without calling reply, so answering is left to the caller. True
  // means that a method was invoked, not that it succeeded.
  if (!call) return false;
  switch (*call) {
    case HelperCall::hello:
      helper.helloWithReply(std::move(reply));
      break;
    case HelperCall::engineInfo:
      helper.engineInfoWithReply(std::move(reply));
      break;
    case HelperCall::startTunnel:
      helper.startTunnel(std::move(argument), std::move(reply));
      break;
    case HelperCall::stopTunnel:
      helper.stopTunnel(std::move(argument), std::move(reply));
      break;
    case HelperCall::reconnectTunnel:
      helper.reconnectTunnel(std::move(argument), std::move(reply));
      break;
    case HelperCall::answerChallenge:
      helper.answerChallenge(std::move(argument), std::move(reply));
      break;
    case HelperCall::currentTunnel:
      helper.currentTunnelWithReply(std::move(reply));
      break;
    case HelperCall::subscribe:
      helper.subscribe(std::move(argument), std::move(reply));
      break;
  }
  return true;
}

}  // namespace tovik
