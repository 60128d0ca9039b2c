#pragma once

// The record types a program can keep, each registered once: a registration opens the type's
// store and handler, adds its routes, runs its background tasks and describes it to the screen.
// A record type of plain members (models/record_type.h) registers with one line in
// record_types.cpp and is kept by every edition that does not list it as left out.

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "cmd/server/routes.h"
#include "internal/accounts/team.h"
#include "internal/handlers/change_feed.h"
#include "internal/handlers/record_handler.h"
#include "internal/health/reminder_status.h"
#include "internal/json/json.h"
#include "internal/storage/customer_storage.h"
#include "internal/storage/record_store.h"
#include "internal/web/router.h"
#include "models/edition.h"
#include "models/schema.h"

namespace server {

// One record type as the running program keeps it: its store and the handler on it. Built in
// start-up's stores step and kept until the server has stopped; its routes, background tasks
// and description are asked for in start-up's later steps, on the start-up thread.
class RecordService {
 public:
  virtual ~RecordService() = default;

  virtual void AddRoutes(web::PathRouter& mux) const = 0;
  // The data file of the type's records, which the history follows.
  virtual storage::SnapshotFile& RecordFile() const = 0;
  // Background tasks start once every store is open and stop once serving has ended.
  virtual void StartBackgroundTasks() {}
  virtual void StopBackgroundTasks() {}
  // Writes what the operator should know of the type's background work to the log, once the
  // server listens (after its "Server starting on" line, so that line stays the first).
  virtual void Announce() const {}
  // Writes the type's object of the records' description (models/schema.h).
  virtual void Describe(json::Writer& writer) const = 0;
  // The type's list as the change feed watches it; valid as long as the service.
  virtual handlers::ChangeFeed::Source ChangeSource() = 0;
};

// What a registration opens its type with. The services opened before it stay open as long as
// it does: a registration after "customers" may rely on customers.
struct OpenContext {
  models::Edition edition;
  std::string imports_folder;
  storage::CustomerStorage* customers = nullptr;      // set once the customers are open
  health::ReminderStatus* reminder_status = nullptr;  // hears the reminder loop, when there is one
  // The team's accounts, where there is a login (owners, Feishu ids); null otherwise.
  const accounts::Team* team = nullptr;
};

struct RecordTypeRegistration {
  std::string_view name;  // as editions list it
  std::unique_ptr<RecordService> (*open)(OpenContext& context);
};

// The data file of the record type called name: "./data/<name>.json".
std::string DataFileOf(std::string_view name);

template <typename Service>
std::unique_ptr<RecordService> Open(OpenContext& context) {
  return std::make_unique<Service>(context);
}

// A record type of plain members (models/record_type.h): its store on its data file, the
// collection at "/api/<name>" (GET lists, POST creates) and its records below it (GET, PUT,
// DELETE), as record_handler.h answers them.
template <const auto& Type>
class DescribedRecordService final : public RecordService {
 public:
  explicit DescribedRecordService(OpenContext&) : store_(DataFileOf(Type.name)), handler_(store_) {}

  void AddRoutes(web::PathRouter& mux) const override {
    using Handler = handlers::RecordHandler<Type>;
    const std::string collection = "/api/" + std::string(Type.name);
    mux.Handle(collection, CollectionDispatcher(Bind(handler_, &Handler::List),
                                                Bind(handler_, &Handler::Create)));
    mux.Handle(
        collection + "/",
        RecordDispatcher(collection + "/",
                         {Bind(handler_, &Handler::Get), Bind(handler_, &Handler::Update),
                          Bind(handler_, &Handler::Delete), nullptr, nullptr, nullptr, nullptr}));
    AddViewRoutes(mux, Type.name, Bind(handler_, &Handler::Values),
                  Bind(handler_, &Handler::Export));
  }

  void Describe(json::Writer& writer) const override {
    models::WriteRecordTypeDescription(writer, Type);
  }
  storage::SnapshotFile& RecordFile() const override { return *store_.File(); }

  handlers::ChangeFeed::Source ChangeSource() override {
    return {std::string(Type.name), [this](std::shared_ptr<const storage::Snapshot>* snapshot) {
              return store_.CurrentRecords(snapshot);
            }};
  }

 private:
  mutable storage::RecordStore<Type> store_;
  const handlers::RecordHandler<Type> handler_;
};

// The registration of a record type of plain members.
template <const auto& Type>
constexpr RecordTypeRegistration Described() {
  return {Type.name, Open<DescribedRecordService<Type>>};
}

// Every record type a program can keep.
std::span<const RecordTypeRegistration> RecordTypeRegistrations();

}  // namespace server
