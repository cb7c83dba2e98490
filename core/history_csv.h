// The history export: the journal rows the window last received, as a CSV file that spreadsheet
// programs open directly (UTF-8 with a byte-order mark, ";" between fields, CR LF after every
// record). A field that a spreadsheet would take for a formula gets an apostrophe in front, so
// that a phone number or an error text from outside can never run as one.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "core/journal.h"

namespace kavrel {

// The whole file: the header record, then one record per job in the given order, with the
// stored codes of channel and status rather than their display texts.
std::string history_csv(const std::vector<Job>& rows);

// Replaces the file at `path` with `history_csv(rows)` through `atomic_bytes`: a failure leaves
// the old file as it was and reaches the caller. The file is the user's, with the usual
// permissions.
void export_history_csv(const std::filesystem::path& path, const std::vector<Job>& rows);

}  // namespace kavrel
