/*
 * Finds a usable smartctl, runs it, and turns a drive or volume name into a SmartData record.
 * GetSmartData resolves the name to a whole disk through the resolver and tries /dev/<disk>, plus
 * the controller for an NVMe namespace. For each device, QueryDevice runs a fixed sequence of
 * smartctl argument sets until one succeeds and hands that reply to ParseSmartctlJson. RunSmartctl
 * needs smartctl_path, which the constructor sets through FindSmartctl, and InterpretRun decides
 * from the exit bits and output shape whether a run counts. The optional CDISmartReader replaces a
 * result only when that result lacks a usable model.
 */
#include "Core/hardware-monitoring/inventory/smart_monitor.h"

#include <exception>
#include <regex>

#include "Core/shared-utils/logger.h"
#include "platform/disk_drives.h"
#include "platform/json_parse.h"
#include "platform/smartctl_runner.h"
#include "platform/volumes.h"

namespace korvalis::hardware {
namespace {

// smartctl exit status bits 0 (command line) and 1 (device open failed) mean no usable reply;
// the other bits describe the disk (failing, prefail at threshold, errors in the logs).
constexpr int kSmartctlFatalBits = 0x3;

}  // namespace

// Handles three name forms. A /dev path is cut to its file name, another absolute path is looked
// up as a mount point, and anything else is taken as a device name. For example, "/dev/sda1"
// becomes "sda1" before WholeDiskOf; an unmatched mount point gives empty.
DiskResolver DiskResolverAt(const std::filesystem::path& root) {
    return [root](const std::string& drive) -> std::string {
        std::string device;
        if (drive.starts_with("/dev/")) {
            device = std::filesystem::path(drive).filename().string();
        } else if (drive.starts_with("/")) {
            // Volumes are listed afresh on each call, and the first entry with an equal mount
            // point wins.
            for (const auto& v : platform::MakeLinuxVolumes(root)->List()) {
                if (v.mount_point == drive) {
                    device = v.device;
                    break;
                }
            }
        } else {
            device = drive;
        }
        if (device.empty()) return {};
        return platform::WholeDiskOf(device, root).value_or("");
    };
}

namespace {

// False for a non-object reply or a missing device object. Otherwise true when device.type is
// "nvme" or "NVMe", or device.protocol is "NVMe".
bool IsNvmeDevice(const Json::Value& reply) {
    const Json::Value* device = reply.isObject() ? reply.find("device", "device" + 6) : nullptr;
    if (!device || !device->isObject()) return false;
    auto text = [&](const char* key) {
        const Json::Value& v = (*device)[key];
        return v.isString() ? v.asString() : std::string();
    };
    const std::string type = text("type");
    return type == "nvme" || type == "NVMe" || text("protocol") == "NVMe";
}

// Empty for a non-object, or for an absent or non-string member, so callers can test the result
// with empty().
std::string StringMember(const Json::Value& v, const char* key) {
    if (!v.isObject()) return {};
    const Json::Value& m = v[key];
    return m.isString() ? m.asString() : std::string();
}

}  // namespace

SmartMonitor::SmartMonitor()
    : SmartMonitor(std::shared_ptr<platform::SmartctlRunner>(platform::MakeSmartctlRunner()),
                   DiskResolverAt("/")) {}

SmartMonitor::SmartMonitor(std::shared_ptr<platform::SmartctlRunner> runner, DiskResolver resolver)
    : runner_(std::move(runner)), resolver_(std::move(resolver)) {
    // Running FindSmartctl here sets smartctl_path before any query. The library reader is kept
    // only when it is initialized and has a context, and any std::exception while creating it
    // leaves it null.
    FindSmartctl();
    try {
        cdi_reader_ = std::make_unique<CDISmartReader>();
        if (!cdi_reader_->IsInitialized() || !cdi_reader_->HasContext()) cdi_reader_.reset();
    } catch (const std::exception&) {
        cdi_reader_.reset();
    }
}

SmartMonitor::~SmartMonitor() = default;

// Candidates are tried in order; missing ones are skipped, and untrusted ones are logged with the
// reason and skipped. The first candidate whose --scan --json run succeeds is the one that marks
// smartctl available.
bool SmartMonitor::FindSmartctl() {
    if (!runner_) {
        last_error = "No working smartctl found";
        return false;
    }
    for (const auto& candidate : runner_->Candidates()) {
        if (!runner_->Exists(candidate)) continue;
        std::string why;
        if (!runner_->IsTrusted(candidate, &why)) {
            KLOG(Sensors, Warn, "[SMART] Not using {}: {}", candidate.string(), why);
            continue;
        }
        smartctl_path = candidate.string();
        if (RunSmartctl({"--scan", "--json"}).success) {
            smartctl_available = true;
            return true;
        }
    }
    last_error = "No working smartctl found";
    return false;
}

// Checks run in order: start error, timeout, truncation, then output shape. Plain text is accepted
// as {"raw_output": text} only when it is non-empty and the process status is non-negative with
// bits 0 and 1 clear; status 4 passes, status 2 fails.
SmartctlResult SmartMonitor::InterpretRun(int exit_status, bool timed_out, bool truncated,
                                          const std::string& output, const std::string& start_error) {
    SmartctlResult result;
    if (!start_error.empty()) {
        result.error = "Failed to execute smartctl: " + start_error;
        return result;
    }
    if (timed_out) {
        result.error = "smartctl timed out";
        return result;
    }
    if (truncated) {
        result.error = "smartctl output too large";
        return result;
    }
    const auto first = output.find_first_not_of(" \t\n\r");
    // Only the first non-whitespace character decides between JSON and plain text.
    const bool is_json = first != std::string::npos && output[first] == '{';
    if (!is_json) {
        if (output.empty() || exit_status < 0 || (exit_status & kSmartctlFatalBits) != 0) {
            result.error = "Output is not JSON format";
            return result;
        }
        result.success = true;
        result.output = Json::Value(Json::objectValue);
        result.output["raw_output"] = output;
        return result;
    }
    std::string errors;
    Json::Value root;
    if (!platform::ParseJson(output, root, &errors)) {
        result.error = "Failed to parse JSON: " + errors;
        return result;
    }
    int status = exit_status;
    const Json::Value& smartctl = root.isObject() ? root["smartctl"] : Json::Value::nullSingleton();
    // An integer smartctl.exit_status in the reply overrides the process status.
    if (smartctl.isObject() && smartctl["exit_status"].isInt()) status = smartctl["exit_status"].asInt();
    // The parsed reply stays in output even when the status below makes the result fail.
    result.output = std::move(root);
    if (status < 0 || (status & kSmartctlFatalBits) != 0) {
        result.error = "smartctl returned error status: " + std::to_string(status);
        return result;
    }
    result.success = true;
    return result;
}

// If the run did not start, the runner's error or "not started" becomes the start error. Failures
// are logged at debug with the arguments, and timeouts and truncation are also logged at warn.
SmartctlResult SmartMonitor::RunSmartctl(const std::vector<std::string>& args) {
    if (smartctl_path.empty()) {
        SmartctlResult r;
        r.error = "smartctl path not set";
        return r;
    }
    const auto run = runner_->Run(smartctl_path, args);
    std::string start_error = run.started ? std::string() : (run.error.empty() ? "not started" : run.error);
    auto result = InterpretRun(run.exit_status, run.timed_out, run.truncated, run.output, start_error);
    if (!result.success) {
        std::string joined;
        for (const auto& a : args) joined += " " + a;
        KLOG(Sensors, Debug, "[SMART] smartctl{} failed: {}", joined, result.error);
    }
    if (run.timed_out) KLOG(Sensors, Warn, "[SMART] smartctl timed out and was stopped");
    if (run.truncated)
        KLOG(Sensors, Warn, "[SMART] smartctl output exceeded its size limit and was discarded");
    return result;
}

// Tries full, then identity-only, JSON queries first. Only /dev/nvme* and /dev/sd* names get
// further attempts. Returns the first successful reply as parsed, or a default record named after
// device.
SmartData SmartMonitor::QueryDevice(const std::string& device) {
    SmartData fallback;
    fallback.device_name = device;
    auto done = [&](const SmartctlResult& r) { return ParseSmartctlJson(r.output); };

    if (auto r = RunSmartctl({"-a", "-j", device}); r.success) return done(r);
    if (auto r = RunSmartctl({"-i", "-j", device}); r.success) return done(r);

    if (device.starts_with("/dev/nvme")) {
        // Forced nvme type first, then plain -j. If the reply reports NVMe, the forced query runs
        // again for its model name, looked up at top level, then under device, then in the first
        // reply.
        auto r = RunSmartctl({device, "-d", "nvme", "-j"});
        if (!r.success) r = RunSmartctl({"-j", device});
        if (r.success) {
            if (IsNvmeDevice(r.output)) {
                auto second = RunSmartctl({device, "-d", "nvme", "-j"});
                std::string model;
                if (second.success) {
                    model = StringMember(second.output, "model_name");
                    if (model.empty()) model = StringMember(second.output["device"], "model_name");
                }
                if (model.empty()) model = StringMember(r.output, "model_name");
                // "NVMe SSD" is used when no model is found, which is the value GetSmartData
                // checks before asking the library reader.
                if (r.output.isObject()) r.output["model_name"] = model.empty() ? "NVMe SSD" : model;
            }
            return done(r);
        }
        if (auto r2 = RunSmartctl({"-a", "-j", "-d", "nvme", device}); r2.success) return done(r2);
        // Last resort is plain text. A stub JSON reply is built that marks the protocol as NVMe,
        // has exit status 0 and carries the model from the "Model Number:" line.
        auto text = RunSmartctl({"-a", device});
        if (text.success) {
            if (text.output.isObject() && text.output.isMember("raw_output") &&
                text.output["raw_output"].isString()) {
                const std::string raw = text.output["raw_output"].asString();
                Json::Value stub(Json::objectValue);
                stub["device"]["protocol"] = "NVMe";
                stub["device"]["name"] = device;
                stub["smartctl"]["exit_status"] = 0;
                stub["nvme_detected_from_text"] = true;
                const std::string label = "Model Number:";
                const auto at = raw.find(label);
                if (raw.size() > 12 && at != std::string::npos) {
                    const auto nl = raw.find('\n', at);
                    if (nl != std::string::npos) {
                        // The value runs to the newline and is trimmed of spaces, tabs and
                        // carriage returns: "Model Number:   Foo 1TB\r\n" gives "Foo 1TB", and an
                        // all-blank value gives empty.
                        std::string model = raw.substr(at + label.size(), nl - at - label.size());
                        const auto b = model.find_first_not_of(" \t");
                        const auto e = model.find_last_not_of(" \t\r");
                        model = b == std::string::npos ? std::string() : model.substr(b, e - b + 1);
                        stub["model_name"] = model;
                    }
                }
                text.output = std::move(stub);
            }
            return done(text);
        }
        return fallback;
    }

    // SCSI-style names may be USB or bridge enclosures that need an explicit device type.
    if (device.starts_with("/dev/sd")) {
        // Device types are tried in this order with the device appended last; the first successful
        // reply wins.
        static const std::vector<std::vector<std::string>> kBridges = {{"-a", "-j", "-d", "nvme"},
                                                                       {"-i", "-j", "-d", "nvme"},
                                                                       {"-a", "-j", "-d", "sntjmicron"},
                                                                       {"-a", "-j", "-d", "sat"},
                                                                       {"-a", "-j", "-d", "auto"}};
        // Each set is copied, so appending the device leaves the static list unchanged.
        for (auto args : kBridges) {
            args.push_back(device);
            if (auto r = RunSmartctl(args); r.success) return done(r);
        }
    }
    return fallback;
}

std::string SmartMonitor::GetPhysicalDrive(const std::string& drive) const {
    if (!resolver_) return {};
    return resolver_(drive);
}

SmartData SmartMonitor::GetSmartData(const std::string& drive) {
    SmartData result;
    result.device_name = drive;
    try {
        const std::string disk = GetPhysicalDrive(drive);
        if (disk.empty()) return result;
        std::vector<std::string> candidates = {"/dev/" + disk};
        static const std::regex nvme_namespace(R"(^(nvme[0-9]+)n[0-9]+$)");
        std::smatch m;
        // A namespace name such as nvme0n1 also adds its controller /dev/nvme0 as a second
        // candidate.
        if (std::regex_match(disk, m, nvme_namespace)) candidates.push_back("/dev/" + m[1].str());
        for (const auto& candidate : candidates) {
            SmartData r = QueryDevice(candidate);
            // A candidate reporting SMART support or NVMe ends the search. Otherwise the first
            // candidate with a model is kept while later ones are still tried.
            if (r.smart_supported || r.is_nvme) {
                result = std::move(r);
                break;
            }
            if (!r.model.empty() && result.model.empty()) result = std::move(r);
        }
        // The record takes the caller's name unless the parser set a name outside /dev/.
        if (result.device_name.empty() || result.device_name.starts_with("/dev/")) result.device_name = drive;
        if (cdi_reader_ && cdi_reader_->IsInitialized() && cdi_reader_->HasContext()) {
            // Only an NVMe record with no real model (empty or the "NVMe SSD" placeholder) is
            // replaced, and only by a library record that is NVMe and has a model.
            if (result.is_nvme && (result.model.empty() || result.model == "NVMe SSD")) {
                SmartData lib = cdi_reader_->GetSmartDataForDrive(drive);
                if (!lib.model.empty() && lib.is_nvme) {
                    lib.device_name = result.device_name;
                    result = std::move(lib);
                }
            }
            // This runs after the NVMe step, so it sees any replaced record. It covers any drive
            // with neither SMART support nor a model, and names the library record after drive.
            if (!result.smart_supported && result.model.empty()) {
                SmartData lib = cdi_reader_->GetSmartDataForDrive(drive);
                if (!lib.model.empty()) {
                    lib.device_name = drive;
                    result = std::move(lib);
                }
            }
        }
    } catch (const std::exception& e) {
        KLOG(Sensors, Warn, "[SMART] Reading {} failed: {}", drive, e.what());
        SmartData fallback;
        fallback.device_name = drive;
        return fallback;
    }
    return result;
}

}  // namespace korvalis::hardware
