#include "internal/storage/record_batch.h"

namespace storage {

void RecordBatch::Add(std::string_view encoded, std::string_view id, clock_time::Time listed_by) {
  items_.push_back(Item{texts_.Add(encoded), texts_.Add(id), listed_by});
}

void RecordBatch::Drop(std::size_t i) {
  Item& item = items_[i];
  if (item.dropped) return;
  item.dropped = true;
  texts_.Release(item.encoded);
  texts_.Release(item.id);
}

}  // namespace storage
