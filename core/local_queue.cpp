/*
 * Turns commands into queued journal rows and keeps the state of one workbook mailing. A workbook
 * is read through the loop's offload, its rows are held in memory, and starting a mailing writes
 * the usable ones to the journal under a fresh id. The id survives a pause, so the next start
 * resumes the stored rows instead of adding them again. Nothing is sent here; callbacks tell
 * whether a delivery is running. A command that refuses throws AppError before it changes the
 * mailing.
 */
#include "core/local_queue.h"

#include <optional>
#include <utility>
#include <vector>

#include "core/app_error.h"
#include "core/common.h"
#include "core/excel_io.h"
#include "core/text.h"

namespace kavrel {

namespace {

// Both bounds are inclusive: 6 and 3600 are accepted, 5 and 3601 refused.
constexpr int BATCH_DELAY_MIN = 6;
constexpr int BATCH_DELAY_MAX = 3600;

constexpr const char* BATCH_FINISHED = "Рассылка Excel завершена.";
constexpr const char* DEMO_NO_SEND = "В демо-режиме отправки отключены.";
constexpr const char* NO_CONSENT = "Подтвердите наличие согласия получателя.";
constexpr const char* PAUSE_BATCH_FIRST = "Сначала приостановите рассылку Excel.";
constexpr const char* QUEUED = "Сообщение добавлено в локальную очередь.";
constexpr const char* CANCEL_BATCH_FIRST = "Сначала отмените оставшиеся строки прежней рассылки.";
constexpr const char* CONSENT_AND_DELAY = "Подтвердите согласия и укажите паузу 6–3600 секунд.";
constexpr const char* WAIT_FOR_TRANSFER = "Дождитесь текущей передачи.";
constexpr const char* PICK_BATCH_CHANNEL =
    "Выберите исходный канал сохранённой очереди или отмените её оставшиеся строки.";
constexpr const char* LOAD_VALID_ROWS = "Загрузите Excel с корректными строками.";
constexpr const char* BATCH_STARTED = "Рассылка Excel запущена.";
constexpr const char* BATCH_PAUSED = "Очередь приостановлена после текущей передачи.";
constexpr const char* BATCH_CANCELLED = "Ожидающие строки Excel отменены.";

}  // namespace

LocalQueue::LocalQueue(Loop& loop, Journal& journal, bool demo, Notify notice,
                       std::function<void(const ExcelRows&)> preview,
                       std::function<bool()> sending_local, std::function<bool()> delivering)
    : loop_(loop),
      journal_(journal),
      demo_(demo),
      notice_(std::move(notice)),
      preview_(std::move(preview)),
      sending_local_(std::move(sending_local)),
      delivering_(std::move(delivering)),
      batch_delay_(BATCH_DELAY_MIN) {
    // A stored value that is not text counts as no mailing.
    const Json stored_batch = journal_.meta(meta_key::batch_id, "");
    batch_id_ = stored_batch.is_string() ? stored_batch.get<std::string>() : std::string();
}

void LocalQueue::finish() {
    batch_active_ = false;
    batch_id_.clear();
    // The stored id goes too, or the next run's constructor would take the ended mailing for a
    // paused one.
    journal_.set_meta(meta_key::batch_id, "");
    notice_(BATCH_FINISHED);
}

// The coroutines take their arguments by value: the body starts only when awaited, when a caller's
// temporaries may be gone.
Awaitable<void> LocalQueue::enqueue_manual(std::string name, std::string phone, std::string message,
                                           bool consent) {
    if (demo_) {
        throw AppError(DEMO_NO_SEND, status::internal_error);
    }
    if (!consent) {
        throw AppError(NO_CONSENT, status::unprocessable);
    }
    // Only a running mailing blocks a manual message; a paused one does not.
    if (batch_active_) {
        throw AppError(PAUSE_BATCH_FIRST, status::conflict);
    }
    const std::string text = message_text(Json(message));
    journal_.enqueue(channel_named(name), phone, text, JobOrigin::manual);
    notice_(QUEUED);
    co_return;
}

Awaitable<void> LocalQueue::load_excel(std::filesystem::path file) {
    // A paused mailing also blocks loading, since its id is still set.
    if (!batch_id_.empty() || batch_active_ || sending_local_()) {
        throw AppError(CANCEL_BATCH_FIRST, status::conflict);
    }
    // Given the pool's stop, the reading ends soon after nobody waits for it (at closing).
    auto read = [file](std::stop_token stop) { return read_excel(file, std::move(stop)); };
    ExcelRows rows = co_await loop_.offload(std::move(read));
    // Replaced only after the read has succeeded; one that throws leaves the earlier rows.
    excel_rows_ = rows;
    preview_(rows);
}

Awaitable<void> LocalQueue::start_excel(std::string name, bool consent, int delay) {
    if (demo_) {
        throw AppError(DEMO_NO_SEND, status::internal_error);
    }
    if (!consent || delay < BATCH_DELAY_MIN || delay > BATCH_DELAY_MAX) {
        throw AppError(CONSENT_AND_DELAY, status::unprocessable);
    }
    if (delivering_()) {
        throw AppError(WAIT_FOR_TRANSFER, status::conflict);
    }
    if (!batch_id_.empty()) {
        // Resuming ignores the loaded workbook and goes by the journal. The channel must match
        // that of the pending job found; with none pending, any name passes.
        const std::optional<Job> oldest = journal_.pending(true, batch_id_);
        if (oldest && word(oldest->channel) != name) {
            throw AppError(PICK_BATCH_CHANNEL, status::conflict);
        }
    } else {
        std::vector<BatchRow> rows;
        for (const ExcelRow& row : excel_rows_) {
            // Rows with an error are left out: of 10 rows with 2 bad ones, 8 are queued.
            if (row.error.empty()) {
                rows.push_back(BatchRow{row.phone, row.message});
            }
        }
        if (rows.empty()) {
            throw AppError(LOAD_VALID_ROWS, status::unprocessable);
        }
        // Taken only once the rows are stored: a refused batch leaves no mailing behind.
        std::string id = random_uuid_hex();
        journal_.enqueue_batch(channel_named(name), rows, id);
        batch_id_ = std::move(id);
    }
    // Set on both paths, so resuming may change the pause between messages.
    batch_delay_ = delay;
    batch_active_ = true;
    notice_(BATCH_STARTED);
    co_return;
}

Awaitable<void> LocalQueue::pause_excel() {
    batch_active_ = false;
    notice_(BATCH_PAUSED);
    co_return;
}

Awaitable<void> LocalQueue::cancel_excel() {
    batch_active_ = false;
    if (!batch_id_.empty()) {
        // Needs the id, so it comes before the clearing below.
        journal_.cancel_batch(batch_id_);
    }
    batch_id_.clear();
    journal_.set_meta(meta_key::batch_id, "");
    notice_(BATCH_CANCELLED);
    co_return;
}

}  // namespace kavrel
