/*
 * Sets and reads the calling thread's name through pthreads, using buffers of kMaxThreadNameLength
 * plus a NUL.
 */
#include "platform/thread_name.h"

#include <pthread.h>

namespace korvalis::platform {

bool SetCurrentThreadName(std::string_view name) {
    const ThreadLabel label(name);
    const std::string_view text = label.View();
    // The zeroed buffer supplies the terminating NUL after the copied label text.
    char buf[kMaxThreadNameLength + 1] = {};
    text.copy(buf, text.size());
    return ::pthread_setname_np(::pthread_self(), buf) == 0;
}

std::string CurrentThreadName() {
    char buf[kMaxThreadNameLength + 1] = {};
    if (::pthread_getname_np(::pthread_self(), buf, sizeof(buf)) != 0) return {};
    return buf;
}

}  // namespace korvalis::platform
