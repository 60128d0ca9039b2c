/*
 * Keeps dropped items in place, so indexes stay valid, and releases the chunk of an item at most
 * once.
 */
#include "internal/storage/record_batch.h"

namespace storage {

void RecordBatch::Add(std::string_view encoded, std::string_view id, clock_time::Time listed_by) {
  items_.push_back(Item{texts_.Add(encoded, id), listed_by, static_cast<std::uint32_t>(id.size())});
}

void RecordBatch::Drop(std::size_t i) {
  Item& item = items_[i];
  if (item.dropped) return;
  item.dropped = true;
  texts_.Release(item.record.chunk);
}

}  // namespace storage
