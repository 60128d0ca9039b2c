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
#include "internal/backup/backup.h"
#include "internal/fileserver/fileserver.h"
#include "internal/handlers/auth_handler.h"
#include "internal/handlers/schema_handler.h"
#include "internal/health/health.h"
#include "internal/health/reminder_status.h"
#include "internal/logging/logging.h"
#include "internal/metrics/metrics.h"
#include "internal/middleware/auth_middleware.h"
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

// Preflights never wait on anything, so they run on the network threads; front-end files have
// a lane of their own, where a slow disk under ./frontend holds up only other files; the login is
// short work of its own; reads of the stores, the health reply's among them, have their own lane,
// so that saves and imports waiting in theirs never hold them up.
web::Lane RequestLane(const web::Request& r) {
  if (r.method == "OPTIONS") return web::Lane::kNetwork;
  if (r.path == "/api/login") return web::Lane::kQuick;
  if (r.path == kHealthPath) return web::Lane::kReads;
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

// The logs of imports with choices.
constexpr const char* kImportsFolder = "./data/imports";

// Settings: serving's, and the login's in editions with login; a missing or bad one fails
// start-up.
Status LoadSettings(const models::Edition& edition, ServingSettings* serving) {
  if (Status s = LoadServingSettings(edition, serving); !s.ok()) return s;
  if (!edition.login) return Status::OK();
  handlers::AuthSettings settings;
  if (Status s = handlers::LoadAuthSettings(&settings); !s.ok()) return s;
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
  // types; no store touches its file before its first operation.
  // types; no store touches its file before its first operation. The reminder loop, where there
  // is one, reports to reminder_status.
  void Open(const models::Edition& edition, health::ReminderStatus* reminder_status) {
    for (const RecordTypeRegistration& type : RecordTypeRegistrations()) {
      storage::RemoveLeftoverTemporaryFiles(DataFileOf(type.name));
    }
    storage::ImportLogs(kImportsFolder).RemoveLeftovers();
    OpenContext context{
        .edition = edition,
        .imports_folder = kImportsFolder,
        .reminder_status = reminder_status,
    };
    for (const RecordTypeRegistration& type : RecordTypeRegistrations()) {
      if (!edition.Keeps(type.name)) continue;
      services_.push_back(type.open(context));
      names_.push_back(type.name);
    }
  }

  const std::vector<std::unique_ptr<RecordService>>& services() const { return services_; }
  // The record type of each service, in the same order.
  const std::vector<std::string_view>& names() const { return names_; }

 private:
  std::vector<std::unique_ptr<RecordService>> services_;
  std::vector<std::string_view> names_;
};

// What start-up made for watching the program: the reminder loop's status, the start time, and
// the request counts when metrics are served.
struct Monitoring {
  health::ReminderStatus reminder_status;
  const std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  std::unique_ptr<metrics::RequestMetrics> requests;
};

void StartBackgroundTasks(const Stores& stores) {
  for (const auto& service : stores.services()) service->StartBackgroundTasks();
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
                                Status s = service->CurrentRecords(&snapshot);
                                if (s.ok()) *records = snapshot->size();
                                return s;
                              }});
  }
  if (edition.Keeps("followups")) sources.reminders = &monitoring.reminder_status;
  return sources;
}

// Routes: the login, the records' description, every record type's API, the health reply and the
// front-end.
void AddRoutes(const models::Edition& edition, const Stores& stores, const Monitoring& monitoring,
               web::PathRouter& mux) {
  if (edition.login) {
    const auto& auth_handler = *new handlers::AuthHandler();
    mux.Handle("/api/login", Bind(auth_handler, &handlers::AuthHandler::Login));
  }
  const auto& schema_handler = *new handlers::SchemaHandler(
      models::DescribeRecords(edition, [&stores](json::Writer& writer) {
        for (const auto& service : stores.services()) service->Describe(writer);
      }));
  mux.Handle("/api/schema", GetOnlyDispatcher(Bind(schema_handler, &handlers::SchemaHandler::Get)));
  for (const auto& service : stores.services()) service->AddRoutes(mux);
  const auto& health_handler =
      *new health::HealthHandler(HealthSourcesOf(edition, stores, monitoring));
  mux.Handle(kHealthPath, Bind(health_handler, &health::HealthHandler::Get));

  EnsureFrontendFolder();
  mux.Handle("/static/", fileserver::StripPrefix("/static/", fileserver::FileServer("./frontend")));
  mux.Handle("/", [](web::ResponseWriter& w, const web::Request& r) {
    fileserver::ServeFile(w, r, "./frontend/index.html");
  });
}

// Wrappers: the token check in editions with login, inside the CORS wrapper.
web::Handler Wrap(const models::Edition& edition, web::Handler handler) {
  if (edition.login) handler = middleware::AuthMiddleware(std::move(handler));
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
    snapshots.push_back(service->CurrentRecords(&snapshot).ok() ? snapshot : nullptr);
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
  out.Sample("salesdesk_reminder_cards_total", {{"outcome", "sent"}},
             static_cast<double>(reminders.cards_sent));
  out.Sample("salesdesk_reminder_cards_total", {{"outcome", "refused"}},
             static_cast<double>(reminders.cards_refused));
  out.Sample("salesdesk_reminder_cards_total", {{"outcome", "throttled"}},
             static_cast<double>(reminders.cards_throttled));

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
  options.imports_folder = kImportsFolder;
  for (std::size_t i = 0; i < stores.services().size(); ++i) {
    RecordService* service = stores.services()[i].get();
    options.data_files.push_back({std::string(stores.names()[i]) + ".json",
                                  [service](std::shared_ptr<const storage::Snapshot>* snapshot) {
                                    return service->CurrentRecords(snapshot);
                                  }});
  }
  return std::make_unique<backup::DailyBackups>(std::move(options));
}

// Serves until a stop signal or a failure to listen, which is returned.
Status Serve(const models::Edition& edition, const ServingSettings& settings,
             web::Handler handler) {
  std::string port = edition.fixed_port != 0 ? std::to_string(edition.fixed_port) : Setting("PORT");
  if (port.empty()) port = "8081";
  const std::string address = JoinHostPort(settings.listen_host, port);
  web::ServerOptions server_options;
  server_options.stop_on_signals = true;
  server_options.lane = RequestLane;
  server_options.trusted_proxies = settings.trusted_proxies;
  logging::Println("Server starting on " + address);
  return web::ListenAndServe(address, std::move(handler), std::move(server_options));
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
  if (Status s = LoadSettings(edition, &settings); !s.ok()) return Failed(s);

  // A second server on the same data folder would replace this one's saves with its own, and
  // remove the temporary files of saves it has in progress. The claim lives until the process
  // ends, longer than the stores opened after it.
  std::unique_ptr<storage::DataFolderLock> data_folder;
  if (Status s = storage::DataFolderLock::Acquire(".", &data_folder); !s.ok()) return Failed(s);

  // Everything opened here lives until the server has stopped; the stores go last, after every
  // handler and background task is done with them, so that no save is cut short.
  Monitoring monitoring;
  Stores stores;
  stores.Open(edition, &monitoring.reminder_status);
  StartBackgroundTasks(stores);
  const std::unique_ptr<backup::DailyBackups> backups = DailyBackupsOf(settings, stores);
  if (backups) backups->Start();
  web::PathRouter& mux = web::ProgramRouter();
  AddRoutes(edition, stores, monitoring, mux);
  web::Handler handler = Wrap(edition, mux.AsHandler());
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
      return Failed(listening);
    }
  }
  const Status served = Serve(edition, settings, std::move(handler));
  metrics_listener.Stop();
  if (backups) backups->Stop();
  StopBackgroundTasks(stores);
  if (!served.ok()) return Failed(served);
  return 0;
}

}  // namespace server
