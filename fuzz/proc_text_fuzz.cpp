// The pure parsers of /proc text and SMBIOS tables. The first byte picks the parser, the rest is
// the file's text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/board_info.h"
#include "platform/cpu_times.h"
#include "platform/cpu_topology.h"
#include "platform/disk_counters.h"
#include "platform/gpu_process_stats.h"
#include "platform/machine_info.h"
#include "platform/memory_modules.h"
#include "platform/memory_status.h"
#include "platform/net_adapters.h"
#include "platform/process_table.h"
#include "platform/socket_table.h"
#include "platform/volumes.h"

namespace p = korvalis::platform;

// Each case hands the same text to several parsers and discards what they return, so the target
// only requires that every parser returns without crashing on any text.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // An empty input has no selector byte to read. A single byte gives an empty text.
    if (size == 0) return 0;
    // The view spans the bytes after the selector by length, not up to a terminator, so embedded
    // NUL bytes reach the parsers intact, as the binary table in case 13 needs.
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    // The selector is taken modulo the 14 cases, so every byte value reaches some parser: byte 200
    // gives 200 % 14 = 4, the pid stat reader.
    switch (data[0] % 14) {
        case 0: {  // /proc/stat
            if (auto s = p::ParseProcStat(text)) {
                // The same sample is given as both arguments. Cores 0 to 3 are asked for whatever
                // number of cores the text held, so core indexes beyond the parsed rows are
                // reached too.
                p::UsagePercent(s->total, s->total);
                for (int cpu = 0; cpu < 4; ++cpu) p::CoreUsagePercent(*s, *s, cpu);
            }
            break;
        }
        case 1:  // /proc/meminfo
            p::MemoryStatusFromMemInfo(p::ParseMemInfo(text));
            break;
        case 2: {  // /proc/stat, file-nr, loadavg and vmstat into one activity sample
            p::SystemActivitySample sample;
            // All four readers fill one sample from the same text, so each meets text shaped for
            // the others and fields an earlier reader already set.
            p::ParseProcStatInto(text, sample);
            p::ParseFileNrInto(text, sample);
            p::ParseLoadAvgInto(text, sample);
            p::ParseVmStatInto(text, sample);
            break;
        }
        case 3:  // /proc/diskstats
            p::ParseDiskStats(text);
            // The row lookup runs on the raw text with a fixed device name, separately from the
            // full parse above.
            p::FindDiskStatsRow(text, "sda");
            break;
        case 4: {  // /proc/<pid>/stat
            p::PidStat stat;
            p::ParsePidStat(text, stat);
            break;
        }
        case 5: {  // /proc/<pid>/status, statm and io
            p::PidStatus status;
            p::ParsePidStatus(text, status);
            // The statm reader fills the same status object the status reader just filled.
            p::ParsePidStatm(text, 4, status);
            p::PidIo io;
            p::ParsePidIo(text, io);
            break;
        }
        case 6:  // cmdline, cgroup, uptime
            p::JoinCmdline(text);
            p::FirstCmdlineArgument(text);
            p::ParseSystemServiceUnit(text);
            p::ParseUptimeSeconds(text);
            break;
        case 7:  // /proc/cpuinfo and sysfs CPU lists
            p::CpuIdentifierText(p::ParseCpuInfo(text));
            p::CountCpuList(text);
            break;
        case 8:  // /proc/net/route and /etc/resolv.conf
            p::ParseDefaultGateways(text);
            p::ParseResolvConfIPv4(text);
            p::OperStatusFromText(text);
            break;
        case 9: {  // /proc/net/{tcp,tcp6,udp,udp6} and descriptor links
            std::vector<p::InetSocket> sockets;
            // The four calls append to one vector, one for each protocol with each value of the
            // flag. Entries from earlier calls stay in place.
            p::ParseProcNetSockets(text, p::SocketProtocol::Tcp, false, sockets);
            p::ParseProcNetSockets(text, p::SocketProtocol::Tcp, true, sockets);
            p::ParseProcNetSockets(text, p::SocketProtocol::Udp, false, sockets);
            p::ParseProcNetSockets(text, p::SocketProtocol::Udp, true, sockets);
            p::ParseSocketInode(text);
            break;
        }
        case 10:  // /proc/self/mountinfo
            p::ParseMountInfo(text);
            break;
        case 11: {  // /proc/<pid>/fdinfo/<fd> of a DRM client
            p::DrmClientStats stats;
            p::ParseDrmFdinfo(text, stats);
            break;
        }
        case 12:  // /etc/os-release and the DMI processor socket text
            p::ParseOsReleasePrettyName(text);
            p::ParseProcessorSocket(text);
            break;
        case 13:  // /sys/firmware/dmi/tables/DMI
            p::ParseSmbiosMemoryDevices(text);
            p::ParseSmbiosProcessorSockets(text);
            break;
    }
    return 0;
}
