#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "internal/clock/time.h"
#include "internal/storage/text_arena.h"

namespace storage {

// RecordBatch is a list of new records made before the change that appends them takes its turn
// (an import's rows, made as the upload is read): each held as its compact JSON, identifier and
// listing time, the texts in one TextArena. Used by one thread.
class RecordBatch {
 public:
  std::size_t size() const { return items_.size(); }
  std::string_view Encoded(std::size_t i) const {
    return items_[i].record.view.substr(0, items_[i].record.view.size() - items_[i].id_size);
  }
  std::string_view Id(std::size_t i) const {
    return items_[i].record.view.substr(items_[i].record.view.size() - items_[i].id_size);
  }

  void Reserve(std::size_t records) { items_.reserve(records); }
  void Add(std::string_view encoded, std::string_view id, clock_time::Time listed_by);
  // Leaves record i out of what the batch appends, freeing its texts.
  void Drop(std::size_t i);

 private:
  friend class RecordEditor;
  struct Item {
    TextArena::Text record;  // the compact JSON, then the identifier
    clock_time::Time listed_by;
    std::uint32_t id_size = 0;
    bool dropped = false;
  };
  TextArena texts_;
  std::vector<Item> items_;
};

}  // namespace storage
