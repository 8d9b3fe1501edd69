// The two JSON value types of the system: Json keeps its keys sorted (every
// record, bridge line and log line), OrderedJson keeps them in the order they
// were written (the usage report body and the usage state file).
#pragma once

#include <nlohmann/json.hpp>

namespace tovik {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

}  // namespace tovik
