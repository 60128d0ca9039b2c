#pragma once

// What a store tells the history of its changes (internal/history keeps it), and who makes them.
//
// A store with a journal hands every save's record changes to a round of the journal before it
// replaces its data file: the round makes them durable and ties them to the new data file, so
// that the history and the data file agree after a crash at any moment (see SaveJournal). A
// store without one keeps no history. Changes a read finds in the file (an edit by hand) are
// handed over as they are found.

#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/status/status.h"

namespace storage {

// Who makes the changes the current thread asks a store for, and as what. Set for the length of
// a request, a reminder pass or an import with ScopedChangeContext; a store takes the context of
// the thread that calls its change. An empty action is named by what the change did ("create",
// "update", "delete"); an empty group is one of the change's own.
struct ChangeContext {
  std::string user;
  std::string action;
  std::string group;
};

// The context of the current thread: the innermost ScopedChangeContext's, else all empty.
const ChangeContext& CurrentChangeContext();

// Sets the current thread's context until the end of the scope, the members left empty taken
// from the context outside it.
class ScopedChangeContext {
 public:
  explicit ScopedChangeContext(ChangeContext context);
  ~ScopedChangeContext();
  ScopedChangeContext(const ScopedChangeContext&) = delete;
  ScopedChangeContext& operator=(const ScopedChangeContext&) = delete;

 private:
  ChangeContext outer_;
};

// One record's change: its identifier and its compact JSON before and after (empty for none:
// a creation has no before, a deletion no after).
struct RecordChange {
  std::string id;
  std::string before;
  std::string after;
};

// The history side of one store. Rounds come one at a time, from the thread saving for the
// store; FileEdited may come from any thread at once with them.
class SaveJournal {
 public:
  virtual ~SaveJournal() = default;

  // The entries of one save.
  class Round {
   public:
    virtual ~Round() = default;
    // A record changed by a change made under context; the texts are read during the call only.
    virtual void Add(const ChangeContext& context, std::string_view id, std::string_view before,
                     std::string_view after) = 0;
    // Makes the entries durable, tied to the data file that the save is about to put in place
    // (its inode), before it does. A failure fails the save.
    virtual Status Seal(ino_t data_file) = 0;
    // After Seal: whether the data file was replaced and is durable (true), or the save failed
    // and its entries are void.
    virtual void Finish(bool committed) = 0;
  };

  virtual std::unique_ptr<Round> Begin() = 0;
  // Changes a read found in the data file that no save made, by user "file".
  virtual void FileEdited(std::vector<RecordChange> changes) = 0;
};

}  // namespace storage
