// The body of the daily anonymous usage report: outcome counts by vendor,
// engine, stage and code, runs that ended without an orderly stop, and the
// counting periods that this report opens. No identifier of anyone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/model/Enumeration.hpp"
#include "core/json/Json.hpp"
#include "core/json/TovikJSON.hpp"

namespace tovik {

struct UsageReport {
  enum class Period { week, month, install };

  struct Event {
    enum class Kind { connected, failed, dropped };

    Event() = default;
    Event(Kind kind, std::string vendor, std::string engine, std::optional<std::string> stage,
          std::optional<std::string> code, std::int64_t count)
        : kind(kind),
          vendor(std::move(vendor)),
          engine(std::move(engine)),
          stage(std::move(stage)),
          code(std::move(code)),
          count(count) {}

    Kind kind = Kind::connected;
    std::string vendor;
    std::string engine;
    std::optional<std::string> stage;
    std::optional<std::string> code;
    std::int64_t count = 0;

    // Same outcome, whatever the count.
    bool sameOutcome(const Event& other) const {
      return kind == other.kind && vendor == other.vendor && engine == other.engine && stage == other.stage &&
             code == other.code;
    }

    friend bool operator==(const Event&, const Event&) = default;
  };

  UsageReport() = default;
  UsageReport(std::string appVersion, std::int64_t osMajor, std::string arch, std::vector<Period> first,
              std::vector<Event> events, std::int64_t uncleanExits)
      : appVersion(std::move(appVersion)),
        osMajor(osMajor),
        arch(std::move(arch)),
        first(std::move(first)),
        events(std::move(events)),
        uncleanExits(uncleanExits) {}

  std::int64_t v = 1;
  std::string appVersion;
  std::int64_t osMajor = 0;
  std::string arch;
  std::vector<Period> first;
  std::vector<Event> events;
  std::int64_t uncleanExits = 0;

  // The HTTP body: one compact object, keys in declaration order. Text that
  // is not UTF-8 is refused with JSONError::Kind::invalidValue.
  std::string body() const;

  friend bool operator==(const UsageReport&, const UsageReport&) = default;
};

template <>
struct EnumTable<UsageReport::Period> {
  static constexpr std::string_view name = "Period";
  static constexpr std::array<std::pair<UsageReport::Period, std::string_view>, 3> cases{{
      {UsageReport::Period::week, "week"},
      {UsageReport::Period::month, "month"},
      {UsageReport::Period::install, "install"},
  }};
};

template <>
struct EnumTable<UsageReport::Event::Kind> {
  static constexpr std::string_view name = "Kind";
  static constexpr std::array<std::pair<UsageReport::Event::Kind, std::string_view>, 3> cases{{
      {UsageReport::Event::Kind::connected, "connected"},
      {UsageReport::Event::Kind::failed, "failed"},
      {UsageReport::Event::Kind::dropped, "dropped"},
  }};
};

// Written in declaration order; read from either JSON flavour's keys.
void to_json(OrderedJson& j, const UsageReport::Event& event);
void to_json(OrderedJson& j, const UsageReport& report);
void to_json(Json& j, const UsageReport::Event& event);
void to_json(Json& j, const UsageReport& report);
void from_json(const Json& j, UsageReport::Event& event);
void from_json(const Json& j, UsageReport& report);

}  // namespace tovik

template <>
struct std::hash<tovik::UsageReport::Event> {
  std::size_t operator()(const tovik::UsageReport::Event& e) const noexcept {
    std::size_t h = std::hash<int>{}(static_cast<int>(e.kind));
    auto mix = [&h](std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
    mix(std::hash<std::string>{}(e.vendor));
    mix(std::hash<std::string>{}(e.engine));
    mix(e.stage ? std::hash<std::string>{}(*e.stage) : 1);
    mix(e.code ? std::hash<std::string>{}(*e.code) : 2);
    mix(std::hash<std::int64_t>{}(e.count));
    return h;
  }
};
