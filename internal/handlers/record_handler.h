#pragma once

// RecordHandler answers the API of one described record type (models/record_type.h) on its store
// (storage/record_store.h): the page listing, one record by identifier, creation, change and
// deletion, with the replies, failures, threads and lifetime of the customer API
// (customer_handler.h), and the list's views (list_views.h). A creation body sets the members a
// change may set, by the same rules; the others stay empty, the identifier and creation time are
// the store's.

#include <memory>
#include <string>

#include "internal/handlers/list_views.h"
#include "internal/handlers/replies.h"
#include "internal/storage/record_store.h"
#include "internal/web/http.h"

namespace handlers {

template <const auto& Type>
class RecordHandler {
 public:
  using Store = storage::RecordStore<Type>;

  explicit RecordHandler(Store& store)
      : store_(store), views_(std::string(Type.list_key), ColumnsOf(Type.members)) {}

  void List(web::ResponseWriter& w, const web::Request& r) const {
    std::shared_ptr<const storage::Snapshot> records;
    if (!TakeRecords(w, store_, &records)) return;
    views_.WriteList(w, r, records);
  }
  void Values(web::ResponseWriter& w, const web::Request& r) const {
    std::shared_ptr<const storage::Snapshot> records;
    if (!TakeRecords(w, store_, &records)) return;
    views_.WriteValues(w, r, records);
  }
  void Export(web::ResponseWriter& w, const web::Request& r) const {
    std::shared_ptr<const storage::Snapshot> records;
    if (!TakeRecords(w, store_, &records)) return;
    views_.WriteExport(w, r, records);
  }

  void Get(web::ResponseWriter& w, const web::Request& r) const {
    std::string id;
    if (!TakePathIdentifier(w, r, &id)) return;
    std::shared_ptr<const storage::Snapshot> records;
    if (!TakeRecords(w, store_, &records)) return;
    WriteRecordByID(w, r, *records, id, Type.not_found);
  }

  void Create(web::ResponseWriter& w, const web::Request& r) const {
    typename Store::Change change;
    if (!ReadChange(w, r, &change)) return;
    typename Store::Record record;
    models::ApplyChange(change, &record, Type.members);
    if (!StoreSucceeded(w, store_.Create(&record))) return;
    std::string text;
    json::Writer writer(text);
    models::WriteMembers(writer, record, Type.members);
    WriteJSON(w, 201, text);
  }

  void Update(web::ResponseWriter& w, const web::Request& r) const {
    std::string id;
    if (!TakePathIdentifier(w, r, &id)) return;
    typename Store::Change change;
    if (!ReadChange(w, r, &change)) return;
    AnswerChange(w, store_.Update(id, change));
  }

  void Delete(web::ResponseWriter& w, const web::Request& r) const {
    std::string id;
    if (!TakePathIdentifier(w, r, &id)) return;
    AnswerChange(w, store_.Delete(id));
  }

 private:
  // False after answering 400 "Invalid request body".
  static bool ReadChange(web::ResponseWriter& w, const web::Request& r,
                         typename Store::Change* change) {
    json::Value body;
    if (!DecodeBody(r, &body).ok() || !models::DecodeChange(body, change, Type.members).ok()) {
      web::Error(w, "Invalid request body", 400);
      return false;
    }
    return true;
  }

  Store& store_;
  const ListViews views_;
};

}  // namespace handlers
