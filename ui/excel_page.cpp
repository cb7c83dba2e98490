/*
 * Lays out a workbook mailing from top to bottom and turns its buttons into engine commands.
 * Opening a workbook hands the engine only a path; the rows come back separately through
 * show_preview, which fills the table and the counts. Starting passes the channel, the consent and
 * the pause as they stand at the click, but no rows, so the table is for display only. Saving a
 * template does not go through the engine: the file is written right in the handler.
 */
#include "ui/excel_page.h"

#include <algorithm>

#include <QFileDialog>
#include <QHBoxLayout>

#include "core/excel_io.h"
#include "core/field_names.h"
#include "core/qt_paths.h"
#include "ui/widgets.h"

namespace kavrel {

namespace {

const char* const TITLE = "Рассылка Excel";
const char* const WORKBOOK_TITLE = "Рассылка Excel";
const char* const EXCEL_FILTER = "Excel (*.xlsx)";
const char* const TEMPLATE_TITLE = "Пустой шаблон";
const char* const TEMPLATE_NAME = "Рассылка.xlsx";
const char* const TEMPLATE_SAVED = "Пустой шаблон сохранён.";
const char* const TEMPLATE_FAILED = "Не удалось сохранить шаблон.";
// Bounds the table items made for a large workbook. The summary's text repeats the 500 as a
// literal, so both must change together.
constexpr int PREVIEW_LIMIT = 500;

}  // namespace

ExcelPage::ExcelPage(Engine& engine) : Page(TITLE, "excelPage"), engine_(engine) {
    auto* files = new QHBoxLayout;
    excel_channel_ = channel_combo();
    excel_channel_->setObjectName("excelChannel");
    files->addWidget(excel_channel_);
    files->addWidget(button("Открыть .xlsx", [this] { open_excel(); }));
    files->addWidget(button("Сохранить пустой шаблон", [this] { save_template(); }));
    files->addStretch();
    column()->addLayout(files);

    excel_table_ =
        read_only_table({"Строка", field_name::PHONE, field_name::MESSAGE, "Проверка"}, 2);
    excel_table_->setObjectName("excelTable");
    column()->addWidget(excel_table_, 1);
    excel_summary_ =
        text_label("Нужны столбцы «Телефон» и «Сообщение» в первой строке.", "subtitle");
    excel_summary_->setObjectName("excelSummary");
    column()->addWidget(excel_summary_);

    auto* pause = new QHBoxLayout;
    pause->addWidget(text_label("Пауза между отправками, сек."));
    delay_ = new QSpinBox;
    delay_->setObjectName("delay");
    // The spin box clamps typed and set values alike, so start_excel gets a pause of 6 to 3600
    // seconds.
    delay_->setRange(6, 3600);
    delay_->setValue(6);
    pause->addWidget(delay_);
    pause->addStretch();
    column()->addLayout(pause);

    excel_consent_ = new QCheckBox("Согласия получены; отказавшиеся получатели исключены");
    excel_consent_->setObjectName("excelConsent");
    column()->addWidget(excel_consent_);

    auto* actions = new QHBoxLayout;
    actions->addWidget(button(
        "Начать / продолжить",
        [this] {
            // The item's data, not its visible text, names the channel; with nothing selected the
            // data is invalid and the name becomes empty.
            engine_.start_excel(excel_channel_->currentData().toString().toStdString(),
                                excel_consent_->isChecked(), delay_->value());
        },
        true));
    actions->addWidget(button("Пауза", [this] { engine_.pause_excel(); }));
    actions->addWidget(button("Отменить оставшиеся", [this] { engine_.cancel_excel(); }));
    column()->addLayout(actions);
}

// A new workbook overwrites the last one: setRowCount drops surplus rows and setItem deletes the
// item it replaces. Of 620 rows the first 500 are shown, while the counts cover all 620.
void ExcelPage::show_preview(const ExcelRows& rows) {
    const int shown = std::min(static_cast<int>(rows.size()), PREVIEW_LIMIT);
    excel_table_->setRowCount(shown);
    for (int row = 0; row < shown; ++row) {
        const ExcelRow& entry = rows[row];
        excel_table_->setItem(row, 0, cell(QString::number(entry.row)));
        excel_table_->setItem(row, 1, cell(entry.phone));
        excel_table_->setItem(row, 2, cell(entry.message));
        excel_table_->setItem(row, 3, cell(entry.error.empty() ? "Готово" : entry.error));
    }
    // An empty error marks a usable row, and the rest follows by subtraction: 620 rows with 600
    // usable ones give 20 errors or repeats.
    const auto valid = std::count_if(rows.begin(), rows.end(),
                                     [](const ExcelRow& entry) { return entry.error.empty(); });
    excel_summary_->setText(QString("Всего: %1. Готово: %2. Ошибок/повторов: %3. На экране первые "
                                    "500 строк.")
                                .arg(rows.size())
                                .arg(valid)
                                .arg(static_cast<qint64>(rows.size()) - valid));
}

void ExcelPage::open_excel() {
    guarded(COMMAND_FAILED, [this] {
        const QString file =
            QFileDialog::getOpenFileName(window(), WORKBOOK_TITLE, QString(), EXCEL_FILTER);
        // A cancelled dialog gives an empty name, and then no command is sent.
        if (!file.isEmpty()) {
            engine_.load_excel(path_from(file));
        }
    });
}

void ExcelPage::save_template() {
    guarded(TEMPLATE_FAILED, [this] {
        const QString file =
            QFileDialog::getSaveFileName(window(), TEMPLATE_TITLE, TEMPLATE_NAME, EXCEL_FILTER);
        if (file.isEmpty()) {
            return;
        }
        // Written before the notice, so that an exception here skips the success text.
        write_template(path_from(file));
        Q_EMIT notice(TEMPLATE_SAVED);
    });
}

}  // namespace kavrel
