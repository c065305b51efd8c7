// The update feed's manifest (manifest.pb) as the update manager fetches and reads it into a
// plan, and what the plan's components carry on to: the package URL's cache name and feed URL,
// the version order and the install target, which must stay below the install root.
#include <google/protobuf/stubs/logging.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "Core/service-engine/updater/update_feed.h"
#include "Core/service-engine/updater/update_install.h"
#include "Core/service-engine/updater/update_manager.h"
#include "Core/service-engine/updater/update_registry.h"
#include "Core/service-engine/updater/update_version.h"
#include "fuzz/fuzz_support.h"

namespace fs = std::filesystem;
namespace p = korvalis::platform;

namespace {

// The current input's manifest bytes. They are assigned before CheckForUpdates, so both methods of
// ManifestClient answer with them.
std::string g_manifest;

// Answers every request with the manifest under test; never opens a connection.
class ManifestClient : public p::HttpClient {
  public:
    // Every request gets status 200 with the manifest as its body, whatever URL it names, so the
    // manager reads the input as the fetched manifest.
    p::HttpResponse Send(const p::HttpRequest&) override {
        p::HttpResponse r;
        r.transport_ok = true;
        r.status = 200;
        r.body = g_manifest;
        return r;
    }
    p::HttpResponse Download(const p::HttpRequest&, const std::string& path,
                             const p::HttpProgress&) override {
        // A download writes the manifest bytes to the requested path, so any downloaded file also
        // holds the input.
        korvalis::fuzz::WriteWholeFile(path, g_manifest);
        p::HttpResponse r;
        r.transport_ok = true;
        r.status = 200;
        return r;
    }
};

// Accepts only letters, digits, '.', '_' and '-', and refuses the empty name and the two dot
// names. For example "a/b" fails on '/', while "." and ".." are refused outright.
bool SafeCacheName(const std::string& name) {
    if (name.empty() || name == "." || name == "..") return false;
    for (unsigned char c : name) {
        if (!std::isalnum(c) && c != '.' && c != '_' && c != '-') return false;
    }
    return true;
}

}  // namespace

// With KORVALIS_FUZZ_WRITE_SEED set, only writes a manifest with an update for three components
// there (the seed) and ends.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // With the variable set, the function writes the seed and exits the process, so no fuzzing
    // runs in that invocation. Exit status 1 means the manifest could not be serialised.
    if (const char* seed = std::getenv("KORVALIS_FUZZ_WRITE_SEED")) {
        korvalis::update::Manifest m;
        m.set_channel("stable");
        m.set_timestamp_unix(1700000000);
        const auto add = [&m](korvalis::update::ComponentName name, const char* version, const char* url,
                              const char* target, const char* type) {
            auto* c = m.add_components();
            c->set_name(name);
            c->set_version(version);
            c->set_package_url(url);
            // The sha256 field is 32 bytes long, the length of a SHA-256 digest.
            c->set_sha256(std::string(32, '\x5a'));
            c->set_size(1234);
            c->mutable_install()->set_target(target);
            c->mutable_install()->set_type(type);
            c->mutable_install()->add_stop_services("KorvalisLHMService");
        };
        // The three package URLs differ in form: a relative path with folders, an absolute URL
        // with a query, and a bare file name. This way the cache-name and feed-URL calls see each
        // form.
        add(korvalis::update::SERVICE, "1.0.1.0", "packages/service-1.0.1.bin", "bin/KorvalisService",
            "file");
        add(korvalis::update::LHM, "1.1.0", "https://updates.example/lhm.tar.gz?x=1", "LHM", "zip");
        add(korvalis::update::UI, "1.2.0+build.8", "ui.zip", "ui", "zip");
        std::string bytes;
        if (!m.SerializeToString(&bytes)) std::exit(1);
        korvalis::fuzz::WriteWholeFile(seed, bytes);
        std::exit(0);
    }
    // Invalid UTF-8 in a string field is an answer of the parser, not news for the log.
    google::protobuf::SetLogHandler(nullptr);
    // The environment is set before WriteInstalledVersions runs and before the static manager is
    // built on the first input, so both see the scratch PROGRAMDATA and no inherited root
    // override.
    const fs::path scratch = korvalis::fuzz::ScratchDir();
    ::setenv("PROGRAMDATA", (scratch / "programdata").c_str(), 1);
    ::unsetenv("KORVALIS_FEED_ROOT");
    ::unsetenv("KORVALIS_INSTALL_ROOT");
    fs::create_directories(scratch / "programdata");
    fs::create_directories(scratch / "program" / "bin");
    // Start-up aborts when the installed versions cannot be written, since each plan item is
    // compared against an installed version.
    if (!Korvalis::WriteInstalledVersions({{korvalis::update::SERVICE, "1.0.0.0"},
                                           {korvalis::update::LHM, "1.0.0"},
                                           {korvalis::update::UI, "1.2.0+build.7"}}))
        std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Built once, on the first input, and then reused; only g_manifest changes between inputs. The
    // feed root names a local port, but the factory hands out ManifestClient, so no connection is
    // opened.
    static Korvalis::UpdateManager manager([] {
        Korvalis::UpdateManagerOptions o;
        o.executableDirectory = korvalis::fuzz::ScratchDir() / "program" / "bin";
        o.dataDirectory = korvalis::fuzz::ScratchDir() / "programdata" / "Korvalis";
        o.httpClientFactory = [] { return std::make_unique<ManifestClient>(); };
        o.configuredFeedRoot = [] { return std::string("http://127.0.0.1:9/feed/"); };
        o.configuredChannel = [] { return std::string("stable"); };
        return o;
    }());
    g_manifest.assign(korvalis::fuzz::AsText(data, size));

    std::string failure;
    const auto plan = manager.CheckForUpdates(&failure);
    // Without a plan there are no components to check.
    if (!plan) return 0;
    const fs::path install_root = manager.InstallRootDirectory();
    for (const auto& item : plan->items) {
        const auto& c = item.component;
        // The derived cache name is the only result checked here: whatever package URL the
        // manifest carries, the name must pass SafeCacheName. The calls after it only have to
        // return.
        if (!SafeCacheName(Korvalis::CacheFileName(c.package_url()))) std::abort();
        Korvalis::FeedUrlAcceptable(c.package_url());
        Korvalis::JoinFeedUrl("http://127.0.0.1:9/feed/", c.package_url());
        Korvalis::AppendCacheBuster(c.package_url());
        Korvalis::CompareVersions(Korvalis::ParseVersion(c.version()),
                                  Korvalis::ParseVersion(item.installedVersion));
        Korvalis::ComponentKey(c);
        fs::path resolved;
        std::string why;
        // Only targets the resolver accepts are checked. A rejected target is an accepted outcome.
        if (Korvalis::ResolveTargetUnderRoot(c.install().target(), install_root, resolved, &why)) {
            // Strictly below the root, after resolving.
            const fs::path root = fs::weakly_canonical(install_root);
            const auto rel = resolved.lexically_relative(root);
            // An empty or "." result means the target is the root itself, and a leading ".." means
            // it lies outside. For example, root /x and resolved /y give "../y".
            if (rel.empty() || rel == "." || *rel.begin() == "..") std::abort();
        }
    }
    return 0;
}
