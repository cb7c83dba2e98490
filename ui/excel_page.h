// The page of a workbook mailing ("excelPage"), built and wired but kept hidden: the channel
// ("excelChannel"), the workbook's rows as read ("excelTable") and their count ("excelSummary"),
// the pause between sends ("delay"), the consents ("excelConsent") and the mailing's buttons.
#pragma once

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QSpinBox>
#include <QTableWidget>

#include "core/engine.h"
#include "ui/page.h"

namespace kavrel {

class ExcelPage : public Page {
    Q_OBJECT

  public:
    // `engine` must outlive the page.
    explicit ExcelPage(Engine& engine);

    // The rows of the workbook the engine read: the first 500 of them, and the count of all.
    void show_preview(const ExcelRows& rows);

    // The handlers behind the buttons that read a workbook and save an empty one.
    void open_excel();
    void save_template();

  private:
    Engine& engine_;
    QComboBox* excel_channel_ = nullptr;
    QTableWidget* excel_table_ = nullptr;
    QLabel* excel_summary_ = nullptr;
    QSpinBox* delay_ = nullptr;
    QCheckBox* excel_consent_ = nullptr;
};

}  // namespace kavrel
