/*
 * Sets process-wide Qt scaling options; the platform is read from the environment because
 * QGuiApplication cannot name it before the application object exists.
 */
#include "ui/display_scaling.h"

#include <QCoreApplication>
#include <QGuiApplication>

namespace kavrel {

void enable_display_scaling() {
    QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
    QCoreApplication::setAttribute(Qt::AA_UseHighDpiPixmaps);
    if (!qEnvironmentVariable("QT_QPA_PLATFORM").startsWith("offscreen")) {
        QGuiApplication::setHighDpiScaleFactorRoundingPolicy(
            Qt::HighDpiScaleFactorRoundingPolicy::PassThrough);
    }
}

}  // namespace kavrel
