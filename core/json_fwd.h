// The program's JSON type by name only, for headers that pass values along without looking
// into them; a unit that builds or reads values includes core/json.h.
#pragma once

#include <nlohmann/json_fwd.hpp>

namespace kavrel {

// One JSON type for the whole program: member order is kept, which the profile, the MAX frames
// and the site's request bodies rely on.
using Json = nlohmann::ordered_json;

}  // namespace kavrel
