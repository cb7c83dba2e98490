// A message job as the journal stores it and the window lists it: one row with its status and
// origin words. Plain data, so that the window's units need no database or JSON headers for it.
#pragma once

#include <string>
#include <string_view>

namespace kavrel {

// The words stored in a job's `status` column.
namespace job_status {
inline constexpr std::string_view queued = "queued";
inline constexpr std::string_view sending = "sending";
inline constexpr std::string_view submitted = "submitted";
inline constexpr std::string_view failed = "failed";
inline constexpr std::string_view uncertain = "uncertain";
inline constexpr std::string_view cancelled = "cancelled";
}  // namespace job_status

// The words stored in a job's `origin` column.
namespace job_origin {
inline constexpr std::string_view manual = "manual";
inline constexpr std::string_view excel = "excel";
inline constexpr std::string_view hosting = "hosting";
}  // namespace job_origin

// One row of the `jobs` table, every column under its own name. Times are wall-clock seconds
// since the Unix epoch.
struct Job {
    std::string id;
    std::string origin;
    std::string channel;
    std::string phone;
    std::string message;
    std::string status;
    double created = 0;
    double updated = 0;
    std::string provider_id;
    std::string error;
    std::string batch_id;

    bool operator==(const Job&) const = default;
};

}  // namespace kavrel
