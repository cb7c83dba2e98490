// The window follows the desktop's display scale (125 %, 150 % on most Windows laptops): every
// size of the window and its style sheet is in device-independent pixels, which Qt multiplies by
// the screen's scale, and pictures are drawn at the screen's own resolution so that they stay
// sharp.
#pragma once

namespace kavrel {

// Switches Qt's display scaling on. Must be called before the application object is made.
// The scale is the desktop's as it is (1.25, 1.5), not rounded to a whole number, except on
// Qt's offscreen platform, whose made-up screen of 100 dpi would otherwise draw everything 4 %
// larger; there QT_SCALE_FACTOR still sets a scale.
void enable_display_scaling();

}  // namespace kavrel
