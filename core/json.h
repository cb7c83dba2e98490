// The program's JSON type with the library behind it, and the two readings of a value that the
// site's answers and the stored settings need.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "core/json_fwd.h"

namespace kavrel {

// Member `name` of `value`, or null when `value` is no object or lacks it.
const Json& json_member(const Json& value, std::string_view name);
// JSON truthiness: false for null, false, 0, and empty text, arrays and objects.
bool json_truthy(const Json& value);

}  // namespace kavrel
