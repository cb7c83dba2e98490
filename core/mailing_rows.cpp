/*
 * Turns the cells of one sheet into rows ready for mailing. For each sheet row the caller gives
 * row, then cell for its cells, then row_end, and takes the result once with finish. Row 1 only
 * fixes the phone and message columns; later rows keep those two cells until row_end validates
 * them. A row that fails validation stays in the result with its reason, while a missing header or
 * too many rows throws and ends the whole import.
 */
#include "core/mailing_rows.h"

#include <functional>
#include <unordered_set>
#include <utility>

#include "core/app_error.h"
#include "core/text.h"
#include "core/xlsx_cell_value.h"
#include "core/xlsx_shared_strings.h"

namespace kavrel::xlsx {

namespace {

constexpr const char* TOO_MANY_ROWS = "В файле больше 10 000 строк.";
constexpr const char* HEADER_MISSING = "В первой строке нужны столбцы «Телефон» и «Сообщение».";
constexpr const char* REPEATED_PAIR = "Повтор номера с тем же текстом — пропущен.";

// The header is row 1, so 10,000 data rows end at row 10001.
constexpr std::uint32_t LAST_DATA_ROW = 10001;

std::size_t pair_hash(const ExcelRow& row) {
    const std::hash<std::string> hash;
    return hash(row.phone) * 31 + hash(row.message);
}

bool same_pair(const ExcelRow& a, const ExcelRow& b) {
    return a.phone == b.phone && a.message == b.message;
}

}  // namespace

void FilledColumns::set(std::uint32_t column, bool filled) {
    if (filled_[column] == filled) {
        return;
    }
    // A column filled, emptied and filled again is listed twice in set_; clear then just resets
    // its bit twice.
    filled_[column] = filled;
    if (filled) {
        ++count_;
        set_.push_back(column);
    } else {
        --count_;
    }
}

void FilledColumns::clear() {
    for (const std::uint32_t column : set_) {
        filled_[column] = false;
    }
    set_.clear();
    count_ = 0;
}

// Growing before the probe keeps at least half the slots empty, so the endless loop always meets
// an empty one. With 16 slots and 8 used, 2 * 9 exceeds 16 and the table doubles to 32 first.
bool ValidPairs::insert(std::size_t row) {
    if (2 * (used_ + 1) > slots_.size()) {
        grow();
    }
    const std::size_t hash = pair_hash(rows_[row]);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
        Slot& slot = slots_[i];
        if (slot.row_after == 0) {
            slot = {static_cast<std::uint32_t>(row + 1), static_cast<std::uint32_t>(hash)};
            ++used_;
            return true;
        }
        if (slot.hash == static_cast<std::uint32_t>(hash) &&
            same_pair(rows_[slot.row_after - 1], rows_[row])) {
            return false;
        }
    }
}

void ValidPairs::grow() {
    const std::vector<Slot> old = std::exchange(slots_, std::vector<Slot>(slots_.size() * 2));
    const std::size_t mask = slots_.size() - 1;
    for (const Slot& slot : old) {
        if (slot.row_after == 0) {
            continue;
        }
        // The entries are already distinct, so the stored hash bits are enough to place them and
        // no texts are compared.
        std::size_t i = slot.hash & mask;
        while (slots_[i].row_after != 0) {
            i = (i + 1) & mask;
        }
        slots_[i] = slot;
    }
}

MailingRows::MailingRows(SharedStrings& strings) : strings_(strings) {
    rows_.reserve(LAST_DATA_ROW - 1);
}

void MailingRows::row(std::uint32_t number) {
    if (number != 1 && !header_taken_) {
        take_header();  // the sheet has no row 1: an empty header
    }
    // The row's number decides, not its content: row 10002 is refused even when it is blank.
    if (number > LAST_DATA_ROW) {
        throw AppError(TOO_MANY_ROWS, status::unprocessable);
    }
    number_ = number;
    phone_.present = false;
    message_.present = false;
    filled_.clear();
}

void MailingRows::cell(RawCell& cell) {
    if (number_ == 1) {
        add_header_cell(cell);
        return;
    }
    // A repeated reference: the later cell wins, as it would on screen.
    filled_.set(cell.column, holds_value(cell, strings_));
    for (Kept* kept : {&phone_, &message_}) {
        if (cell.column == kept->column) {
            // The swap hands the previous row's buffers back to the reader, so the caller's cell
            // holds stale content afterwards.
            std::swap(kept->cell, cell);
            kept->present = true;
            return;
        }
    }
}

void MailingRows::row_end() {
    if (number_ == 1) {
        take_header();
    } else if (filled_.any()) {
        add_row();
    }
}

std::vector<ExcelRow> MailingRows::finish() {
    if (!header_taken_) {
        take_header();  // a sheet without rows has an empty header
    }
    return std::move(rows_);
}

void MailingRows::add_header_cell(const RawCell& cell) {
    static const std::unordered_set<std::string> phone_names{"телефон", "phone", "номер"};
    static const std::unordered_set<std::string> message_names{"сообщение", "message", "текст"};
    const std::string name = case_fold(trim_space(cell_value(cell, strings_).plain()));
    // The leftmost match wins in whatever order the cells come: matches in columns 3 and 2 give 2.
    // Zero means not found yet.
    if (phone_names.contains(name) && (phone_column_ == 0 || cell.column < phone_column_)) {
        phone_column_ = cell.column;
    }
    if (message_names.contains(name) && (message_column_ == 0 || cell.column < message_column_)) {
        message_column_ = cell.column;
    }
}

void MailingRows::take_header() {
    if (phone_column_ == 0 || message_column_ == 0) {
        throw AppError(HEADER_MISSING, status::unprocessable);
    }
    header_taken_ = true;
}

void MailingRows::add_row() {
    const auto value = [&](const Kept& kept) {
        return kept.present ? cell_value(kept.cell, strings_) : CellValue{};
    };
    CellValue phone = value(phone_);
    CellValue message = value(message_);
    // The row is added before validation because insert takes an index into rows_.
    ExcelRow& row = rows_.emplace_back();
    row.row = static_cast<int>(number_);
    try {
        row.phone = phone_number(phone.value);
        row.message = take_message_text(message.value);
        // Reached only when both values are valid, so a faulty row never makes a later one count
        // as a repeat.
        if (!valid_pairs_.insert(rows_.size() - 1)) {
            row.error = REPEATED_PAIR;
        }
    } catch (const AppError& error) {
        row.phone = std::move(phone).plain();
        row.message = std::move(message).plain();
        row.error = error.what();
    }
    // This comes last because the table then relies on row.message, which must not change any
    // more.
    if (message_.present && message_.cell.type == "s") {
        strings_.rest_on(message_.cell.text, row.message);
    }
}

}  // namespace kavrel::xlsx
