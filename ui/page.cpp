/*
 * Builds a page's empty column, which subclasses fill through `column()`, parts 6 pixels apart.
 */
#include "ui/page.h"

namespace kavrel {

Page::Page(const QString& title, const QString& object_name)
    : title_(title), column_(new QVBoxLayout(this)) {
    setObjectName(object_name);
    column_->setContentsMargins(0, 1, 0, 0);
    column_->setSpacing(6);
}

}  // namespace kavrel
