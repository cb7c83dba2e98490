// The window's dark style sheet: one long text, kept apart so that a change of colour rebuilds
// nothing but itself.
#pragma once

namespace kavrel {

// The rules in this order: later rules refine earlier ones. A widget's look goes by its `role`
// property (set_role in ui/widgets.h), which leaves object names to name the widgets.
extern const char* const WINDOW_STYLE;

// The colours of state texts: what is well (a ready channel, a submitted job) and what asks for
// the user's attention (every other state, a failure).
extern const char* const READY_COLOUR;
extern const char* const ATTENTION_COLOUR;

}  // namespace kavrel
