// The request/reply protocol between the service and its sensor sidecar, shared by both ends.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <string_view>

namespace korvalis::hardware::lhm_protocol {

// Socket file name inside the runtime folder; the program's own file name too.
inline constexpr std::string_view kServiceName = "KorvalisLHMService";

inline constexpr std::string_view kBatchRequest = "BATCH:ALL\n";
inline constexpr std::string_view kShutdownRequest = "SHUTDOWN\n";

// Every reply ends with these two bytes. JSON text never holds a raw 0x04, so the client can
// tell a complete reply from a truncated one.
inline constexpr std::string_view kReplyTerminator = "\x04\n";

inline constexpr std::size_t kMaxReplyBytes = 4u << 20;
inline constexpr std::chrono::milliseconds kExchangeTimeout{1500};

// Section tags in reply order: CPU, GPU, memory, storage, motherboard, battery.
inline constexpr std::array<std::string_view, 6> kSectionTags = {
    "CPU:", "GPU:", "MEMORY:", "STORAGE:", "MOTHERBOARD:", "BATTERY:"};
inline constexpr std::string_view kInitializingMarker = "INITIALIZING";

}  // namespace korvalis::hardware::lhm_protocol
