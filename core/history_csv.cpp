/*
 * Renders journal rows as CSV text in memory, then hands the finished text over to be written in
 * one go. Header and rows take the same path through append_record and append_field, so both get
 * the same escaping.
 */
#include "core/history_csv.h"

#include <string_view>

#include "core/common.h"
#include "core/field_names.h"

namespace kavrel {
namespace {

constexpr std::string_view BYTE_ORDER_MARK = "\xEF\xBB\xBF";
constexpr std::string_view SEPARATOR = ";";
constexpr std::string_view RECORD_END = "\r\n";
constexpr std::string_view HEADER[] = {"ID",     field_name::CHANNEL, field_name::PHONE, "Статус",
                                       "Ошибка", "ID мессенджера"};

// Spreadsheet programs start a formula with any of these, the tab and the carriage return
// included (they skip them and read on).
bool starts_like_formula(std::string_view field) {
    return !field.empty() &&
           std::string_view("=+-@\t\r").find(field.front()) != std::string_view::npos;
}

// The apostrophe goes in before the quoting test, so it ends up inside the quotes. The value
// =1;"a" is written as "'=1;""a""", while a phone starting with + gets the apostrophe and no
// quotes.
void append_field(std::string& out, std::string_view value) {
    std::string field;
    if (starts_like_formula(value)) {
        field.push_back('\'');
    }
    field.append(value);
    if (field.find_first_of(";\"\r\n") == std::string::npos) {
        out += field;
        return;
    }
    out.push_back('"');
    for (const char c : field) {
        if (c == '"') {
            out.push_back('"');
        }
        out.push_back(c);
    }
    out.push_back('"');
}

// The separator precedes each field but the first, so an empty field still keeps its column.
template <class Fields>
void append_record(std::string& out, const Fields& fields) {
    bool first = true;
    for (const std::string_view field : fields) {
        if (!first) {
            out += SEPARATOR;
        }
        append_field(out, field);
        first = false;
    }
    out += RECORD_END;
}

}  // namespace

std::string history_csv(const std::vector<Job>& rows) {
    std::string out(BYTE_ORDER_MARK);
    append_record(out, HEADER);
    for (const Job& job : rows) {
        // The order must match HEADER, since nothing checks one against the other.
        const std::string_view fields[] = {job.id,           word(job.channel), job.phone,
                                           word(job.status), job.error,         job.provider_id};
        append_record(out, fields);
    }
    return out;
}

void export_history_csv(const std::filesystem::path& path, const std::vector<Job>& rows) {
    atomic_bytes(path, history_csv(rows), FileAccess::usual);
}

}  // namespace kavrel
