// Cell values and their plain text form.
#pragma once

#include <string>
#include <string_view>

#include "core/json.h"

namespace kavrel::xlsx {

struct RawCell;
class SharedStrings;

struct CellValue {
    // What the validators get: null (nothing, an empty text or an error value), a boolean, an
    // integer, a floating-point number, a text, or for a date an empty object (neither a text nor
    // a number, so that both validators refuse it).
    Json value;
    // The stored text, for a value whose plain form is not its own (a date, a number beyond
    // what a double holds); empty for the others, whose plain form is made only when it is
    // shown.
    std::string text;

    // The plain text form shown for a row that cannot be sent.
    std::string plain() &&;
};

// The cell's stored value. Formula cells give their cached result; error values (#DIV/0! and
// the like) count as no value, so they never go out as a message.
CellValue cell_value(const RawCell& cell, const SharedStrings& strings);

// Whether the cell holds a value that is not empty.
bool holds_value(const RawCell& cell, const SharedStrings& strings);

// Unicode full case folding, so that "ТЕЛЕФОН", "Phone" and "PHONE" all match their headers.
std::string case_fold(std::string_view text);

}  // namespace kavrel::xlsx
