// Threads named after their role, so `top -H`, `perf`, a debugger and the crash log tell the
// collector from the database writer instead of showing the program's name for every thread.
#pragma once

#include <cstddef>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>

namespace korvalis::platform {

// The kernel keeps 15 bytes of a thread's name; a longer name is cut there.
inline constexpr std::size_t kMaxThreadNameLength = 15;

// Names the calling thread. False when the kernel refused it.
bool SetCurrentThreadName(std::string_view name);

// The calling thread's name ("" when it cannot be read).
std::string CurrentThreadName();

// A thread name held by value, cut to what the kernel keeps.
class ThreadLabel {
  public:
    explicit ThreadLabel(std::string_view name) {
        size_ = name.size() < kMaxThreadNameLength ? name.size() : kMaxThreadNameLength;
        for (std::size_t i = 0; i < size_; ++i) text_[i] = name[i];
        text_[size_] = '\0';
    }
    std::string_view View() const { return {text_, size_}; }

  private:
    char text_[kMaxThreadNameLength + 1] = {};
    std::size_t size_ = 0;
};

// std::thread(f, args...) whose thread first names itself `name`.
template <class F, class... Args>
std::thread NamedThread(std::string_view name, F&& f, Args&&... args) {
    return std::thread(
        [label = ThreadLabel(name)](auto&& fn, auto&&... a) {
            SetCurrentThreadName(label.View());
            std::invoke(std::forward<decltype(fn)>(fn), std::forward<decltype(a)>(a)...);
        },
        std::forward<F>(f), std::forward<Args>(args)...);
}

// std::jthread(f, args...) whose thread first names itself `name`; `f` gets the stop token first
// when it takes one, as with std::jthread.
template <class F, class... Args>
std::jthread NamedJThread(std::string_view name, F&& f, Args&&... args) {
    return std::jthread(
        [label = ThreadLabel(name)](std::stop_token stop, auto&& fn, auto&&... a) {
            SetCurrentThreadName(label.View());
            if constexpr (std::is_invocable_v<decltype(fn), std::stop_token, decltype(a)...>) {
                std::invoke(std::forward<decltype(fn)>(fn), std::move(stop), std::forward<decltype(a)>(a)...);
            } else {
                std::invoke(std::forward<decltype(fn)>(fn), std::forward<decltype(a)>(a)...);
            }
        },
        std::forward<F>(f), std::forward<Args>(args)...);
}

}  // namespace korvalis::platform
