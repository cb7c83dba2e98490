// A message job as the journal stores it and the window lists it: one row with its status and
// origin. Plain data, so that the window's units need no database or JSON headers for it.
//
// Inside the program a status and an origin are enums, like the channel; the journal stores them
// as words, and the site and the window read those words.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/channel_state.h"
#include "core/stored_word.h"

namespace kavrel {

enum class JobStatus { queued, sending, submitted, failed, uncertain, cancelled };
enum class JobOrigin { manual, excel, hosting };

// The stored words, in the order of each enum.
inline constexpr std::array<std::string_view, 6> JOB_STATUS_WORDS{
    "queued", "sending", "submitted", "failed", "uncertain", "cancelled"};
inline constexpr std::array<std::string_view, 3> JOB_ORIGIN_WORDS{"manual", "excel", "hosting"};

constexpr std::string_view word(JobStatus status) {
    return JOB_STATUS_WORDS[static_cast<std::size_t>(status)];
}
constexpr std::string_view word(JobOrigin origin) {
    return JOB_ORIGIN_WORDS[static_cast<std::size_t>(origin)];
}

constexpr std::optional<JobStatus> job_status_of(std::string_view text) {
    return enum_of_word<JobStatus>(JOB_STATUS_WORDS, text);
}
constexpr std::optional<JobOrigin> job_origin_of(std::string_view text) {
    return enum_of_word<JobOrigin>(JOB_ORIGIN_WORDS, text);
}

// One row of the `jobs` table, every column under its own name. Times are wall-clock seconds
// since the Unix epoch.
struct Job {
    std::string id;
    JobOrigin origin = JobOrigin::manual;
    Channel channel = Channel::whatsapp;
    std::string phone;
    std::string message;
    JobStatus status = JobStatus::queued;
    double created = 0;
    double updated = 0;
    std::string provider_id;
    std::string error;
    std::string batch_id;

    bool operator==(const Job&) const = default;
};

}  // namespace kavrel
