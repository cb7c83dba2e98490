// What every page of the main window shares: its tab's title, its column of parts, and the two
// ways it tells the window something, a notice and a failure that answers what the user did.
#pragma once

#include <QString>
#include <QVBoxLayout>
#include <QWidget>

namespace kavrel {

class Page : public QWidget {
    Q_OBJECT

  public:
    // `object_name` names the page, so that it can be found among the window's tabs.
    Page(const QString& title, const QString& object_name);

    const QString& title() const { return title_; }

  Q_SIGNALS:
    // A notice, for the window's one notice sink.
    void notice(const QString& text);
    // A failure that answers something the user did: a notice that is also shown to the user.
    void failed(const QString& text);

  protected:
    // The page's parts, top to bottom.
    QVBoxLayout* column() const { return column_; }

    // Runs a handler's body; any failure becomes the handler's `failure`, seen by the user. A
    // handler is the slot of a widget signal and lets no exception out.
    template <class Body>
    void guarded(const char* failure, Body&& body) {
        try {
            body();
        } catch (...) {
            Q_EMIT failed(failure);
        }
    }

  private:
    const QString title_;
    QVBoxLayout* column_;
};

}  // namespace kavrel
