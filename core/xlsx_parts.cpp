/*
 * Finds the part of the sheet to read by following the package's relationships.
 * active_sheet_part() takes the active tab's position and the sheets' relationship ids from the
 * workbook part, then looks up the id at that position in the map that read_relationships() builds
 * from the .rels part belonging to it. Targets are resolved to paths from the package root without
 * a leading slash, as zip entries are named.
 */
#include "core/xlsx_parts.h"

#include <cstdint>
#include <vector>

#include "core/xlsx_format.h"
#include "core/xlsx_package.h"
#include "core/xml_stream.h"

namespace kavrel::xlsx {

namespace {

// Keeps the trailing slash, so that a name can be appended directly: "xl/workbook.xml" gives
// "xl/", and a part at the root gives an empty text.
std::string directory_of(std::string_view part) {
    const auto slash = part.rfind('/');
    return slash == std::string_view::npos ? std::string() : std::string(part.substr(0, slash + 1));
}

// The part a relationship target names, relative to the directory of its source part or, with a
// leading "/", to the package root.
std::string resolve_target(std::string_view source_part, std::string_view target) {
    std::string joined = target.starts_with('/') ? std::string(target.substr(1))
                                                 : directory_of(source_part) + std::string(target);
    // The segments are views into `joined`, which must stay unchanged until the part is put
    // together. From "xl/worksheets/sheet1.xml", the target "../sharedStrings.xml" drops
    // "worksheets" and gives "xl/sharedStrings.xml".
    std::vector<std::string_view> segments;
    std::string_view rest = joined;
    while (!rest.empty()) {
        const auto slash = rest.find('/');
        const auto segment = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        if (segment.empty() || segment == ".") {
            continue;
        }
        if (segment == "..") {
            if (segments.empty()) {
                damaged("relationship target outside the package: " + std::string(target));
            }
            segments.pop_back();
            continue;
        }
        segments.push_back(segment);
    }
    std::string part;
    for (const auto segment : segments) {
        part += part.empty() ? "" : "/";
        part += segment;
    }
    return part;
}

// The relationships of `source_part` ("" for the package itself), keyed by their id.
class RelationshipsHandler : public XmlHandler {
  public:
    explicit RelationshipsHandler(std::string source_part) : source_(std::move(source_part)) {}

    void start(const XmlName& name, const char** attributes) override {
        if (name.local != "Relationship" ||
            name.space != "http://schemas.openxmlformats.org/package/2006/relationships") {
            return;
        }
        const char* id = attribute(attributes, "Id");
        const char* type = attribute(attributes, "Type");
        const char* target = attribute(attributes, "Target");
        const char* mode = attribute(attributes, "TargetMode");
        // An external target is no part of the package. Resolving one such as "../../list.xlsx"
        // from "xl/workbook.xml" would climb past the root and report a damaged workbook.
        if (!id || !type || !target || (mode && std::string_view(mode) == "External")) {
            return;
        }
        const std::string_view type_text(type);
        // Without a slash rfind() returns npos, and adding 1 wraps it to 0, so the whole type is
        // kept. An id that occurs twice keeps its last relationship.
        relationships[id] = {std::string(type_text.substr(type_text.rfind('/') + 1)),
                             resolve_target(source_, target)};
    }
    void end(const XmlName&) override {}

    std::unordered_map<std::string, Relationship> relationships;

  private:
    std::string source_;
};

// workbook.xml: the sheets in their order and which of them was shown when it was saved.
class WorkbookHandler : public XmlHandler {
  public:
    void start(const XmlName& name, const char** attributes) override {
        // A workbook can have several views, one per window; the first one decides. Without an
        // activeTab the index stays 0, the first sheet.
        if (is_element(name, "workbookView") && !seen_view_) {
            seen_view_ = true;
            if (const char* tab = attribute(attributes, "activeTab")) {
                const auto index = parse_unsigned(tab);
                if (!index) {
                    damaged(std::string("activeTab ") + tab);
                }
                active_tab = *index;
            }
        } else if (is_element(name, "sheet")) {
            const char* id = namespaced_attribute(attributes, "/relationships", "id");
            if (!id) {
                damaged("a sheet without a relationship id");
            }
            // The order must be kept, since activeTab is a position in this list and not an id.
            sheet_ids.emplace_back(id);
        }
    }
    void end(const XmlName&) override {}

    std::uint32_t active_tab = 0;
    std::vector<std::string> sheet_ids;

  private:
    bool seen_view_ = false;
};

}  // namespace

std::unordered_map<std::string, Relationship> read_relationships(const Package& package,
                                                                 const std::string& source_part) {
    // For "xl/workbook.xml" this is "xl/_rels/workbook.xml.rels", and for the package itself,
    // whose name is empty, "_rels/.rels".
    const std::string rels_part = directory_of(source_part) + "_rels/" +
                                  source_part.substr(directory_of(source_part).size()) + ".rels";
    if (!package.has(rels_part)) {
        return {};
    }
    RelationshipsHandler handler(source_part);
    parse_part(package, rels_part, handler);
    // A member of a local object is not moved by a plain return, so without std::move the map
    // would be copied.
    return std::move(handler.relationships);
}

const Relationship* find_type(const std::unordered_map<std::string, Relationship>& relationships,
                              std::string_view type) {
    // The result points into the caller's map and must not outlive it. If several relationships
    // share the type, the map's unspecified order decides which one is found.
    for (const auto& [id, relationship] : relationships) {
        if (relationship.type == type) {
            return &relationship;
        }
    }
    return nullptr;
}

std::string active_sheet_part(const Package& package, const std::string& workbook_part) {
    WorkbookHandler workbook;
    parse_part(package, workbook_part, workbook);
    // This also catches a workbook without sheets, where the default tab 0 meets a size of 0.
    if (workbook.active_tab >= workbook.sheet_ids.size()) {
        damaged("active sheet " + std::to_string(workbook.active_tab) + " of " +
                std::to_string(workbook.sheet_ids.size()));
    }
    const auto relationships = read_relationships(package, workbook_part);
    const auto found = relationships.find(workbook.sheet_ids[workbook.active_tab]);
    // The tab shown can be a chart sheet, whose relationship has another type and which has no
    // rows to read.
    if (found == relationships.end() || found->second.type != "worksheet") {
        damaged("the active sheet is not a worksheet");
    }
    return found->second.part;
}

}  // namespace kavrel::xlsx
