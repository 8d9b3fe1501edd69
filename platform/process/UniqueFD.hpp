// UniqueFD now lives in core/system; this name stays only until the helper's
// service and staging folders include it from there.
#pragma once

#include "core/system/UniqueFD.hpp"
