#include "ui/startup_box.h"

#include <QPointer>

namespace kavrel {

namespace {

// The start shows one box at a time, on the GUI thread.
QPointer<QMessageBox> open_box;

}  // namespace

int run_startup_box(QMessageBox& box) {
    open_box = &box;
    const int result = box.exec();
    open_box = nullptr;
    return result;
}

bool close_startup_box() {
    if (!open_box) {
        return false;
    }
    open_box->done(QMessageBox::Ok);
    return true;
}

}  // namespace kavrel
