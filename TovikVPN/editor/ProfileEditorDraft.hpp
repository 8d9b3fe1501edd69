// The profile editor's model of one profile: every field as the form edits
// it, numbers kept as typed text, with the list of what stops it from being
// saved and its conversion from and into a Profile. Plain values and pure
// functions; nothing here touches the store or the keyring. Problem texts
// are the application's translated user texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/Enums.hpp"
#include "core/model/UUID.hpp"
#include "core/openvpn/OpenVPNConfig.hpp"
#include "core/profile/Profile.hpp"

namespace tovik {

struct ProfileEditorDraft {
  std::string name;
  std::string description;
  Vendor vendor = Vendor::globalProtect;
  std::string server;
  std::string username;
  bool rememberPassword = true;
  GlobalProtectOptions::ConnectTarget connectTo = GlobalProtectOptions::ConnectTarget::portal;
  std::string preferredGateway;
  std::string realm;
  FortinetOptions::SignIn fortinetSignIn = FortinetOptions::SignIn::password;
  FortinetOptions::Connection fortinetConnection = FortinetOptions::Connection::sslVPN;
  // The IPsec record as the form edits it in place; the members below stand
  // for its local ID, backup gateways and key lives while they are typed.
  IPsecOptions ipsec;
  std::string localID;
  std::vector<std::string> backupGateways;
  std::string phase1KeyLife = "86400";
  bool limitsBySeconds = true;
  std::string phase2Seconds = "43200";
  bool limitsByKilobytes = false;
  std::string phase2Kilobytes = "5120";
  // A saved key is never read back: `hasPreSharedKey` says one is saved.
  std::string preSharedKey;
  bool hasPreSharedKey = false;
  std::string mtu;
  bool disableUDP = false;
  std::vector<TrustedServer> trustedServers;
  std::optional<OpenVPNConfig> openvpnConfig;
  std::optional<std::string> openvpnFile;
  std::vector<OpenVPNConfig::LeftOut> openvpnLeftOut;
  std::optional<std::string> openvpnProblem;
  OpenVPNOptions::OTP otp = OpenVPNOptions::OTP::none;
  bool reconnect = false;

  // The defaults of a new profile.
  ProfileEditorDraft() = default;
  // Filled from a stored profile; its secrets and OpenVPN configuration are
  // the editor's to add.
  explicit ProfileEditorDraft(const Profile& profile);

  bool isIPsec() const;
  bool usesSAML() const;

  // What stops the draft from being saved, in the form's order; empty when
  // it may be saved.
  std::vector<std::string> problems() const;
  std::vector<std::string> ipsecProblems() const;

  std::optional<std::int64_t> parsedMTU() const;
  IPsecOptions ipsecOptions() const;
  // Only meaningful when problems() is empty; a key life that is not a
  // number becomes 0 (phase 1) or no limit (phase 2).
  Profile makeProfile(const UUID& id) const;

  friend bool operator==(const ProfileEditorDraft&, const ProfileEditorDraft&) = default;
};

// The vendors whose profiles come from an OpenVPN configuration file.
bool isOpenVPNVendor(Vendor vendor);

// Blanks are spaces and tabs (every Unicode space separator and U+0009);
// white space adds the line breaks U+000A to U+000D and U+0085.
std::string trimmedOfBlanks(std::string_view text);
std::string trimmedOfWhiteSpace(std::string_view text);
// The text trimmed of white space, or none when that is empty.
std::optional<std::string> trimmedOrNil(std::string_view text);
// A signed 64-bit decimal number, with an optional "+" or "-", between
// blanks; none for anything else or a value that does not fit.
std::optional<std::int64_t> parsedInteger(std::string_view text);
// A host name or address without a port or path: letters, digits, ".", "-"
// and ":" starting with a letter or digit, with no colon or at least two
// (an IPv6 address); or any IPv6 literal, such as "::1".
bool isPlainHost(std::string_view text);

}  // namespace tovik
