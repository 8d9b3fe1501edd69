// The shared vocabulary: connection stages, log levels, OpenConnect protocol
// names, engine kinds and vendors, each with its fixed raw texts.
#pragma once

#include <optional>
#include <string_view>

#include "core/model/Enumeration.hpp"

namespace tovik {

// Declared in the order a connection passes them; compared by position.
enum class ConnectionStage { resolve, tls, auth, config, tunnel, routesDNS, connected, disconnect };

// From most to least severe; a chosen level admits itself and every lower one.
enum class LogLevel { error, warning, info, debug, trace };

enum class VPNProtocol { gp, anyconnect, fortinet, nc, pulse, f5, array };

enum class EngineKind { openconnect, strongswan, openvpn };

// allCases gives the order in which the profile editor offers the vendors.
enum class Vendor { globalProtect, fortinet, watchguard, sophos, openvpn };

// What libopenconnect reports to a gateway as the client's system. On this
// platform the hosts report linux64 where a Mac reported macIntel.
enum class ReportedOS { linux, linux64, win, macIntel, android, appleIOS };

template <>
struct EnumTable<ConnectionStage> {
  static constexpr std::string_view name = "ConnectionStage";
  static constexpr std::array<std::pair<ConnectionStage, std::string_view>, 8> cases{{
      {ConnectionStage::resolve, "resolve"},
      {ConnectionStage::tls, "tls"},
      {ConnectionStage::auth, "auth"},
      {ConnectionStage::config, "config"},
      {ConnectionStage::tunnel, "tunnel"},
      {ConnectionStage::routesDNS, "routes_dns"},
      {ConnectionStage::connected, "connected"},
      {ConnectionStage::disconnect, "disconnect"},
  }};
};

template <>
struct EnumTable<LogLevel> {
  static constexpr std::string_view name = "LogLevel";
  static constexpr std::array<std::pair<LogLevel, std::string_view>, 5> cases{{
      {LogLevel::error, "error"},
      {LogLevel::warning, "warning"},
      {LogLevel::info, "info"},
      {LogLevel::debug, "debug"},
      {LogLevel::trace, "trace"},
  }};
};

template <>
struct EnumTable<VPNProtocol> {
  static constexpr std::string_view name = "VPNProtocol";
  static constexpr std::array<std::pair<VPNProtocol, std::string_view>, 7> cases{{
      {VPNProtocol::gp, "gp"},
      {VPNProtocol::anyconnect, "anyconnect"},
      {VPNProtocol::fortinet, "fortinet"},
      {VPNProtocol::nc, "nc"},
      {VPNProtocol::pulse, "pulse"},
      {VPNProtocol::f5, "f5"},
      {VPNProtocol::array, "array"},
  }};
};

template <>
struct EnumTable<EngineKind> {
  static constexpr std::string_view name = "EngineKind";
  static constexpr std::array<std::pair<EngineKind, std::string_view>, 3> cases{{
      {EngineKind::openconnect, "openconnect"},
      {EngineKind::strongswan, "strongswan"},
      {EngineKind::openvpn, "openvpn"},
  }};
};

template <>
struct EnumTable<Vendor> {
  static constexpr std::string_view name = "Vendor";
  static constexpr std::array<std::pair<Vendor, std::string_view>, 5> cases{{
      {Vendor::globalProtect, "globalprotect"},
      {Vendor::fortinet, "fortinet"},
      {Vendor::watchguard, "watchguard"},
      {Vendor::sophos, "sophos"},
      {Vendor::openvpn, "openvpn"},
  }};
};

template <>
struct EnumTable<ReportedOS> {
  static constexpr std::string_view name = "ReportedOS";
  static constexpr std::array<std::pair<ReportedOS, std::string_view>, 6> cases{{
      {ReportedOS::linux, "linux"},
      {ReportedOS::linux64, "linux-64"},
      {ReportedOS::win, "win"},
      {ReportedOS::macIntel, "mac-intel"},
      {ReportedOS::android, "android"},
      {ReportedOS::appleIOS, "apple-ios"},
  }};
};

// Whether a record at `level` passes a filter set to `chosen`.
constexpr bool admits(LogLevel chosen, LogLevel level) { return level <= chosen; }

// The name shown to the user; never a raw text.
constexpr std::string_view displayName(Vendor vendor) {
  switch (vendor) {
    case Vendor::globalProtect:
      return "GlobalProtect";
    case Vendor::fortinet:
      return "Fortinet";
    case Vendor::watchguard:
      return "WatchGuard";
    case Vendor::sophos:
      return "Sophos";
    case Vendor::openvpn:
      return "OpenVPN";
  }
  return {};
}

// The vendor alone never yields strongswan: a profile decides that.
constexpr EngineKind engine(Vendor vendor) {
  switch (vendor) {
    case Vendor::globalProtect:
    case Vendor::fortinet:
      return EngineKind::openconnect;
    case Vendor::watchguard:
    case Vendor::sophos:
    case Vendor::openvpn:
      return EngineKind::openvpn;
  }
  return EngineKind::openvpn;
}

constexpr std::optional<VPNProtocol> openConnectProtocol(Vendor vendor) {
  switch (vendor) {
    case Vendor::globalProtect:
      return VPNProtocol::gp;
    case Vendor::fortinet:
      return VPNProtocol::fortinet;
    default:
      return std::nullopt;
  }
}

}  // namespace tovik
