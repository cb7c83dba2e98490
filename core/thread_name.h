// Naming the calling thread, so that debuggers and process viewers show what each thread does.
#pragma once

namespace kavrel {

// Best effort: a platform that cannot name threads (or a name too long for it) is ignored.
void set_thread_name(const char* name);

}  // namespace kavrel
