#include <pthread.h>

#include "core/thread_name.h"

namespace kavrel {

#if defined(__APPLE__)

void set_thread_name(const char* name) {
    pthread_setname_np(name);
}

#else

void set_thread_name(const char* name) {
    // Linux allows 15 bytes and a terminator; longer names are refused, so cut them.
    char cut[16] = {};
    for (int i = 0; i < 15 && name[i] != '\0'; ++i) {
        cut[i] = name[i];
    }
    pthread_setname_np(pthread_self(), cut);
}

#endif

}  // namespace kavrel
