// The history page ("historyPage"), built and wired but kept hidden: the journal's newest jobs
// ("historyTable"), each job's texts on a double click, and their export to a CSV file.
#pragma once

#include <QTableWidget>

#include "core/engine.h"
#include "ui/page.h"

namespace kavrel {

class HistoryPage : public Page {
    Q_OBJECT

  public:
    HistoryPage();

    // Shows `rows`; the same rows again touch nothing.
    void update_history(const JobRows& rows);
    // The rows shown.
    const JobRows& rows() const { return rows_; }

    // The handlers behind a double click on a job and the export button.
    void job_details(int row, int column);
    void export_history();

  private:
    JobRows rows_;
    QTableWidget* history_table_ = nullptr;
};

}  // namespace kavrel
