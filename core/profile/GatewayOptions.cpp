#include "core/profile/GatewayOptions.hpp"

namespace tovik {

void to_json(Json& j, const GlobalProtectOptions& options) {
  j = Json::object();
  js::put(j, "connect_to", options.connectTo);
  js::put(j, "preferred_gateway", options.preferredGateway);
}

void from_json(const Json& j, GlobalProtectOptions& options) {
  using Target = GlobalProtectOptions::ConnectTarget;
  options = GlobalProtectOptions{
      .connectTo = js::optional<Target>(j, "connect_to", Target::portal),
      .preferredGateway = js::optional<std::string>(j, "preferred_gateway"),
  };
}

void to_json(Json& j, const FortinetOptions& options) {
  j = Json::object();
  js::put(j, "connection", options.connection);
  js::put(j, "realm", options.realm);
  js::put(j, "sign_in", options.signIn);
}

void from_json(const Json& j, FortinetOptions& options) {
  using Connection = FortinetOptions::Connection;
  using SignIn = FortinetOptions::SignIn;
  options = FortinetOptions{
      .connection = js::optional<Connection>(j, "connection", Connection::sslVPN),
      .realm = js::optional<std::string>(j, "realm"),
      .signIn = js::optional<SignIn>(j, "sign_in", SignIn::password),
  };
}

void to_json(Json& j, const AdvancedOptions& options) {
  j = Json::object();
  js::put(j, "mtu", options.mtu);
  js::put(j, "disable_udp", options.disableUDP);
  js::put(j, "trusted_servers", options.trustedServers);  // an empty list as []
}

void from_json(const Json& j, AdvancedOptions& options) {
  options = AdvancedOptions{
      .mtu = js::optional<std::int64_t>(j, "mtu"),
      .disableUDP = js::optional<bool>(j, "disable_udp", false),
      .trustedServers = js::optional<std::vector<TrustedServer>>(j, "trusted_servers", {}),
  };
}

}  // namespace tovik
