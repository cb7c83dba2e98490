// Streaming XML over expat, with namespaces resolved: an element is known by its namespace and
// its local name, whatever prefix the writer chose, so that elements of the same local name from
// other vocabularies (a drawing anchor's xdr:row) are never taken for the sheet's. Handlers may
// throw: the failure is carried out of expat's C frames and rethrown once the parser has
// returned. In-place parsers that build a tree (pugixml) pass text several times faster, but
// they hold a whole part and a node for each element: a sheet within the size limit can inflate
// to hundreds of megabytes, which a stream of events never holds.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kavrel::xlsx {

class Package;

struct XmlName {
    std::string_view space;  // empty for a name in no namespace
    std::string_view local;
};

// The spreadsheet vocabulary, in its transitional and its strict form.
inline bool is_spreadsheet(std::string_view space) {
    return space == "http://schemas.openxmlformats.org/spreadsheetml/2006/main" ||
           space == "http://purl.oclc.org/ooxml/spreadsheetml/main";
}

// An element of the spreadsheet vocabulary with this local name.
inline bool is_element(const XmlName& name, std::string_view local) {
    return name.local == local && is_spreadsheet(name.space);
}

// Whether the C string `text` is `name`, read no further than the first byte that differs: the
// parser's names and values come as C strings, and measuring each would read it twice.
inline bool is_name(const char* text, std::string_view name) {
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (text[i] != name[i]) {
            return false;  // also where `text` ends first: `name` holds no zero byte
        }
    }
    return text[name.size()] == '\0';
}

// The value of the attribute `name` without a namespace.
inline const char* attribute(const char** attributes, std::string_view name) {
    for (; *attributes; attributes += 2) {
        if (is_name(*attributes, name)) {
            return attributes[1];
        }
    }
    return nullptr;
}

// The value of an attribute in the namespace whose address ends in `space`.
const char* namespaced_attribute(const char** attributes, std::string_view space,
                                 std::string_view local);

class XmlHandler {
  public:
    virtual ~XmlHandler() = default;
    virtual void start(const XmlName& name, const char** attributes) = 0;
    virtual void end(const XmlName& name) = 0;
    virtual void text(std::string_view) {}
};

// Parses a part of the package, as it is inflated, into `handler`'s events.
void parse_part(const Package& package, const std::string& part, XmlHandler& handler);

// The same for a part given as its bytes, fed in the chunks a package gives.
void parse_bytes(const std::string& part, std::string_view bytes, XmlHandler& handler);

}  // namespace kavrel::xlsx
