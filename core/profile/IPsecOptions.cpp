/*
 * Turns the IPsec option records into JSON objects and back. The readers of the options and of
 * both phases build a whole new record and take the value for a missing or null key from a
 * default-made one, so the default values stand only in the header. Reading the outer record leads
 * on to the phase, proposal and group readers. Groups travel as plain numbers and are checked
 * against the list of known cases.
 */
#include "core/profile/IPsecOptions.hpp"

namespace tovik {

std::optional<IPsecOptions::DHGroup> dhGroupFromRaw(std::int64_t number) {
  // The group numbers have gaps, so the listed cases are searched instead of casting: 14 gives
  // modp2048, 13 gives no value. The comparison is made in 64 bits, so 4294967310, which would be
  // 14 if cut to 32 bits, matches nothing.
  for (auto group : allCases<IPsecOptions::DHGroup>())
    if (rawValue(group) == number) return group;
  return std::nullopt;
}

void to_json(Json& j, IPsecOptions::DHGroup group) { j = rawValue(group); }

void from_json(const Json& j, IPsecOptions::DHGroup& group) {
  auto number = js::decode<std::int64_t>(j);
  auto found = dhGroupFromRaw(number);
  // A text has already failed in js::decode as a wrong type. What arrives here is an integer that
  // names no group, such as 3 or 22.
  if (!found)
    throw JSONError(JSONError::Kind::dataCorrupted,
                    "Cannot initialize DHGroup from invalid Int value " + std::to_string(number));
  group = *found;
}

void to_json(Json& j, const IPsecOptions::Proposal& proposal) {
  j = Json::object();
  js::put(j, "encryption", proposal.encryption);
  js::put(j, "authentication", proposal.authentication);
}

void from_json(const Json& j, IPsecOptions::Proposal& proposal) {
  // Both members are required. A proposal that names only one algorithm fails instead of being
  // completed from the member defaults.
  proposal = IPsecOptions::Proposal{
      .encryption = js::required<IPsecOptions::Encryption>(j, "encryption"),
      .authentication = js::required<IPsecOptions::Authentication>(j, "authentication"),
  };
}

void to_json(Json& j, const IPsecOptions::Phase1& phase) {
  j = Json::object();
  js::put(j, "proposals", phase.proposals);
  js::put(j, "dh_groups", phase.dhGroups);
  js::put(j, "key_life", phase.keyLife);
  js::put(j, "dead_peer_detection", phase.deadPeerDetection);
}

void from_json(const Json& j, IPsecOptions::Phase1& phase) {
  const IPsecOptions::Phase1 defaults;
  // A present list is kept as it is, even empty: only a missing key means "default".
  phase = IPsecOptions::Phase1{
      .proposals = js::optional(j, "proposals", defaults.proposals),
      .dhGroups = js::optional(j, "dh_groups", defaults.dhGroups),
      .keyLife = js::optional(j, "key_life", defaults.keyLife),
      .deadPeerDetection = js::optional(j, "dead_peer_detection", defaults.deadPeerDetection),
  };
}

void to_json(Json& j, const IPsecOptions::Phase2& phase) {
  j = Json::object();
  js::put(j, "proposals", phase.proposals);
  js::put(j, "key_life_seconds", phase.keyLifeSeconds);
  js::put(j, "key_life_kilobytes", phase.keyLifeKilobytes);
  js::put(j, "pfs", phase.pfs);
  js::put(j, "dh_group", phase.dhGroup);
}

void from_json(const Json& j, IPsecOptions::Phase2& phase) {
  // Must come before the contains calls below, which look at the members directly: a list given as
  // phase 2 has to end as a type error, not pass for a record without key lives.
  js::expectObject(j);
  const IPsecOptions::Phase2 defaults;
  // An object that names either key life, even as null, states both: only a
  // record that names neither gets the 43200-second default. This is how a
  // volume-only lifetime is told from an old record without lifetimes.
  const bool statesKeyLives = j.contains("key_life_seconds") || j.contains("key_life_kilobytes");
  // For example, {} gives 43200 seconds and no kilobytes, {"key_life_kilobytes":10240} gives no
  // seconds and 10240 kilobytes, and {"key_life_seconds":null} gives neither.
  phase = IPsecOptions::Phase2{
      .proposals = js::optional(j, "proposals", defaults.proposals),
      .keyLifeSeconds = statesKeyLives ? js::optional<std::int64_t>(j, "key_life_seconds") : defaults.keyLifeSeconds,
      .keyLifeKilobytes = statesKeyLives ? js::optional<std::int64_t>(j, "key_life_kilobytes") : std::nullopt,
      .pfs = js::optional(j, "pfs", defaults.pfs),
      .dhGroup = js::optional(j, "dh_group", defaults.dhGroup),
  };
}

void to_json(Json& j, const IPsecOptions& options) {
  j = Json::object();
  js::put(j, "exchange_mode", options.exchangeMode);
  js::put(j, "local_id", options.localID);
  js::put(j, "xauth", options.xauth);
  js::put(j, "backup_gateways", options.backupGateways);
  js::put(j, "phase1", options.phase1);
  js::put(j, "phase2", options.phase2);
}

void from_json(const Json& j, IPsecOptions& options) {
  const IPsecOptions defaults;
  options = IPsecOptions{
      .exchangeMode = js::optional(j, "exchange_mode", defaults.exchangeMode),
      .localID = js::optional<std::string>(j, "local_id"),
      .xauth = js::optional(j, "xauth", defaults.xauth),
      .backupGateways = js::optional(j, "backup_gateways", defaults.backupGateways),
      .phase1 = js::optional(j, "phase1", defaults.phase1),
      .phase2 = js::optional(j, "phase2", defaults.phase2),
  };
}

}  // namespace tovik
