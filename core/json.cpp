/*
 * Reads loosely shaped JSON without throwing: a lookup that misses gives null, and a value of any
 * type reduces to true or false.
 */
#include "core/json.h"

namespace kavrel {

const Json& json_member(const Json& value, std::string_view name) {
    // Static, so the reference returned on a miss stays valid; a hit points into `value` itself.
    static const Json none;
    if (!value.is_object()) {
        return none;
    }
    const auto found = value.find(name);
    return found == value.end() ? none : *found;
}

bool json_truthy(const Json& value) {
    if (value.is_boolean()) {
        return value.get<bool>();
    }
    if (value.is_number()) {
        return value.get<double>() != 0;
    }
    if (value.is_string()) {
        return !value.get_ref<const std::string&>().empty();
    }
    if (value.is_array() || value.is_object()) {
        return !value.empty();
    }
    return !value.is_null() && !value.is_discarded();
}

}  // namespace kavrel
