// Fonts for Qt's offscreen platform, which the smoke test draws the window with. On Windows that
// platform reads fonts only from the folder QT_QPA_FONTDIR names (or a "fonts" folder inside
// Qt's own), so without it the picture has no text; elsewhere it asks fontconfig.
#pragma once

namespace kavrel {

// Points QT_QPA_FONTDIR at the system's fonts folder where the offscreen platform needs it,
// unless the variable is set already. Call before the Qt application is made.
void provide_offscreen_fonts();

}  // namespace kavrel
