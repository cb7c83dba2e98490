/*
 * Chooses what to send next and records how it ended. A pending job of the journal goes first; the
 * hosted side is polled only when no job is pending and no mailing is active. The work runs as
 * background jobs, and a local one holds the busy flag until it ends, hands its message to the
 * delivery and writes the outcome to the journal. Both kinds wait for a pause measured from the
 * delivery's last attempt.
 */
#include "core/dispatcher.h"

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/app_error.h"
#include "core/common.h"
#include "core/text.h"

namespace kavrel {

namespace {

using Seconds = Delivery::Seconds;

constexpr const char* ACCEPTED = "Мессенджер принял сообщение.";
constexpr const char* CHECK_CHAT = "Отправка не подтверждена. Проверьте чат.";

}  // namespace

Dispatcher::Dispatcher(Journal& journal, HostedWorker& hosted, Delivery& delivery,
                       LocalQueue& queue, BackgroundJobs& jobs, const EngineTiming& timing,
                       Notify notice)
    : journal_(journal),
      hosted_(hosted),
      delivery_(delivery),
      queue_(queue),
      jobs_(jobs),
      timing_(timing),
      notice_(std::move(notice)) {}

void Dispatcher::dispatch(Clock::time_point now) {
    if (any_busy()) {
        return;
    }
    const std::optional<Job> pending = journal_.pending(queue_.batch_active(), queue_.batch_id());
    if (queue_.batch_active() && !pending) {
        queue_.finish();
    }
    // Read again, because the mailing may just have been finished above.
    const bool batch_active = queue_.batch_active();
    const Seconds minimum =
        batch_active ? Seconds(queue_.batch_delay()) : Seconds(timing_.host_delay);
    const Seconds elapsed = delivery_.since_last_finished(now);
    if (pending && elapsed >= minimum) {
        // Set before the spawn and not inside the job, so that it already holds before the job
        // takes its first step.
        busy_ = true;
        jobs_.spawn(_send_local(*pending));
    } else if (!batch_active && !pending && now >= next_host_ &&
               elapsed >= Seconds(timing_.host_delay)) {
        jobs_.spawn(hosted_.poll());
        // Counted from the start of the poll, whatever its result.
        next_host_ = now + timing_.host_spacing;
    }
}

void Dispatcher::acknowledge_left_over(Clock::time_point now) {
    // Shares its spacing with the polls, so each of the two pushes the other back.
    if (hosted_.owes_acknowledgement() && !hosted_.busy() && now >= next_host_) {
        jobs_.spawn(_ack_only());
        next_host_ = now + timing_.host_spacing;
    }
}

Awaitable<void> Dispatcher::_ack_only() {
    // The worker may have become busy between the spawn and this first step.
    if (hosted_.busy()) {
        co_return;
    }
    hosted_.set_busy(true);
    const OnExit idle([this] { hosted_.set_busy(false); });
    try {
        co_await hosted_.acknowledge();
    } catch (const AppError& error) {
        notice_(cut_text(error.what()));
    }
}

Awaitable<void> Dispatcher::_send_local(Job job) {
    const OnExit idle([this] { busy_ = false; });
    // A mailing may have started since this job was chosen; the job then ends with its journal
    // entry untouched.
    if (queue_.batch_active() && job.origin != JobOrigin::excel) {
        co_return;
    }
    // Recorded before the hand-over, so that a crash during the send does not leave a job that
    // looks untried.
    journal_.update(job.id, JobStatus::sending);
    std::string id;
    auto deliver = [&]() -> Awaitable<void> {
        id = co_await delivery_.deliver(std::string(word(job.channel)), job.phone, job.message, {});
    };
    const std::exception_ptr failure = co_await loop::failure_of(std::move(deliver));
    if (!failure) {
        journal_.update(job.id, JobStatus::submitted, id);
        notice_(ACCEPTED);
        co_return;
    }
    // Starts from the worst case: an exception that is no AppError does not tell whether the
    // message left. The user is then told to check the chat, while the journal gets the error's
    // own text.
    bool uncertain = true;
    bool refused = false;
    std::string text = "unknown failure";
    std::string shown = CHECK_CHAT;
    try {
        std::rethrow_exception(failure);
    } catch (const AppError& error) {
        uncertain = error.attempted;
        refused = dynamic_cast<const MessageRefused*>(&error) != nullptr;
        text = shown = cut_text(error.what());
    } catch (const std::exception& error) {
        text = cut_text(error.what());
    } catch (...) {
    }
    JobStatus status = JobStatus::failed;
    // Tested first, since putting a message that may have left back into the queue could send it
    // twice.
    if (uncertain) {
        status = JobStatus::uncertain;
    } else if (job.origin == JobOrigin::excel && !refused) {
        // A refused row goes back into its mailing, unless the mailing was cancelled while the
        // row was out: then it is withdrawn like the rest of it, its refusal kept. A row the
        // messenger itself said no to ends failed: another try cannot help, and WhatsApp
        // tightens its restriction at every one.
        status = job.batch_id == queue_.batch_id() ? JobStatus::queued : JobStatus::cancelled;
    }
    journal_.update(job.id, status, {}, text);
    // Reached after every failure, also when the row has just been queued again.
    queue_.suspend();
    notice_(shown);
}

}  // namespace kavrel
