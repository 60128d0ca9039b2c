#include "cmd/server/startup.h"

#include <malloc.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "cmd/server/cors.h"
#include "cmd/server/record_types.h"
#include "cmd/server/routes.h"
#include "cmd/server/settings.h"
#include "internal/fileserver/fileserver.h"
#include "internal/handlers/auth_handler.h"
#include "internal/handlers/schema_handler.h"
#include "internal/logging/logging.h"
#include "internal/middleware/auth_middleware.h"
#include "internal/storage/data_file.h"
#include "internal/storage/data_folder_lock.h"
#include "internal/storage/import_log.h"
#include "internal/web/router.h"
#include "internal/web/server.h"
#include "models/schema.h"

namespace server {
namespace {

// Preflights never wait on anything, so they run on the network threads; front-end files have
// a lane of their own, where a slow disk under ./frontend holds up only other files; the login is
// short work of its own; reads of the stores have their own lane, so that saves and imports
// waiting in theirs never hold them up.
web::Lane RequestLane(const web::Request& r) {
  if (r.method == "OPTIONS") return web::Lane::kNetwork;
  if (r.path == "/api/login") return web::Lane::kQuick;
  // The change feed waits for changes; waiting requests are few (see ChangeFeed).
  if (r.path == "/api/changes") return web::Lane::kBlocking;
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

// Settings: the login's, in editions with login; a missing or bad one fails start-up.
Status LoadSettings(const models::Edition& edition) {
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
  void Open(const models::Edition& edition) {
    for (const RecordTypeRegistration& type : RecordTypeRegistrations()) {
      storage::RemoveLeftoverTemporaryFiles(DataFileOf(type.name));
    }
    storage::ImportLogs(kImportsFolder).RemoveLeftovers();
    OpenContext context{.edition = edition, .imports_folder = kImportsFolder};
    for (const RecordTypeRegistration& type : RecordTypeRegistrations()) {
      if (edition.Keeps(type.name)) services_.push_back(type.open(context));
    }
  }

  const std::vector<std::unique_ptr<RecordService>>& services() const { return services_; }

 private:
  std::vector<std::unique_ptr<RecordService>> services_;
};

void StartBackgroundTasks(const Stores& stores) {
  for (const auto& service : stores.services()) service->StartBackgroundTasks();
}

// Routes: the login, the records' description, every record type's API and the front-end.
void AddRoutes(const models::Edition& edition, const Stores& stores, web::PathRouter& mux) {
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
  std::vector<handlers::ChangeFeed::Source> lists;
  for (const auto& service : stores.services()) lists.push_back(service->ChangeSource());
  const auto& change_feed = *new handlers::ChangeFeed(std::move(lists), {});
  mux.Handle("/api/changes", GetOnlyDispatcher(Bind(change_feed, &handlers::ChangeFeed::Get)));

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

// Serves until a stop signal or a failure to listen, which is returned. Once listening, the
// services announce their background work.
Status Serve(const models::Edition& edition, const Stores& stores, web::Handler handler) {
  std::string port = edition.fixed_port != 0 ? std::to_string(edition.fixed_port) : Setting("PORT");
  if (port.empty()) port = "8081";
  const std::string address = ":" + port;
  web::ServerOptions server_options;
  server_options.stop_on_signals = true;
  server_options.lane = RequestLane;
  logging::Println("Server starting on " + address);
  std::unique_ptr<web::Server> server;
  if (Status s = web::Server::Listen(address, std::move(handler), &server,
                                     std::move(server_options));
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
  if (Status s = LoadSettings(edition); !s.ok()) return Failed(s);

  // A second server on the same data folder would replace this one's saves with its own, and
  // remove the temporary files of saves it has in progress. The claim lives until the process
  // ends, longer than the stores opened after it.
  std::unique_ptr<storage::DataFolderLock> data_folder;
  if (Status s = storage::DataFolderLock::Acquire(".", &data_folder); !s.ok()) return Failed(s);

  // Everything opened here lives until the server has stopped; the stores go last, after every
  // handler and background task is done with them, so that no save is cut short.
  Stores stores;
  stores.Open(edition);
  StartBackgroundTasks(stores);
  web::PathRouter& mux = web::ProgramRouter();
  AddRoutes(edition, stores, mux);
  const Status served = Serve(edition, stores, Wrap(edition, mux.AsHandler()));
  StopBackgroundTasks(stores);
  if (!served.ok()) return Failed(served);
  return 0;
}

}  // namespace server
