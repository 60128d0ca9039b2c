#include "cmd/server/startup.h"

#include <malloc.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cmd/server/cors.h"
#include "cmd/server/record_types.h"
#include "cmd/server/routes.h"
#include "cmd/server/settings.h"
#include "internal/accounts/caller.h"
#include "internal/accounts/team.h"
#include "internal/backup/backup.h"
#include "internal/fileserver/fileserver.h"
#include "internal/handlers/auth_handler.h"
#include "internal/handlers/history_handler.h"
#include "internal/handlers/schema_handler.h"
#include "internal/handlers/team_handler.h"
#include "internal/health/health.h"
#include "internal/health/reminder_status.h"
#include "internal/history/history_log.h"
#include "internal/logging/logging.h"
#include "internal/metrics/metrics.h"
#include "internal/middleware/auth_middleware.h"
#include "internal/schedule/schedule.h"
#include "internal/storage/data_file.h"
#include "internal/storage/data_folder_lock.h"
#include "internal/storage/import_log.h"
#include "internal/web/router.h"
#include "internal/web/server.h"
#include "models/schema.h"

namespace server {
namespace {

// The health reply's path, outside /api/ and so outside the token check.
constexpr const char* kHealthPath = "/healthz";

// Change-feed requests that may wait at once, each holding a thread of the waits lane; clients
// beyond them are told to ask again in a second.
constexpr std::size_t kWaitingPolls = 16;

// Preflights never wait on anything, so they run on the network threads; front-end files have
// a lane of their own, where a slow disk under ./frontend holds up only other files; the login is
// short work of its own; reads of the stores, the health reply's among them, have their own lane,
// so that saves and imports waiting in theirs never hold them up.
web::Lane RequestLane(const web::Request& r) {
  if (r.method == "OPTIONS") return web::Lane::kNetwork;
  if (r.path == "/api/login") return web::Lane::kQuick;
  if (r.path == kHealthPath) return web::Lane::kReads;
  // The change feed waits for changes, in a lane of its own (see kWaitingPolls).
  if (r.path == "/api/changes") return web::Lane::kWaits;
  if (!r.path.starts_with("/api/")) return web::Lane::kFiles;
  if (r.method == "GET" || r.method == "HEAD") return web::Lane::kReads;
  return web::Lane::kBlocking;
}

void EnsureFrontendFolder() {
  struct stat st {};
  if (::stat("./frontend", &st) != 0 && errno == ENOENT) ::mkdir("./frontend", 0755);
}

// Snapshots and saves allocate buffers of the data file's size on whichever thread commits. By
// default the allocator serves such buffers from per-thread arenas once one has been freed, and
// keeps them there: under steady writes a 5 MB store grew the process to 400 MB. Buffers of a
// megabyte and more are mapped and returned on release instead, and few arenas are kept.
void LimitAllocatorCaches() {
  ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
  ::mallopt(M_ARENA_MAX, 4);
}

// The logs of imports with choices, and the history.
constexpr const char* kImportsFolder = "./data/imports";
constexpr const char* kHistoryFolder = "./data/history";

// The team's accounts beside the settings account, in editions with login.
constexpr const char* kAccountsFile = "./data/accounts.json";

// Settings: serving's, and the login's in editions with login, where *team is made for them; a
// missing or bad one fails start-up.
Status LoadSettings(const models::Edition& edition, ServingSettings* serving,
                    std::unique_ptr<accounts::Team>* team) {
  if (Status s = LoadServingSettings(edition, serving); !s.ok()) return s;
  if (!edition.login) return Status::OK();
  handlers::AuthSettings settings;
  if (Status s = handlers::LoadAuthSettings(&settings); !s.ok()) return s;
  *team = std::make_unique<accounts::Team>(kAccountsFile, settings.username);
  handlers::InstallAuthSettings(std::move(settings));
  return Status::OK();
}

// The record types the edition keeps, open; closed in the reverse order, so that a type goes
// before the types it relies on.
class Stores {
 public:
  Stores() = default;
  Stores(const Stores&) = delete;
  Stores& operator=(const Stores&) = delete;
  ~Stores() {
    while (!services_.empty()) services_.pop_back();
  }

  // Removes the temporary files that saves interrupted by the end of an earlier run left behind,
  // for every record type and the import logs, then opens the edition's
  // types; no store touches its file before its first operation. The reminder loop, where there
  // is one, reports to reminder_status; team holds the accounts where there is a login.
  void Open(const models::Edition& edition, health::ReminderStatus* reminder_status,
            const accounts::Team* team) {
    for (const RecordTypeRegistration& type : RecordTypeRegistrations()) {
      storage::RemoveLeftoverTemporaryFiles(DataFileOf(type.name));
    }
    storage::ImportLogs(kImportsFolder).RemoveLeftovers();
    OpenContext context{
        .edition = edition,
        .imports_folder = kImportsFolder,
        .reminder_status = reminder_status,
        .team = team,
    };
    for (const RecordTypeRegistration& type : RecordTypeRegistrations()) {
      if (edition.Keeps(type.name)) {
        services_.push_back(type.open(context));
        names_.emplace_back(type.name);
      }
    }
  }

  const std::vector<std::unique_ptr<RecordService>>& services() const { return services_; }
  const std::vector<std::string>& names() const { return names_; }

 private:
  std::vector<std::unique_ptr<RecordService>> services_;
  std::vector<std::string> names_;  // of services_, in their order
};

// What start-up made for watching the program: the reminder loop's status, the start time, and
// the request counts when metrics are served.
struct Monitoring {
  health::ReminderStatus reminder_status;
  const std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  std::unique_ptr<metrics::RequestMetrics> requests;
};

// The history of every record type kept: a log per type, attached to its data file before the
// first change, and compacted hourly off the request path by HISTORY_RETENTION_DAYS (default
// 180). Declared before the stores, so that it outlives their last saves.
class Histories {
 public:
  Histories() = default;
  Histories(const Histories&) = delete;
  Histories& operator=(const Histories&) = delete;
  ~Histories() { StopCompaction(); }

  Status Open(const Stores& stores) {
    const std::string days = Setting("HISTORY_RETENTION_DAYS");
    std::int64_t retention_days = 180;
    if (!days.empty()) {
      char* end = nullptr;
      retention_days = std::strtoll(days.c_str(), &end, 10);
      if (*end != '\0' || retention_days < 1) {
        return Status::Invalid("HISTORY_RETENTION_DAYS must be a whole number of days, 1 or more");
      }
    }
    for (std::size_t i = 0; i < stores.services().size(); ++i) {
      history::LogOptions options;
      options.folder = kHistoryFolder;
      options.name = stores.names()[i];
      options.data_file = DataFileOf(options.name);
      options.retention_seconds = retention_days * 24 * 3600;
      std::unique_ptr<history::HistoryLog> log;
      if (Status s = history::HistoryLog::Open(std::move(options), &log); !s.ok()) return s;
      log->Compact();
      storage::SnapshotFile& file = stores.services()[i]->RecordFile();
      file.SetJournal(log.get());
      kept_.push_back({stores.names()[i], &file, log.get()});
      logs_.push_back(std::move(log));
    }
    compaction_thread_ = std::thread([this] { compaction_.Run(); });
    return Status::OK();
  }

  void StopCompaction() {
    if (!compaction_thread_.joinable()) return;
    compaction_.Stop();
    compaction_thread_.join();
  }

  const std::vector<handlers::HistoryHandler::Kept>& kept() const { return kept_; }

 private:
  std::vector<std::unique_ptr<history::HistoryLog>> logs_;
  std::vector<handlers::HistoryHandler::Kept> kept_;
  schedule::ReminderLoop compaction_{std::chrono::hours(1), [this](const schedule::StopSignal&) {
                                       for (const auto& log : logs_) log->Compact();
                                     }};
  std::thread compaction_thread_;
};

void StartBackgroundTasks(const Stores& stores) {
  for (const auto& service : stores.services()) service->StartBackgroundTasks();
}

// The history's API beside the records' (history_handler.h).
void AddHistoryRoutes(const Histories& histories, web::PathRouter& mux) {
  using handlers::HistoryHandler;
  const auto& handler = *new HistoryHandler(histories.kept());
  auto post_only = [](web::Handler post) {
    return [post = std::move(post)](web::ResponseWriter& w, const web::Request& r) {
      if (r.method == "POST") {
        post(w, r);
      } else {
        web::Error(w, "Method not allowed", 405);
      }
    };
  };
  mux.Handle("/api/history", GetOnlyDispatcher(Bind(handler, &HistoryHandler::RecordHistory)));
  mux.Handle("/api/history/undo", post_only(Bind(handler, &HistoryHandler::Undo)));
  mux.Handle("/api/recycle-bin", GetOnlyDispatcher(Bind(handler, &HistoryHandler::RecycleBin)));
  mux.Handle("/api/recycle-bin/restore", post_only(Bind(handler, &HistoryHandler::Restore)));
  mux.Handle("/api/bulk/delete", post_only(Bind(handler, &HistoryHandler::BulkDelete)));
}

health::HealthSources HealthSourcesOf(const models::Edition& edition, const Stores& stores,
                                      const Monitoring& monitoring) {
  health::HealthSources sources;
  sources.version = SALESDESK_VERSION;
  sources.started = monitoring.started;
  for (std::size_t i = 0; i < stores.services().size(); ++i) {
    RecordService* service = stores.services()[i].get();
    sources.stores.push_back({std::string(stores.names()[i]), [service](std::size_t* records) {
                                std::shared_ptr<const storage::Snapshot> snapshot;
                                Status s = service->RecordFile().Current(&snapshot);
                                if (s.ok()) *records = snapshot->size();
                                return s;
                              }});
  }
  if (edition.Keeps("followups")) sources.reminders = &monitoring.reminder_status;
  return sources;
}

// Routes: the login and the team, the records' description, every record type's API, the health
// reply and the front-end.
void AddRoutes(const models::Edition& edition, const Stores& stores, const Monitoring& monitoring,
               accounts::Team* team, web::PathRouter& mux) {
  if (edition.login) {
    const auto& auth_handler = *new handlers::AuthHandler(*team);
    mux.Handle("/api/login", Bind(auth_handler, &handlers::AuthHandler::Login));
    const auto& team_handler = *new handlers::TeamHandler(*team);
    mux.Handle("/api/me", Bind(team_handler, &handlers::TeamHandler::Me));
    mux.Handle("/api/me/", Bind(team_handler, &handlers::TeamHandler::Me));
    mux.Handle("/api/team", Bind(team_handler, &handlers::TeamHandler::Team));
    mux.Handle("/api/team/", Bind(team_handler, &handlers::TeamHandler::Team));
  }
  const auto& schema_handler = *new handlers::SchemaHandler(
      models::DescribeRecords(edition, [&stores](json::Writer& writer) {
        for (const auto& service : stores.services()) service->Describe(writer);
      }));
  mux.Handle("/api/schema", GetOnlyDispatcher(Bind(schema_handler, &handlers::SchemaHandler::Get)));
  for (const auto& service : stores.services()) service->AddRoutes(mux);
  std::vector<handlers::ChangeFeed::Source> lists;
  for (const auto& service : stores.services()) lists.push_back(service->ChangeSource());
  const auto& change_feed = *new handlers::ChangeFeed(
      std::move(lists), handlers::ChangeFeed::Options{.max_waiting = kWaitingPolls});
  mux.Handle("/api/changes", GetOnlyDispatcher(Bind(change_feed, &handlers::ChangeFeed::Get)));
  const auto& health_handler =
      *new health::HealthHandler(HealthSourcesOf(edition, stores, monitoring));
  mux.Handle(kHealthPath, Bind(health_handler, &health::HealthHandler::Get));

  EnsureFrontendFolder();
  mux.Handle("/static/", fileserver::StripPrefix("/static/", fileserver::FileServer("./frontend")));
  mux.Handle("/", [](web::ResponseWriter& w, const web::Request& r) {
    fileserver::ServeFile(w, r, "./frontend/index.html");
  });
}

// The changes an API request makes are made by its acting user, in the change group its
// X-Change-Group header names (32 lowercase hex digits; else a group of their own), so that a
// screen can undo what it just did. Without login nobody is known: the user is "".
web::Handler WithChangeContext(web::Handler next) {
  return [next = std::move(next)](web::ResponseWriter& w, const web::Request& r) {
    if (!r.path.starts_with("/api/") || r.method == "GET" || r.method == "HEAD") {
      next(w, r);
      return;
    }
    std::string group = r.header.Get("X-Change-Group");
    if (!storage::ImportLogs::IsId(group)) group.clear();
    const storage::ScopedChangeContext context(
        {.user = std::string(accounts::ActingUser(r)), .action = "", .group = std::move(group)});
    next(w, r);
  };
}

// Wrappers: the change context inside the token check in editions with login, inside the CORS
// wrapper.
web::Handler Wrap(const models::Edition& edition, const accounts::Team* team,
                  web::Handler handler) {
  handler = WithChangeContext(std::move(handler));
  if (edition.login) handler = middleware::AuthMiddleware(std::move(handler), *team);
  return CorsWrapper(std::move(handler));
}

// Counts every request by its route for the metrics, with the time its handler took; a handler
// that asks to run elsewhere is counted when it runs there.
web::Handler Measured(const web::PathRouter& mux, metrics::RequestMetrics& requests,
                      web::Handler handler) {
  return [&mux, &requests, handler = std::move(handler)](web::ResponseWriter& w,
                                                         const web::Request& r) {
    const auto started = std::chrono::steady_clock::now();
    handler(w, r);
    if (w.run_elsewhere()) return;
    requests.Record(mux.RouteOf(r.path), w.status(), std::chrono::steady_clock::now() - started);
  };
}

// GET /metrics on the metrics listener: the Prometheus text of the requests, the stores, the
// saves, the reminders and the imports.
void ServeMetrics(const Stores& stores, const Monitoring& monitoring, web::ResponseWriter& w,
                  const web::Request& r) {
  if (r.path != "/metrics") {
    web::NotFound(w, r);
    return;
  }
  if (r.method != "GET" && r.method != "HEAD") {
    web::Error(w, "Method not allowed", 405);
    return;
  }
  std::string text;
  metrics::Exposition out(text);
  monitoring.requests->Write(out);

  out.Family("salesdesk_store_records", "gauge", "Records in each store.");
  std::vector<std::shared_ptr<const storage::Snapshot>> snapshots;
  for (const auto& service : stores.services()) {
    std::shared_ptr<const storage::Snapshot> snapshot;
    snapshots.push_back(service->RecordFile().Current(&snapshot).ok() ? snapshot : nullptr);
  }
  for (std::size_t i = 0; i < snapshots.size(); ++i) {
    if (snapshots[i] == nullptr) continue;
    out.Sample("salesdesk_store_records", {{"store", stores.names()[i]}},
               static_cast<double>(snapshots[i]->size()));
  }
  out.Family("salesdesk_store_file_bytes", "gauge", "Size of each store's data file.");
  for (std::size_t i = 0; i < snapshots.size(); ++i) {
    if (snapshots[i] == nullptr) continue;
    out.Sample("salesdesk_store_file_bytes", {{"store", stores.names()[i]}},
               static_cast<double>(snapshots[i]->identity_.size));
  }
  const metrics::ProgramMetrics& program = metrics::Program();
  out.Family("salesdesk_store_save_duration_seconds", "histogram",
             "Time each save of a data file took, flushes included.");
  out.Samples("salesdesk_store_save_duration_seconds", {}, program.save_seconds);
  out.Family("salesdesk_imports_total", "counter", "Imports that stored their rows.");
  out.Sample("salesdesk_imports_total", {}, static_cast<double>(program.imports.value()));
  out.Family("salesdesk_import_rows_total", "counter", "Rows of imports, by what became of them.");
  out.Sample("salesdesk_import_rows_total", {{"fate", "stored"}},
             static_cast<double>(program.import_rows_stored.value()));
  out.Sample("salesdesk_import_rows_total", {{"fate", "duplicate"}},
             static_cast<double>(program.import_rows_duplicate.value()));

  const health::ReminderStatus::Counts reminders = monitoring.reminder_status.counts();
  out.Family("salesdesk_reminder_passes_total", "counter", "Reminder passes, by outcome.");
  out.Sample("salesdesk_reminder_passes_total", {{"outcome", "ok"}},
             static_cast<double>(reminders.passes_ok));
  out.Sample("salesdesk_reminder_passes_total", {{"outcome", "failed"}},
             static_cast<double>(reminders.passes_failed));
  out.Family("salesdesk_reminder_cards_total", "counter", "Reminder cards, by outcome.");
  for (const auto& [outcome, count] :
       {std::pair<const char*, std::uint64_t>{"sent", reminders.cards.sent},
        {"refused", reminders.cards.refused},
        {"failed", reminders.cards.failed},
        {"throttled", reminders.cards.throttled}}) {
    out.Sample("salesdesk_reminder_cards_total", {{"outcome", outcome}},
               static_cast<double>(count));
  }

  out.Family("salesdesk_uptime_seconds", "gauge", "Seconds since the program started.");
  out.Sample(
      "salesdesk_uptime_seconds", {},
      std::chrono::duration<double>(std::chrono::steady_clock::now() - monitoring.started).count());
  w.header().Set("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
  w.header().Set("Cache-Control", "no-store");
  w.Write(text);
}

// The metrics listener, serving on a thread of its own from Start until Stop.
class MetricsListener {
 public:
  MetricsListener() = default;
  MetricsListener(const MetricsListener&) = delete;
  MetricsListener& operator=(const MetricsListener&) = delete;
  ~MetricsListener() { Stop(); }

  Status Start(const std::string& address, web::Handler handler) {
    logging::Println("Metrics on " + address);
    if (Status s = web::Server::Listen(address, std::move(handler), &server_); !s.ok()) return s;
    thread_ = std::thread([this] { server_->Serve(); });
    return Status::OK();
  }
  void Stop() {
    if (!thread_.joinable()) return;
    server_->Shutdown();
    thread_.join();
  }

 private:
  std::unique_ptr<web::Server> server_;
  std::thread thread_;
};

// The daily copies of the data, off when BACKUP_DAYS is 0.
std::unique_ptr<backup::DailyBackups> DailyBackupsOf(const ServingSettings& settings,
                                                     const Stores& stores) {
  if (settings.backup_days == 0) return nullptr;
  backup::BackupOptions options;
  options.folder = settings.backup_folder;
  options.keep = settings.backup_days;
  options.whole_files = {kAccountsFile};
  options.side_folders = {{kImportsFolder, false}, {kHistoryFolder, true}};
  for (std::size_t i = 0; i < stores.services().size(); ++i) {
    RecordService* service = stores.services()[i].get();
    options.data_files.push_back({std::string(stores.names()[i]) + ".json",
                                  [service](std::shared_ptr<const storage::Snapshot>* snapshot) {
                                    return service->RecordFile().Current(snapshot);
                                  }});
  }
  return std::make_unique<backup::DailyBackups>(std::move(options));
}

// Serves until a stop signal or a failure to listen, which is returned. Once listening, the
// services announce their background work.
Status Serve(const models::Edition& edition, const ServingSettings& settings, const Stores& stores,
             web::Handler handler) {
  std::string port = edition.fixed_port != 0 ? std::to_string(edition.fixed_port) : Setting("PORT");
  if (port.empty()) port = "8081";
  const std::string address = JoinHostPort(settings.listen_host, port);
  web::ServerOptions server_options;
  server_options.stop_on_signals = true;
  server_options.lane = RequestLane;
  server_options.waiting_threads = kWaitingPolls;
  server_options.trusted_proxies = settings.trusted_proxies;
  logging::Println("Server starting on " + address);
  std::unique_ptr<web::Server> server;
  if (Status s =
          web::Server::Listen(address, std::move(handler), &server, std::move(server_options));
      !s.ok()) {
    return s;
  }
  for (const auto& service : stores.services()) service->Announce();
  server->Serve();
  return Status::OK();
}

// Stop: the background tasks end before the stores close.
void StopBackgroundTasks(const Stores& stores) {
  for (const auto& service : stores.services()) service->StopBackgroundTasks();
}

// Prints a failure of start-up or serving and gives the exit code.
int Failed(const Status& status) {
  logging::Println(status.message());
  return 1;
}

}  // namespace

int Run(models::Edition edition) {
  LimitAllocatorCaches();
  ServingSettings settings;
  std::unique_ptr<accounts::Team> team;
  if (Status s = LoadSettings(edition, &settings, &team); !s.ok()) return Failed(s);

  // A second server on the same data folder would replace this one's saves with its own, and
  // remove the temporary files of saves it has in progress. The claim lives until the process
  // ends, longer than the stores opened after it.
  std::unique_ptr<storage::DataFolderLock> data_folder;
  if (Status s = storage::DataFolderLock::Acquire(".", &data_folder); !s.ok()) return Failed(s);

  // Everything opened here lives until the server has stopped; the stores go last, after every
  // handler and background task is done with them, so that no save is cut short.
  if (team) {
    storage::RemoveLeftoverTemporaryFiles(kAccountsFile);
    if (Status s = team->Load(); !s.ok()) return Failed(s);
  }
  Monitoring monitoring;
  Histories histories;
  Stores stores;
  stores.Open(edition, &monitoring.reminder_status, team.get());
  if (Status s = histories.Open(stores); !s.ok()) return Failed(s);
  StartBackgroundTasks(stores);
  const std::unique_ptr<backup::DailyBackups> backups = DailyBackupsOf(settings, stores);
  if (backups) backups->Start();
  web::PathRouter& mux = web::ProgramRouter();
  AddRoutes(edition, stores, monitoring, team.get(), mux);
  AddHistoryRoutes(histories, mux);
  web::Handler handler = Wrap(edition, team.get(), mux.AsHandler());
  MetricsListener metrics_listener;
  if (!settings.metrics_address.empty()) {
    // Counted only when someone can read the counts: without a listener requests pay nothing.
    monitoring.requests = std::make_unique<metrics::RequestMetrics>(mux.patterns());
    handler = Measured(mux, *monitoring.requests, std::move(handler));
    Status listening = metrics_listener.Start(
        settings.metrics_address,
        [&stores, &monitoring](web::ResponseWriter& w, const web::Request& r) {
          ServeMetrics(stores, monitoring, w, r);
        });
    if (!listening.ok()) {
      if (backups) backups->Stop();
      StopBackgroundTasks(stores);
      histories.StopCompaction();
      return Failed(listening);
    }
  }
  const Status served = Serve(edition, settings, stores, std::move(handler));
  metrics_listener.Stop();
  if (backups) backups->Stop();
  StopBackgroundTasks(stores);
  histories.StopCompaction();
  if (!served.ok()) return Failed(served);
  return 0;
}

}  // namespace server
