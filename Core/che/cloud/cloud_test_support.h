// Shared pieces of the cloud exchange tests: a recording engine, a cloud stand-in on 127.0.0.1,
// an HTTP client that counts what it is asked to send, and a storage facade holding an
// identity row and inventory snapshots.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Core/che/cloud/cloud_engine_services.h"
#include "Core/che/common/che_test_support.h"
#include "Core/database/database_schema.h"
#include "Core/database/db_test_support.h"
#include "platform/fake/loopback_http_server.h"
#include "platform/http_client.h"

namespace Korvalis::CHE::testing {

using korvalis::platform::fake::MakeReply;
using korvalis::platform::fake::StubReply;
using korvalis::platform::fake::StubRequest;

class FakeCloudEngine : public ICloudEngineServices {
  public:
    // The three arguments of one RecordAdviceResult call, kept in call order in the advice vector.
    struct Advice {
        bool success;
        int latency_ms;
        bool cache_hit;
    };

    std::string GetCurrentStateLabel() override { return state; }
    std::string GetMostActiveProcess() override { return top_process; }
    // Keeps max_count so a test can check the limit it was asked for; the returned text is the
    // whole signatures field whatever the limit.
    std::string ExportSignaturesJson(std::size_t max_count) override {
        last_signature_max = max_count;
        return signatures;
    }
    void RecordAdviceResult(bool success, int latency_ms, bool cache_hit) override {
        advice.push_back({success, latency_ms, cache_hit});
    }
    void RecordExportResult(bool ok) override { exports.push_back(ok); }
    void RecordConnectivityResult(bool ok) override { connectivity.push_back(ok); }
    void RecordRollupFlush(int states, int samples) override { flushes.emplace_back(states, samples); }
    // Each call overwrites known and known_ttl, so only the latest set survives; known_calls lets
    // a test tell one call from several.
    void SetKnownProcesses(int ttl_s, const std::map<int, std::set<std::string>>& processes) override {
        ++known_calls;
        known_ttl = ttl_s;
        known = processes;
    }

    // state starts as "Working"; the other getter-backed fields start empty until a test sets
    // them.
    std::string state = "Working";
    std::string top_process;
    std::string signatures;
    std::size_t last_signature_max = 0;
    std::vector<Advice> advice;
    std::vector<bool> exports;
    std::vector<bool> connectivity;
    std::vector<std::pair<int, int>> flushes;
    int known_calls = 0;
    int known_ttl = 0;
    std::map<int, std::set<std::string>> known;
};

// Answers per path (query cut off) from a table; unknown paths get {"ok":true}.
class CloudStandIn {
  public:
    // The handler runs on the server's thread, so the table is read under the lock. The query is
    // cut before lookup: "/x?a=1" matches an entry for "/x"; with no '?', find gives npos and
    // substr keeps the whole target.
    CloudStandIn()
        : server_([this](const StubRequest& r) {
              std::lock_guard lock(mutex_);
              const std::string path = r.target.substr(0, r.target.find('?'));
              auto it = replies_.find(path);
              if (it != replies_.end()) return it->second;
              StubReply ok;
              ok.raw = MakeReply(200, "{\"ok\":true}");
              return ok;
          }) {
        // EXPECT rather than ASSERT, since ASSERT cannot be used in a constructor: a failed start
        // marks the test failed, but the object is still built.
        EXPECT_TRUE(server_.Start());
    }

    // Replaces any earlier reply for the same path, so later requests to it get the new reply.
    void Answer(const std::string& path, StubReply reply) {
        std::lock_guard lock(mutex_);
        replies_[path] = std::move(reply);
    }
    // Shorthand that wraps a status and body into a raw reply via MakeReply.
    void Answer(const std::string& path, int status, const std::string& body) {
        StubReply reply;
        reply.raw = MakeReply(status, body);
        Answer(path, std::move(reply));
    }

    std::string Origin() const { return server_.Origin(); }
    // Requests whose path (query cut off) is `path`, or all of them.
    std::vector<StubRequest> Requests(const std::string& path = "") const {
        // Filters the server's recorded requests with the same query-cutting rule as the handler;
        // an empty path keeps every request in the order the server returns them.
        std::vector<StubRequest> out;
        for (auto& r : server_.Requests()) {
            if (path.empty() || r.target.substr(0, r.target.find('?')) == path) out.push_back(r);
        }
        return out;
    }

  private:
    // Before the server: its thread, which reads them, is joined before they go.
    std::mutex mutex_;
    std::map<std::string, StubReply> replies_;
    korvalis::platform::fake::LoopbackHttpServer server_;
};

// The real client, counting the requests handed to it.
class CountingHttpClient : public korvalis::platform::HttpClient {
  public:
    // Counts before forwarding, so a send that fails is still counted.
    korvalis::platform::HttpResponse Send(const korvalis::platform::HttpRequest& request) override {
        ++sent;
        return inner_->Send(request);
    }
    korvalis::platform::HttpResponse Download(const korvalis::platform::HttpRequest& request,
                                              const std::string& path,
                                              const korvalis::platform::HttpProgress& progress) override {
        // Downloads go into the same counter as Send, so sent is the total of both kinds.
        ++sent;
        return inner_->Download(request, path, progress);
    }
    // Atomic so a test thread can read the count while sends run on other threads.
    std::atomic<int> sent{0};

  private:
    // Each CountingHttpClient owns its own real client from CreateHttpClient and forwards every
    // call to it.
    std::unique_ptr<korvalis::platform::HttpClient> inner_ = korvalis::platform::CreateHttpClient();
};

// Defaults for one machine_identity row; machine_id matches AddSnapshot's default, and
// company_name "--" is the value MachineSummary::Refresh leaves out of the summary.
struct IdentityRow {
    std::string machine_id = "m_test_1";
    std::string company_name = "--";
    std::string user_name = "alice";
    std::string user_full_name = "Alice Example";
    std::string computer_name = "box";
    std::string hostname = "box.lan";
    std::int64_t installation_date = 1700000000;
    std::string windows_version = "Debian GNU/Linux 12 (bookworm)";
    std::int64_t last_seen = 1700003600;
    double total_runtime_hours = 1.5;
    std::string installer_version = "2.0.0";
    std::string installation_type = "new";
};

// One hardware_components row; AddSnapshot writes model, disk_type and memory_capacity_gb as SQL
// NULL when they are empty.
struct ComponentRow {
    std::string type;
    int index = 0;
    std::string properties;          // JSON text
    std::string model;               // column
    std::string disk_type;           // column
    std::string memory_capacity_gb;  // column, empty for NULL
};

// A storage facade over a fresh database with every table.
class CloudStorage {
  public:
    // Opens the tagged storage and creates every table; failures are recorded with EXPECT, and the
    // object stays usable for later asserts.
    explicit CloudStorage(const std::string& tag) : s_(tag) {
        EXPECT_TRUE(s_.Open());
        EXPECT_TRUE(Database::DatabaseSchema::CreateAllTables(*s_.manager));
    }

    Database::DbOperationsHandler& Handler() { return *s_.handler; }
    Database::testing::Storage& Raw() { return s_; }

    // Binds all twelve columns in the order of the column list; an ASSERT failure returns from
    // this void method early, so no row is written.
    void AddIdentity(const IdentityRow& id) {
        auto st = s_.manager->Prepare(
            "INSERT INTO machine_identity (machine_id, company_name, user_name, user_full_name, "
            "computer_name, "
            "hostname, installation_date, windows_version, last_seen, total_runtime_hours, "
            "installer_version, "
            "installation_type) VALUES (?,?,?,?,?,?,?,?,?,?,?,?)");
        ASSERT_TRUE(st && st->IsValid());
        st->BindText(1, id.machine_id);
        st->BindText(2, id.company_name);
        st->BindText(3, id.user_name);
        st->BindText(4, id.user_full_name);
        st->BindText(5, id.computer_name);
        st->BindText(6, id.hostname);
        st->BindInt64(7, id.installation_date);
        st->BindText(8, id.windows_version);
        st->BindInt64(9, id.last_seen);
        st->BindDouble(10, id.total_runtime_hours);
        st->BindText(11, id.installer_version);
        st->BindText(12, id.installation_type);
        ASSERT_TRUE(st->Step());
    }

    // A snapshot newer than every earlier one.
    void AddSnapshot(const std::string& hash, const std::vector<ComponentRow>& components,
                     const std::string& machine_id = "m_test_1") {
        // Ids run snap_1, snap_2, … per facade, and the timestamp is 1700000000 plus the same
        // counter, so the second snapshot gets 1700000002 and sorts after the first.
        const std::string id = "snap_" + std::to_string(++snapshots_);
        auto st = s_.manager->Prepare(
            "INSERT INTO hardware_inventory_snapshots (snapshot_id, machine_id, timestamp, snapshot_hash) "
            "VALUES (?,?,?,?)");
        ASSERT_TRUE(st && st->IsValid());
        st->BindText(1, id);
        st->BindText(2, machine_id);
        st->BindInt64(3, 1700000000 + snapshots_);
        st->BindText(4, hash);
        ASSERT_TRUE(st->Step());
        for (const auto& c : components) {
            auto cs = s_.manager->Prepare(
                "INSERT INTO hardware_components (snapshot_id, component_type, component_index, model, "
                "disk_type, memory_capacity_gb, properties) VALUES (?,?,?,?,?,?,?)");
            ASSERT_TRUE(cs && cs->IsValid());
            cs->BindText(1, id);
            cs->BindText(2, c.type);
            cs->BindInt(3, c.index);
            // An empty string means NULL here, so a test can give model or disk_type without a
            // value just by leaving it empty.
            c.model.empty() ? cs->BindNull(4) : cs->BindText(4, c.model);
            c.disk_type.empty() ? cs->BindNull(5) : cs->BindText(5, c.disk_type);
            c.memory_capacity_gb.empty() ? cs->BindNull(6) : cs->BindText(6, c.memory_capacity_gb);
            // properties is always bound as text, even when it is empty.
            cs->BindText(7, c.properties);
            ASSERT_TRUE(cs->Step());
        }
    }

  private:
    Database::testing::Storage s_;
    int snapshots_ = 0;
};

}  // namespace Korvalis::CHE::testing
