// Facts that identify this machine: installation id, CPU identity, the first wired adapter's
// address, DMI texts, computer and user names, and the operating system's version.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace korvalis::platform {

struct CpuIdText {
    std::string vendor;  // CPUID leaf 0: EBX, EDX, ECX
    std::string brand;   // leaves 0x80000002..4, trimmed; empty when not offered
};

// CPUID through <cpuid.h>; both texts empty on a processor without CPUID.
CpuIdText ReadCpuId();
// The 48 brand bytes up to the first NUL, without leading and trailing blanks, tabs, CR, LF.
std::string TrimCpuBrand(std::string_view raw);

// The installation id from <root>/etc/machine-id (32 hex digits); nullopt when missing or malformed.
std::optional<std::string> ReadMachineId(const std::filesystem::path& root = "/");

// The first wired Ethernet adapter of <root>/sys/class/net in interface-index order, preferring
// adapters backed by a device; wireless, loopback and tunnels are never taken. The address is
// lower-case and colon separated; empty when there is none.
std::string FirstWiredMacAddress(const std::filesystem::path& root = "/");

// Texts of <root>/sys/class/dmi/id; empty where the file is missing or unreadable.
struct DmiInfo {
    std::string sys_vendor;
    std::string product_name;
    std::string board_vendor;
    std::string board_name;
    std::string board_serial;
    std::string bios_vendor;
    std::string bios_version;
};
DmiInfo ReadDmiInfo(const std::filesystem::path& root = "/");

// The host name; "Unknown" when it cannot be read.
std::string ComputerName();
// The account the process runs as; nullopt when it cannot be resolved.
std::optional<std::string> CurrentUserName();
// The account name of `uid` (the password database); nullopt when it has none.
std::optional<std::string> UserNameOf(std::uint32_t uid);

struct OsVersionInfo {
    std::string pretty_name;     // PRETTY_NAME of os-release, else "Linux"
    std::string kernel_release;  // uname release
    std::string architecture;    // "x64" for x86_64, else the uname machine text
};
OsVersionInfo ReadOsVersion(const std::filesystem::path& root = "/");
// PRETTY_NAME from os-release text (quotes removed); empty when absent.
std::string ParseOsReleasePrettyName(std::string_view text);

}  // namespace korvalis::platform
