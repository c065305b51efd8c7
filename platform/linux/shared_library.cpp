/*
 * Opens a library with dlopen at most once per object and looks up its symbols.
 */
#include "platform/linux/shared_library.h"

#include <dlfcn.h>

namespace korvalis::platform {

bool SharedLibrary::Load(std::string* error) {
    // call_once makes concurrent first callers wait for one dlopen; a failure is kept, so later
    // calls report it without retrying.
    std::call_once(once_, [this] {
        handle_ = ::dlopen(soname_.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle_ == nullptr) {
            const char* why = ::dlerror();
            load_error_ = "cannot load " + soname_ + ": " + (why != nullptr ? why : "unknown error");
        }
    });
    if (handle_ == nullptr && error != nullptr) *error = load_error_;
    return handle_ != nullptr;
}

void* SharedLibrary::Symbol(const char* name, std::string* error) {
    if (!Load(error)) return nullptr;
    ::dlerror();
    void* symbol = ::dlsym(handle_, name);
    if (symbol == nullptr && error != nullptr) *error = soname_ + " has no " + name;
    return symbol;
}

}  // namespace korvalis::platform
