/*
 * Shows a list of jobs in a table, opens one job's texts on a double click and writes the list to
 * a CSV file. Details and export both read the copy that update_history keeps, not the table's
 * cells or the engine. Table row N therefore has to stay job N of that copy: sorting the table
 * alone would open the wrong job.
 */
#include "ui/history_page.h"

#include <QFileDialog>
#include <QMessageBox>

#include "build_settings.h"
#include "core/field_names.h"
#include "core/history_csv.h"
#include "core/qt_paths.h"
#include "ui/local_clock.h"
#include "ui/widgets.h"
#include "ui/window_style.h"

namespace kavrel {

namespace {

const char* const TITLE = "Журнал";
const char* const JOB_TITLE = "Задание";
const char* const EXPORT_TITLE = "Экспорт журнала";
const char* const EXPORT_NAME = "Журнал.csv";
const char* const EXPORT_FILTER = "CSV (*.csv)";
const char* const EXPORTED = "Журнал экспортирован.";
const char* const EXPORT_FAILED = "Не удалось сохранить журнал.";

// There is no default case, so a compiler that checks switches can point out a status added
// without a label. A value outside the enumerators gives an empty text.
QString status_label(JobStatus status) {
    switch (status) {
        case JobStatus::queued:
            return "В очереди";
        case JobStatus::sending:
            return "Передаётся";
        case JobStatus::submitted:
            return "Принято мессенджером";
        case JobStatus::failed:
            return "Ошибка";
        case JobStatus::uncertain:
            return "Результат неизвестен";
        case JobStatus::cancelled:
            return "Отменено";
    }
    return {};
}

QString source_label(JobOrigin origin) {
    switch (origin) {
        case JobOrigin::manual:
            return "Вручную";
        case JobOrigin::excel:
            return "Excel";
        case JobOrigin::hosting:
            return build_settings::site_name;
    }
    return {};
}

}  // namespace

HistoryPage::HistoryPage() : Page(TITLE, "historyPage") {
    history_table_ = read_only_table(
        {"Время", field_name::CHANNEL, field_name::PHONE, "Источник", "Результат", "Подробности"},
        5);
    history_table_->setObjectName("historyTable");
    history_table_->setSelectionBehavior(QAbstractItemView::SelectRows);
    connect(history_table_, &QTableWidget::cellDoubleClicked, this, &HistoryPage::job_details);
    column()->addWidget(history_table_, 1);
    column()->addWidget(
        text_label("Двойной щелчок — текст и идентификатор задания. Неизвестный "
                   "результат автоматически не повторяется.",
                   "subtitle"));
    column()->addWidget(button("Экспортировать журнал CSV", [this] { export_history(); }));
}

// One changed job redraws every row, as old and new rows are not matched up. The copy is replaced
// before drawing, so a later double click finds the job on screen.
void HistoryPage::update_history(const JobRows& rows) {
    // The same rows come every 2 s while nothing happens: the table already shows them.
    if (rows == rows_) {
        return;
    }
    rows_ = rows;
    const LocalClock clock;  // the zone rules read once for all rows
    // Drops the rows beyond the new count, down to none for an empty list; setItem below deletes
    // the items it replaces.
    history_table_->setRowCount(static_cast<int>(rows_.size()));
    for (int row = 0; row < static_cast<int>(rows_.size()); ++row) {
        const Job& job = rows_[row];
        history_table_->setItem(row, 0, cell(clock.text(job.created)));
        history_table_->setItem(row, 1, cell(qt_text(channel_display_name(job.channel))));
        history_table_->setItem(row, 2, cell(job.phone));
        history_table_->setItem(row, 3, cell(source_label(job.origin)));
        QTableWidgetItem* status = cell(status_label(job.status));
        // Only a job the messenger accepted gets the ready colour; queued, sending and cancelled
        // jobs share the attention colour with failed and uncertain ones.
        status->setForeground(
            QColor(job.status == JobStatus::submitted ? READY_COLOUR : ATTENTION_COLOUR));
        history_table_->setItem(row, 4, status);
        history_table_->setItem(row, 5, cell(job.error));
    }
    // Comes after the loop because the width is measured from the items now in the column.
    history_table_->resizeColumnToContents(0);
}

void HistoryPage::job_details(int row, int column) {
    (void)column;  // any cell of a row stands for its job
    guarded(COMMAND_FAILED, [this, row] {
        // Tested while the index is still signed: as a std::size_t, -1 would become a huge number.
        if (row < 0 || row >= static_cast<int>(rows_.size())) {
            return;
        }
        const Job& job = rows_[static_cast<std::size_t>(row)];
        // Put together before exec, whose nested event loop can deliver new history and replace
        // rows_; the reference to the job must not be used after that.
        const QString text = "ID: " + QString::fromStdString(job.id) +
                             "\nID мессенджера: " + QString::fromStdString(job.provider_id) +
                             "\n\n" + QString::fromStdString(job.message) + "\n\n" +
                             QString::fromStdString(job.error);
        // The texts come from messages and servers: never read as markup.
        QMessageBox box(QMessageBox::Information, JOB_TITLE, text, QMessageBox::Ok, window());
        box.setTextFormat(Qt::PlainText);
        box.exec();
    });
}

void HistoryPage::export_history() {
    guarded(EXPORT_FAILED, [this] {
        // History can also arrive while this dialog is open, so the export takes rows_ as it
        // stands once a name is chosen.
        const QString file =
            QFileDialog::getSaveFileName(window(), EXPORT_TITLE, EXPORT_NAME, EXPORT_FILTER);
        if (file.isEmpty()) {
            return;
        }
        // Replaced whole: a failure half-way leaves the user's earlier file as it was.
        export_history_csv(path_from(file), rows_);
        Q_EMIT notice(EXPORTED);
    });
}

}  // namespace kavrel
