// A system library loaded on first use instead of at start, for code the service rarely runs
// (downloads, package unpacking): the library and everything it pulls in stay out of memory
// until then.
#pragma once

#include <mutex>
#include <string>

namespace korvalis::platform {

class SharedLibrary {
  public:
    explicit SharedLibrary(std::string soname) : soname_(std::move(soname)) {}
    SharedLibrary(const SharedLibrary&) = delete;
    SharedLibrary& operator=(const SharedLibrary&) = delete;

    // Loads the library once (it stays loaded). False with `error` when it cannot be loaded.
    bool Load(std::string* error);
    // The named function of the loaded library; false with `error` when it is missing.
    template <typename Fn>
    bool Bind(const char* name, Fn*& out, std::string* error) {
        out = reinterpret_cast<Fn*>(Symbol(name, error));
        return out != nullptr;
    }

  private:
    void* Symbol(const char* name, std::string* error);

    std::string soname_;
    std::once_flag once_;
    void* handle_ = nullptr;
    std::string load_error_;
};

}  // namespace korvalis::platform
