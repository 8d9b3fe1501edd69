/*
 * Converts the report and its events to JSON and back. One template per type serves both JSON
 * flavours, so they carry the same members; OrderedJson also keeps the order in which keys are
 * assigned here. body builds the text to send from the ordered form, and from_json reads the same
 * keys.
 */
#include "core/logging/UsageReport.hpp"

namespace tovik {

namespace {

template <class J>
void eventJSON(J& j, const UsageReport::Event& e) {
  j = J::object();
  j["kind"] = std::string(rawValue(e.kind));
  j["vendor"] = e.vendor;
  j["engine"] = e.engine;
  // An absent stage or code gets no key at all, not a null. UsageLog's state file stores its
  // events in this form too, so changing a key here also affects saved counts.
  if (e.stage) j["stage"] = *e.stage;
  if (e.code) j["code"] = *e.code;
  j["count"] = e.count;
}

template <class J>
void reportJSON(J& j, const UsageReport& r) {
  j = J::object();
  j["v"] = r.v;
  j["app_version"] = r.appVersion;
  j["os_major"] = r.osMajor;
  j["arch"] = r.arch;
  J first = J::array();
  for (auto p : r.first) first.push_back(std::string(rawValue(p)));
  j["first"] = std::move(first);
  J events = J::array();
  for (const auto& e : r.events) {
    J one;
    eventJSON(one, e);
    events.push_back(std::move(one));
  }
  j["events"] = std::move(events);
  j["unclean_exits"] = r.uncleanExits;
}

}  // namespace

void to_json(OrderedJson& j, const UsageReport::Event& e) { eventJSON(j, e); }
void to_json(OrderedJson& j, const UsageReport& r) { reportJSON(j, r); }
void to_json(Json& j, const UsageReport::Event& e) { eventJSON(j, e); }
void to_json(Json& j, const UsageReport& r) { reportJSON(j, r); }

void from_json(const Json& j, UsageReport::Event& e) {
  e.kind = js::required<UsageReport::Event::Kind>(j, "kind");
  e.vendor = js::required<std::string>(j, "vendor");
  e.engine = js::required<std::string>(j, "engine");
  e.stage = js::optional<std::string>(j, "stage");
  e.code = js::optional<std::string>(j, "code");
  e.count = js::required<std::int64_t>(j, "count");
}

void from_json(const Json& j, UsageReport& r) {
  // Taken as it stands, without a comparison with the default of 1.
  r.v = js::required<std::int64_t>(j, "v");
  r.appVersion = js::required<std::string>(j, "app_version");
  r.osMajor = js::required<std::int64_t>(j, "os_major");
  r.arch = js::required<std::string>(j, "arch");
  r.first = js::required<std::vector<UsageReport::Period>>(j, "first");
  r.events = js::required<std::vector<UsageReport::Event>>(j, "events");
  r.uncleanExits = js::required<std::int64_t>(j, "unclean_exits");
}

std::string UsageReport::body() const {
  OrderedJson j = *this;
  // The strings are not checked before this point: dump is what finds invalid UTF-8, and the
  // library's exception leaves here as a JSONError.
  try {
    return j.dump();
  } catch (const OrderedJson::exception&) {
    throw JSONError(JSONError::Kind::invalidValue, "The report holds text that is not valid UTF-8.");
  }
}

}  // namespace tovik
