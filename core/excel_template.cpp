#include "core/excel_io.h"

#include <xlsxwriter.h>

#include <memory>

#include <QDir>
#include <QFile>
#include <QTemporaryFile>

#include "core/common.h"
#include "core/field_names.h"

namespace kavrel {

namespace {

constexpr const char* SHEET_NAME = "Рассылка";

struct WorkbookCloser {
    void operator()(lxw_workbook* workbook) const { workbook_close(workbook); }
};

void check(lxw_error error) {
    if (error != LXW_NO_ERROR) {
        throw WorkbookError(std::string("cannot write the template: ") + lxw_strerror(error));
    }
}

}  // namespace

void write_template(const std::filesystem::path& path) {
    // The writer can only write to a named file; it writes a scratch file, whose bytes then
    // replace the target in one step, so a failed save never leaves a half-written template.
    QTemporaryFile scratch(QDir::temp().filePath("kavrel-template-XXXXXX.xlsx"));
    if (!scratch.open()) {
        throw WorkbookError("cannot create a temporary file for the template");
    }
    scratch.close();
    const QByteArray scratch_name = scratch.fileName().toUtf8();

    lxw_workbook* workbook = workbook_new(scratch_name.constData());
    if (!workbook) {
        throw WorkbookError("cannot create the template workbook");
    }
    std::unique_ptr<lxw_workbook, WorkbookCloser> open_workbook(workbook);
    lxw_worksheet* sheet = workbook_add_worksheet(workbook, SHEET_NAME);
    if (!sheet) {
        throw WorkbookError("cannot add the template sheet");
    }
    check(worksheet_write_string(sheet, 0, 0, field_name::PHONE, nullptr));
    check(worksheet_write_string(sheet, 0, 1, field_name::MESSAGE, nullptr));
    check(worksheet_set_column(sheet, 0, 0, 22, nullptr));
    check(worksheet_set_column(sheet, 1, 1, 85, nullptr));
    worksheet_freeze_panes(sheet, 1, 0);
    check(workbook_close(open_workbook.release()));

    QFile written(scratch.fileName());
    if (!written.open(QIODevice::ReadOnly)) {
        throw WorkbookError("cannot read back the template");
    }
    const QByteArray data = written.readAll();
    // The user's own file, with the usual permissions.
    atomic_bytes(path, std::string_view(data.constData(), static_cast<std::size_t>(data.size())),
                 FileAccess::usual);
}

}  // namespace kavrel
