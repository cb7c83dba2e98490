// The local queue's commands and the workbook mailing's state. The mailing is none (no id),
// running (an id, active) or paused (an id, not active). One left by an earlier run is paused
// until it is started again; a failed row, the pause command and closing pause it; the tick ends
// it once none of its rows is left queued; the cancel command withdraws its queued rows.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "core/background_jobs.h"
#include "core/engine.h"
#include "core/journal.h"
#include "core/loop.h"

namespace kavrel {

class LocalQueue {
  public:
    // Takes the stored mailing id as a paused mailing. `sending_local` tells whether a local job
    // is being delivered, `delivering` whether any delivery runs; `preview` hands on the rows of
    // a workbook that was read.
    LocalQueue(Loop& loop, Journal& journal, bool demo, Notify notice,
               std::function<void(const ExcelRows&)> preview, std::function<bool()> sending_local,
               std::function<bool()> delivering);
    LocalQueue(const LocalQueue&) = delete;
    LocalQueue& operator=(const LocalQueue&) = delete;

    bool batch_active() const { return batch_active_; }
    int batch_delay() const { return batch_delay_; }
    // The id of the current mailing, running or paused; empty when there is none.
    const std::string& batch_id() const { return batch_id_; }
    // Pauses a running mailing without a word (a failed row, closing).
    void suspend() { batch_active_ = false; }
    // Ends the running mailing: none of its rows is left queued.
    void finish();

    // The commands.
    Awaitable<void> enqueue_manual(std::string name, std::string phone, std::string message,
                                   bool consent);
    Awaitable<void> load_excel(std::filesystem::path file);
    Awaitable<void> start_excel(std::string name, bool consent, int delay);
    Awaitable<void> pause_excel();
    Awaitable<void> cancel_excel();

  private:
    Loop& loop_;
    Journal& journal_;
    const bool demo_;
    const Notify notice_;
    const std::function<void(const ExcelRows&)> preview_;
    const std::function<bool()> sending_local_;
    const std::function<bool()> delivering_;

    bool batch_active_ = false;
    int batch_delay_;
    std::string batch_id_;
    ExcelRows excel_rows_;
};

}  // namespace kavrel
