// The window's dark style sheet: one long text, kept apart so that a change of colour rebuilds
// nothing but itself.
#pragma once

namespace kavrel {

// The rules in this order: later rules refine earlier ones.
extern const char* const WINDOW_STYLE;

}  // namespace kavrel
