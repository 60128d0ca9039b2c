#include "cmd/server/startup.h"

#include <malloc.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "cmd/server/cors.h"
#include "cmd/server/routes.h"
#include "internal/fileserver/fileserver.h"
#include "internal/handlers/auth_handler.h"
#include "internal/handlers/customer_handler.h"
#include "internal/handlers/followup_handler.h"
#include "internal/handlers/schema_handler.h"
#include "internal/logging/logging.h"
#include "internal/middleware/auth_middleware.h"
#include "internal/schedule/schedule.h"
#include "internal/storage/customer_storage.h"
#include "internal/storage/data_file.h"
#include "internal/storage/data_folder_lock.h"
#include "internal/storage/followup_storage.h"
#include "internal/storage/import_log.h"
#include "internal/web/router.h"
#include "internal/web/server.h"

namespace server {
namespace {

// An unset variable and an empty one read alike.
std::string Setting(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? "" : value;
}

// Binds a handler operation of an object that lives until the process ends.
template <typename Object>
web::Handler Bind(const Object& object,
                  void (Object::*operation)(web::ResponseWriter&, const web::Request&) const) {
  return [&object, operation](web::ResponseWriter& w, const web::Request& r) {
    (object.*operation)(w, r);
  };
}

// Preflights and front-end files never wait on anything, so they run on the network threads;
// the login is short work of its own; reads of the stores have their own lane, so that saves and
// imports waiting in theirs never hold them up.
web::Lane RequestLane(const web::Request& r) {
  if (r.method == "OPTIONS") return web::Lane::kNetwork;
  if (r.path == "/api/login") return web::Lane::kQuick;
  if (!r.path.starts_with("/api/")) return web::Lane::kNetwork;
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

}  // namespace

int Run(models::Edition edition) {
  LimitAllocatorCaches();
  const bool with_login = edition.login;
  const bool with_follow_ups = edition.follow_ups;

  if (with_login) {
    handlers::AuthSettings settings;
    if (Status s = handlers::LoadAuthSettings(&settings); !s.ok()) {
      logging::Println(s.message());
      return 1;
    }
    handlers::InstallAuthSettings(std::move(settings));
  }

  // A second server on the same data folder would replace this one's saves with its own, and
  // remove the temporary files of saves it has in progress. The claim lives until the process
  // ends, longer than the stores built after it.
  std::unique_ptr<storage::DataFolderLock> data_folder;
  if (Status s = storage::DataFolderLock::Acquire(".", &data_folder); !s.ok()) {
    logging::Println(s.message());
    return 1;
  }
  constexpr const char* kCustomerFile = "./data/customers.json";
  constexpr const char* kFollowUpFile = "./data/followups.json";
  // Saves interrupted by the end of an earlier run leave their temporary files behind.
  constexpr const char* kImportsFolder = "./data/imports";
  for (const char* file : {kCustomerFile, kFollowUpFile}) {
    storage::RemoveLeftoverTemporaryFiles(file);
  }
  storage::ImportLogs(kImportsFolder).RemoveLeftovers();

  // Everything built here lives until the server has stopped; the stores go last, after every
  // handler and the reminder loop are done with them, so that no save is cut short.
  std::unique_ptr<storage::CustomerStorage> customer_store =
      storage::NewCustomerStorage(kCustomerFile, edition);
  storage::CustomerStorage& customer_storage = *customer_store;
  std::unique_ptr<storage::FollowUpStorage> follow_up_store;
  const auto customer_owner =
      std::make_unique<handlers::CustomerHandler>(customer_storage, edition, kImportsFolder);
  const handlers::CustomerHandler& customer_handler = *customer_owner;

  std::unique_ptr<handlers::FollowUpHandler> follow_up_owner;
  std::unique_ptr<schedule::ReminderLoop> reminders;
  std::thread reminder_thread;
  if (with_follow_ups) {
    follow_up_store = storage::NewFollowUpStorage(kFollowUpFile);
    handlers::FollowUpHandler::ReminderOptions options;
    options.webhook_secret = Setting("FEISHU_WEBHOOK_SECRET");
    follow_up_owner = std::make_unique<handlers::FollowUpHandler>(
        *follow_up_store, customer_storage, Setting("FEISHU_WEBHOOK_URL"), options);
    const handlers::FollowUpHandler& h = *follow_up_owner;
    reminders = std::make_unique<schedule::ReminderLoop>(std::chrono::seconds(60),
                                                         [&h] { handlers::RunReminderPass(h); });
    reminder_thread = std::thread([&reminders] { reminders->Run(); });
  }
  const handlers::FollowUpHandler* follow_up_handler = follow_up_owner.get();

  web::ServeMux& mux = web::DefaultServeMux();
  using handlers::CustomerHandler;
  using handlers::FollowUpHandler;
  if (with_login) {
    const auto& auth_handler = *new handlers::AuthHandler();
    mux.Handle("/api/login", Bind(auth_handler, &handlers::AuthHandler::Login));
  }
  const auto& schema_handler = *new handlers::SchemaHandler(edition);
  mux.Handle("/api/schema", GetOnlyDispatcher(Bind(schema_handler, &handlers::SchemaHandler::Get)));
  mux.Handle("/api/customers",
             CollectionDispatcher(Bind(customer_handler, &CustomerHandler::GetCustomers),
                                  Bind(customer_handler, &CustomerHandler::CreateCustomer)));
  mux.Handle("/api/customers/",
             RecordDispatcher("/api/customers/",
                              {Bind(customer_handler, &CustomerHandler::GetCustomerByID),
                               Bind(customer_handler, &CustomerHandler::UpdateCustomer),
                               Bind(customer_handler, &CustomerHandler::DeleteCustomer),
                               Bind(customer_handler, &CustomerHandler::ImportCustomers),
                               Bind(customer_handler, &CustomerHandler::PreviewImport)}));
  mux.Handle("/api/imports/",
             ImportLogDispatcher(Bind(customer_handler, &CustomerHandler::ImportReport),
                                 Bind(customer_handler, &CustomerHandler::UndoImport)));
  if (follow_up_handler != nullptr) {
    const FollowUpHandler& h = *follow_up_handler;
    mux.Handle("/api/followups", CollectionDispatcher(Bind(h, &FollowUpHandler::GetFollowUps),
                                                      Bind(h, &FollowUpHandler::CreateFollowUp)));
    mux.Handle("/api/followups/",
               RecordDispatcher("/api/followups/",
                                {Bind(h, &FollowUpHandler::GetFollowUpByID),
                                 Bind(h, &FollowUpHandler::UpdateFollowUp),
                                 Bind(h, &FollowUpHandler::DeleteFollowUp), nullptr, nullptr}));
    mux.Handle("/api/customers/list",
               GetOnlyDispatcher(Bind(h, &FollowUpHandler::GetCustomerList)));
  }

  EnsureFrontendFolder();
  mux.Handle("/static/", fileserver::StripPrefix("/static/", fileserver::FileServer("./frontend")));
  mux.Handle("/", [](web::ResponseWriter& w, const web::Request& r) {
    fileserver::ServeFile(w, r, "./frontend/index.html");
  });

  web::Handler handler = mux.AsHandler();
  if (with_login) handler = middleware::AuthMiddleware(std::move(handler));
  handler = CorsWrapper(std::move(handler));

  std::string port = edition.fixed_port != 0 ? std::to_string(edition.fixed_port) : Setting("PORT");
  if (port.empty()) port = "8081";
  const std::string address = ":" + port;
  web::ServerOptions server_options;
  server_options.stop_on_signals = true;
  server_options.lane = RequestLane;
  logging::Println("Server starting on " + address);
  Status served = web::ListenAndServe(address, std::move(handler), std::move(server_options));
  if (reminders) {
    reminders->Stop();
    reminder_thread.join();
  }
  if (!served.ok()) {
    logging::Println(served.message());
    return 1;
  }
  return 0;
}

}  // namespace server
