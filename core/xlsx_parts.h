// Where a workbook's parts are: the relationships between the package's parts, and the sheet
// the workbook part says was shown when it was saved.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

namespace kavrel::xlsx {

class Package;

struct Relationship {
    std::string type;  // the last segment of the type address: "worksheet", "sharedStrings", ...
    std::string part;
};

// The relationships of `source_part` ("" for the package itself), keyed by their id.
std::unordered_map<std::string, Relationship> read_relationships(const Package& package,
                                                                 const std::string& source_part);

// A relationship of this type, or null.
const Relationship* find_type(const std::unordered_map<std::string, Relationship>& relationships,
                              std::string_view type);

// The part of the sheet that was shown when the workbook was saved.
std::string active_sheet_part(const Package& package, const std::string& workbook_part);

}  // namespace kavrel::xlsx
