/*
 * Turns customers and follow-ups into services that own a store, the handler working on it and the
 * routes leading to the handler. The registration table is opened from top to bottom: customers
 * publish their store in the shared context, and follow-ups take it from there. Routes and change
 * sources hold references into a service, so they may be used only while it lives. Follow-ups also
 * own a thread, which has to be stopped before their handler and store go.
 */
#include "cmd/server/record_types.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "cmd/server/routes.h"
#include "cmd/server/settings.h"
#include "internal/handlers/customer_handler.h"
#include "internal/handlers/followup_handler.h"
#include "internal/logging/logging.h"
#include "internal/schedule/schedule.h"
#include "internal/storage/followup_storage.h"
#include "models/schema.h"

namespace server {
namespace {

// The returned source keeps a reference to the store, not a copy, so it must not be called once
// the service owning the store is gone.
template <typename Store>
handlers::ChangeFeed::Source SourceOf(std::string name, Store& store) {
  return {std::move(name), [&store](std::shared_ptr<const storage::Snapshot>* snapshot) {
            return store.CurrentRecords(snapshot);
          }};
}

// The store is declared before the handler on it, so that it goes after it.
class CustomerService final : public RecordService {
 public:
  explicit CustomerService(OpenContext& context)
      : edition_(context.edition),
        store_(storage::NewCustomerStorage(DataFileOf("customers"), context.edition)),
        handler_(*store_, context.edition, context.imports_folder, context.team) {
    // Publishes the store for the registrations that follow; the follow-up service dereferences
    // this pointer in its constructor.
    context.customers = store_.get();
  }

  void AddRoutes(web::PathRouter& mux) const override {
    using handlers::CustomerHandler;
    mux.Handle("/api/customers",
               CollectionDispatcher(Bind(handler_, &CustomerHandler::GetCustomers),
                                    Bind(handler_, &CustomerHandler::CreateCustomer)));
    // The operations are positional: get, update, remove, import, preview, complete, reassign. The
    // null sixth entry means customers have no complete, so POST "/api/customers/7/complete" ends
    // in 404.
    mux.Handle("/api/customers/",
               RecordDispatcher("/api/customers/",
                                {Bind(handler_, &CustomerHandler::GetCustomerByID),
                                 Bind(handler_, &CustomerHandler::UpdateCustomer),
                                 Bind(handler_, &CustomerHandler::DeleteCustomer),
                                 Bind(handler_, &CustomerHandler::ImportCustomers),
                                 Bind(handler_, &CustomerHandler::PreviewImport), nullptr,
                                 Bind(handler_, &CustomerHandler::ReassignCustomers)}));
    AddViewRoutes(mux, "customers", Bind(handler_, &CustomerHandler::GetCustomerValues),
                  Bind(handler_, &CustomerHandler::ExportCustomers));
    mux.Handle("/api/imports/", ImportLogDispatcher(Bind(handler_, &CustomerHandler::ImportReport),
                                                    Bind(handler_, &CustomerHandler::UndoImport)));
  }

  void Describe(json::Writer& writer) const override {
    models::WriteCustomerDescription(writer, edition_);
  }
  storage::SnapshotFile& RecordFile() const override { return *store_->File(); }

  handlers::ChangeFeed::Source ChangeSource() override { return SourceOf("customers", *store_); }

 private:
  // Copied from the context because Describe needs it after the constructor has returned.
  const models::Edition edition_;
  const std::unique_ptr<storage::CustomerStorage> store_;
  const handlers::CustomerHandler handler_;
};

// Follow-ups, with the reminder loop that posts the due ones once a minute.
class FollowUpService final : public RecordService {
 public:
  // Customers must already be open, since context.customers is dereferenced here. The loop's
  // callback captures this but runs only from the thread that StartBackgroundTasks creates, when
  // all members are built.
  explicit FollowUpService(OpenContext& context)
      : store_(storage::NewFollowUpStorage(DataFileOf("followups"))),
        handler_(*store_, *context.customers, Setting("FEISHU_WEBHOOK_URL"),
                 ReminderOptions(context.reminder_status, context.team), context.team),
        reminders_(ReminderPeriod(), [this](const schedule::StopSignal& stop) {
          handlers::RunReminderPass(handler_, stop);
        }) {}

  void AddRoutes(web::PathRouter& mux) const override {
    using handlers::FollowUpHandler;
    mux.Handle("/api/followups",
               CollectionDispatcher(Bind(handler_, &FollowUpHandler::GetFollowUps),
                                    Bind(handler_, &FollowUpHandler::CreateFollowUp)));
    // Import and preview are null here, so POST "/api/followups/import" is answered 404.
    mux.Handle("/api/followups/",
               RecordDispatcher("/api/followups/",
                                {Bind(handler_, &FollowUpHandler::GetFollowUpByID),
                                 Bind(handler_, &FollowUpHandler::UpdateFollowUp),
                                 Bind(handler_, &FollowUpHandler::DeleteFollowUp), nullptr, nullptr,
                                 Bind(handler_, &FollowUpHandler::CompleteFollowUp),
                                 Bind(handler_, &FollowUpHandler::ReassignFollowUps)}));
    AddViewRoutes(mux, "followups", Bind(handler_, &FollowUpHandler::GetFollowUpValues),
                  Bind(handler_, &FollowUpHandler::ExportFollowUps));
    // This path lies inside the customers' subtree, where the record dispatcher would take "list"
    // for a customer's id, so it needs a route of its own.
    mux.Handle("/api/customers/list",
               GetOnlyDispatcher(Bind(handler_, &FollowUpHandler::GetCustomerList)));
    mux.Handle("/api/agenda", GetOnlyDispatcher(Bind(handler_, &FollowUpHandler::GetAgenda)));
    mux.Handle("/api/timeline", GetOnlyDispatcher(Bind(handler_, &FollowUpHandler::GetTimeline)));
    mux.Handle("/api/reminders/failures",
               GetOnlyDispatcher(Bind(handler_, &FollowUpHandler::GetReminderFailures)));
  }

  // Destroying a std::thread that is still joinable ends the program, and the loop uses handler_
  // and reminders_, so the thread is joined before any member is destroyed.
  ~FollowUpService() override { StopBackgroundTasks(); }

  void Announce() const override { logging::Println(handler_.DescribeReminders()); }

  // Call it once per stop: assigning to a thread that is still joinable would end the program.
  void StartBackgroundTasks() override {
    reminder_thread_ = std::thread([this] { reminders_.Run(); });
  }
  void StopBackgroundTasks() override {
    // Not joinable means never started or already joined, which makes a second stop, such as the
    // destructor's after an explicit one, do nothing.
    if (!reminder_thread_.joinable()) return;
    // The stop request comes first because join waits until Run returns.
    reminders_.Stop();
    reminder_thread_.join();
  }

  void Describe(json::Writer& writer) const override {
    models::WriteRecordTypeDescription(writer, models::kFollowUpType);
  }
  storage::SnapshotFile& RecordFile() const override { return *store_->File(); }

  handlers::ChangeFeed::Source ChangeSource() override { return SourceOf("followups", *store_); }

 private:
  // team, when there is one, outlives the service: its accounts' Feishu ids are whom a card
  // mentions.
  static handlers::FollowUpHandler::ReminderOptions ReminderOptions(health::ReminderStatus* status,
                                                                    const accounts::Team* team) {
    handlers::FollowUpHandler::ReminderOptions options;
    options.webhook_secret = Setting("FEISHU_WEBHOOK_SECRET");
    // Counted in whole minutes: a setting of 90 gives 90 minutes, and 0 is the fallback.
    options.backlog_after = std::chrono::minutes(WholeSetting("FEISHU_BACKLOG_MINUTES", 0));
    // Only the exact text "1" turns the details on; "true" or "yes" leaves them off.
    options.card_details = Setting("FEISHU_CARD_DETAILS") == "1";
    options.customer_page_base = Setting("FEISHU_CARD_LINK_BASE");
    options.status = status;
    // Without a team there are no accounts to look up, so mention_id_for stays unset. With one, a
    // follow-up without an owner yields an empty id and the team is not asked.
    if (team != nullptr) {
      options.mention_id_for = [team](const models::FollowUp& follow_up) {
        return follow_up.Owner.empty() ? std::string() : team->FeishuUserIdOf(follow_up.Owner);
      };
    }
    return options;
  }
  // The time between passes: a minute, unless REMINDER_PERIOD_SECONDS says otherwise (tests).
  static std::chrono::seconds ReminderPeriod() {
    // The lower bound of 1 keeps the loop from running without a pause: settings of 0 or -5 both
    // give one second.
    return std::chrono::seconds(std::max<long>(1, WholeSetting("REMINDER_PERIOD_SECONDS", 60)));
  }

  // The order of these members matters: the handler is built on the store and the loop's callback
  // uses the handler, so each is declared after what it needs and destroyed before it.
  const std::unique_ptr<storage::FollowUpStorage> store_;
  const handlers::FollowUpHandler handler_;
  schedule::ReminderLoop reminders_;
  std::thread reminder_thread_;
};

// One line per record type; a type needed by another comes before it.
constexpr RecordTypeRegistration kRegistrations[] = {
    {"customers", Open<CustomerService>},
    {"followups", Open<FollowUpService>},
};

}  // namespace

// The span points at a constant array that lives as long as the program, so callers may keep it.
// Its order is the order of opening.
std::span<const RecordTypeRegistration> RecordTypeRegistrations() { return kRegistrations; }

// The path is relative, so it depends on the working directory when the file is opened. The name
// goes in unchanged: "customers" gives "./data/customers.json".
std::string DataFileOf(std::string_view name) { return "./data/" + std::string(name) + ".json"; }

}  // namespace server
