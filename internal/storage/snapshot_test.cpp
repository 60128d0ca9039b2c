/*
 * Runs file-backed storage against real files in temporary folders. The fixture tests drive a
 * CustomerStorage while changing its JSON file from outside, to check when a snapshot held in
 * memory may still stand for the file and what readers see around a save. The later tests call the
 * text writer, the file writer, the leftover cleanup and the exchange ordering directly. The
 * system clock and the flush are swapped through process-wide hooks, which helper objects install
 * on construction and take out on destruction, so two helpers of one kind must not overlap.
 * Several tests need real time to pass, mostly 120 ms for a file to become old enough that its
 * times count.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <set>
#include <thread>

#include "internal/locking/mutex.h"
#include "internal/storage/customer_storage.h"
#include "internal/storage/data_file.h"
#include "internal/storage/exchange_order.h"
#include "internal/storage/followup_storage.h"

namespace storage {
namespace {

namespace fs = std::filesystem;
using clock_time::Time;

// Reads raw bytes, whitespace included, up to the default-constructed end iterator. A file that
// cannot be opened gives an empty string, the same as an empty file.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Each test gets a folder of its own, removed with all its content afterwards, so files never
// carry over from one test to another.
class SnapshotStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place; folder_ takes its own
    // copy before the array goes out of scope.
    char pattern[] = "/tmp/snapshot-test-XXXXXX";
    folder_ = ::mkdtemp(pattern);
    fs::create_directories(folder_ / "data");
    // Only the path is set here. The file does not exist until a store or the test itself writes
    // it.
    file_ = folder_ / "data" / "customers.json";
  }
  void TearDown() override { fs::remove_all(folder_); }

  // Every call builds a separate store over whatever file_ names at that moment, so a test may
  // point file_ elsewhere first.
  std::unique_ptr<CustomerStorage> Customers(models::Edition edition = models::Edition::kServer) {
    return NewCustomerStorage(file_.string(), edition);
  }

  // Each call is a full read operation on the store, which is what must notice an edit. A missing
  // customer gives a marker text, so the comparison fails readably instead of dereferencing an
  // empty optional.
  static std::string NameOf(CustomerStorage& store, const std::string& id) {
    std::optional<models::Customer> customer;
    EXPECT_TRUE(store.GetCustomerByID(id, &customer).ok());
    return customer ? customer->CustomerName : "<none>";
  }

  fs::path folder_;
  fs::path file_;
};

// Rewrites the file so that only its content tells the edit: same size, and, in place, the same
// inode, within the same tick of the file clock as what came before.
enum class EditWay { kInPlace, kByRename };

// Replaces the first occurrence of from. A failed ASSERT returns from this helper only, leaving
// the file unchanged while the calling test goes on.
void EditFile(const fs::path& file, const std::string& from, const std::string& to, EditWay way) {
  std::string content = ReadFile(file);
  const std::size_t at = content.find(from);
  ASSERT_NE(at, std::string::npos);
  // Equal lengths keep the file size the same: "alpha" and "gamma" with their quotes are 7 bytes
  // each.
  ASSERT_EQ(from.size(), to.size());
  content.replace(at, from.size(), to);
  if (way == EditWay::kInPlace) {
    // Opening for both reading and writing does not truncate, so the same inode is overwritten
    // from its start. The stream is flushed and closed at the end of this block, before the caller
    // reads again.
    std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
  } else {
    // The copy lies in the same folder, so the rename stays within one file system and swaps the
    // file in a single step.
    const fs::path temp = file.string() + ".editor";
    // The unnamed stream is closed at the end of this statement, so the copy is complete before it
    // is renamed. The target then has a new inode.
    std::ofstream(temp, std::ios::binary) << content;
    fs::rename(temp, file);
  }
}

// Whether, right after a look at the file, its records are taken without waiting. A thread held
// up between the two may let the look lapse: a few tries.
bool TakenRightAfterALook(CustomerStorage& store, std::shared_ptr<const Snapshot>* records) {
  // One success settles it, while false means that all 20 tries were refused. Tests that expect
  // false therefore always go through all of them.
  for (int attempt = 0; attempt < 20; ++attempt) {
    EXPECT_TRUE(store.CurrentRecords(records).ok());
    if (store.TryCurrentRecords(records)) return true;
  }
  return false;
}

// Puts a system clock off by the given nanoseconds in place for the store while it lives.
class SkewedSystemClock {
 public:
  // The skew is stored before the clock is replaced, so the first call of the new clock already
  // uses it.
  explicit SkewedSystemClock(std::int64_t skew) {
    skew_ = skew;
    ReplaceSystemClockForTesting([] {
      return std::chrono::duration_cast<std::chrono::nanoseconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count() +
             skew_;
    });
  }
  // Runs also when a failed ASSERT leaves the test early, so a skewed clock cannot leak into the
  // next test.
  ~SkewedSystemClock() { ReplaceSystemClockForTesting(nullptr); }

 private:
  // Static because the lambda captures nothing and so has no object to read from; atomic so that
  // other threads may read the clock while it is set.
  static inline std::atomic<std::int64_t> skew_{0};
};

// System clocks against the file system's: right, 3 s ahead, 60 s behind.
constexpr std::int64_t kClockSkews[] = {0, 3'000'000'000, -60'000'000'000};

// Goes through 3 skews, 2 ways to edit and 2 starting points, 12 rounds in all. No edit changes
// the file size, so a store that went by size, or by a timestamp from the same tick, would return
// the old name.
TEST_F(SnapshotStoreTest, HandEditsRightAfterASaveOrAReadAreSeenAtTheNextOperation) {
  for (const std::int64_t skew : kClockSkews) {
    const SkewedSystemClock clock(skew);
    for (EditWay way : {EditWay::kInPlace, EditWay::kByRename}) {
      for (bool after_save : {true, false}) {
        SCOPED_TRACE(testing::Message()
                     << "system clock off by " << skew << " ns, in place "
                     << (way == EditWay::kInPlace) << ", after save " << after_save);
        // Together with the new store below, this starts the round with neither a file nor records
        // in memory.
        fs::remove(file_);
        auto store = Customers();
        models::Customer customer;
        customer.CustomerName = "alpha";
        std::string id;
        ASSERT_TRUE(store->CreateCustomer(customer, &id).ok());
        // The extra read makes the store look at the file once more, so the first edit follows a
        // look rather than the store's own write.
        if (!after_save) {
          EXPECT_EQ(NameOf(*store, id), "alpha");
        }
        EditFile(file_, "\"alpha\"", "\"gamma\"", way);
        EXPECT_EQ(NameOf(*store, id), "gamma");
        EditFile(file_, "\"gamma\"", "\"delta\"", way);
        EXPECT_EQ(NameOf(*store, id), "delta");
        // Once the file is old enough its identity alone is trusted, and a later edit still shows.
        std::this_thread::sleep_for(std::chrono::milliseconds(120));
        // This read happens when the file is old enough, so the next edit has to show through the
        // file's identity. In place, size and inode stay as they were and only the times move.
        EXPECT_EQ(NameOf(*store, id), "delta");
        EditFile(file_, "\"delta\"", "\"omega\"", way);
        EXPECT_EQ(NameOf(*store, id), "omega");
      }
    }
  }
}

// All skews must give the same answers. Judged by a system clock 3 s ahead, a file just written
// would seem 3 s old and count at once; by one 60 s behind, it would seem to lie in the future and
// still not count after the sleep.
TEST_F(SnapshotStoreTest, TrustFollowsTheFileSystemsClockNotTheSystemClock) {
  for (const std::int64_t skew : kClockSkews) {
    SCOPED_TRACE(skew);
    const SkewedSystemClock clock(skew);
    fs::remove(file_);
    auto store = Customers();
    ASSERT_TRUE(store->CreateCustomer(models::Customer()).ok());
    // Just written, whatever the system clock says, and so after a read that compared it.
    std::shared_ptr<const Snapshot> records;
    EXPECT_FALSE(store->TryCurrentRecords(&records));
    EXPECT_FALSE(TakenRightAfterALook(*store, &records));
    // Once old enough by the file system's clock the file is trusted, and reads need not
    // compare its content any more.
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    EXPECT_TRUE(TakenRightAfterALook(*store, &records));
  }
}

// A modification time ahead of the clock says nothing about when the file last changed, so reads
// must go on comparing content and still return the right records.
TEST_F(SnapshotStoreTest, AFileTimeInTheFutureIsNeverTrusted) {
  auto store = Customers();
  models::Customer customer;
  customer.CustomerName = "alpha";
  std::string id;
  ASSERT_TRUE(store->CreateCustomer(customer, &id).ok());
  // As a copy from a machine whose clock is ahead would leave it.
  const auto set_future_time = [&] {
    // The first entry is the access time and the second the modification time; both are set to the
    // same moment 60 s ahead.
    struct timespec times[2];
    ::clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec += 60;
    times[1] = times[0];
    // A failed ASSERT leaves only this lambda, not the test.
    ASSERT_EQ(::utimensat(AT_FDCWD, file_.c_str(), times, 0), 0);
  };
  set_future_time();
  std::this_thread::sleep_for(std::chrono::milliseconds(120));
  std::shared_ptr<const Snapshot> records;
  // The 120 ms that suffice for an ordinary file make no difference here, since the file's time is
  // still almost 60 s ahead.
  EXPECT_FALSE(TakenRightAfterALook(*store, &records));
  EXPECT_EQ(NameOf(*store, id), "alpha");
  EditFile(file_, "\"alpha\"", "\"gamma\"", EditWay::kInPlace);
  // The edit set the modification time to the present, so it is moved ahead again before the read
  // that must find the new name.
  set_future_time();
  EXPECT_EQ(NameOf(*store, id), "gamma");
}

// Takes one store through the states in turn: nothing read, just written, old enough, confirmation
// lapsed, and edited. A refusal by TryCurrentRecords is an ordinary answer, after which
// CurrentRecords takes a real look.
TEST_F(SnapshotStoreTest, RecordsAreTakenWithoutWaitingOnlyWhileTheFileIsKnownUnchanged) {
  auto store = Customers();
  std::shared_ptr<const Snapshot> records;
  EXPECT_FALSE(store->TryCurrentRecords(&records));  // nothing read yet
  std::string id;
  ASSERT_TRUE(store->CreateCustomer(models::Customer(), &id).ok());
  EXPECT_FALSE(store->TryCurrentRecords(&records));  // just written: its times prove nothing yet
  std::this_thread::sleep_for(std::chrono::milliseconds(120));
  // An ASSERT, because the next line dereferences records.
  ASSERT_TRUE(TakenRightAfterALook(*store, &records));
  EXPECT_NE(records->Find(id), Snapshot::npos);
  // A confirmation lasts a moment only: then the file must be looked at again.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(store->TryCurrentRecords(&records));
  // Relies on the refused call above having left records as it was, so this is still the snapshot
  // taken before the pause.
  const std::shared_ptr<const Snapshot> confirmed = records;
  ASSERT_TRUE(TakenRightAfterALook(*store, &records));
  // Compares pointers: another look at an unchanged file must hand out the same snapshot object,
  // not an equal one built anew.
  EXPECT_EQ(records, confirmed);
  // A look at the file, unlike the answer without one, sees an edit at once.
  std::ofstream(file_, std::ios::app) << " ";
  // The added space is harmless to the JSON but makes the file one byte longer. The store must
  // give a new snapshot, though the customer in it is the same.
  ASSERT_TRUE(store->CurrentRecords(&records).ok());
  EXPECT_NE(records, confirmed);
  EXPECT_NE(records->Find(id), Snapshot::npos);
  // The append has made the file young again, so the look just taken does not allow an answer
  // without another one.
  EXPECT_FALSE(store->TryCurrentRecords(&records));
}

// Holds every flush of a folder until released, so that a test can act while a save waits for
// its disk.
class FolderSyncGate {
 public:
  // gate_ is set before the hook goes in, because Sync reaches its state through that pointer.
  FolderSyncGate() {
    gate_ = this;
    ReplaceSyncForTesting(&Sync);
  }
  // Releases first, so that a thread held in Sync can go on, and only then takes the hook out.
  // Such a thread must be joined before the gate is destroyed, since it uses the gate's mutex.
  ~FolderSyncGate() {
    Release();
    ReplaceSyncForTesting(nullptr);
    gate_ = nullptr;
  }
  // Whether a flush of a folder began within a generous bound.
  bool WaitUntilEntered() {
    // A fixed deadline outside the loop, so that wakeups without a flush do not lengthen the total
    // wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    locking::MutexLock lock(mutex_);
    while (!entered_) {
      // Returns the flag rather than false, since a flush may have begun just as the time ran out.
      if (!changed_.WaitUntil(mutex_, deadline)) return entered_;
    }
    return true;
  }
  // The flag is never reset: later folder flushes pass straight through, and the second call from
  // the destructor does no harm.
  void Release() {
    locking::MutexLock lock(mutex_);
    released_ = true;
    changed_.NotifyAll();
  }

 private:
  // Flushes of regular files pass straight to fsync. A save therefore gets its content to disk and
  // stops only at the folder.
  static int Sync(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
      // Waiting gives up the mutex, without which Release could never set its flag. The lock ends
      // with this block, so the real fsync runs outside it.
      locking::MutexLock lock(gate_->mutex_);
      gate_->entered_ = true;
      gate_->changed_.NotifyAll();
      while (!gate_->released_) gate_->changed_.Wait(gate_->mutex_);
    }
    // The real flush still takes place, so the save gets a true result.
    return ::fsync(fd);
  }

  // The hook receives a descriptor and nothing else, so the current gate has to be found through a
  // static pointer.
  static inline FolderSyncGate* gate_ = nullptr;
  locking::Mutex mutex_;
  locking::CondVar changed_;
  bool entered_ GUARDED_BY(mutex_) = false;
  bool released_ GUARDED_BY(mutex_) = false;
};

// Holds a save at its folder flush and checks that readers neither wait for it nor see its record
// early.
TEST_F(SnapshotStoreTest, ReadsTakeTheLastCommittedRecordsWhileASaveFlushesItsFolder) {
  auto store = Customers();
  models::Customer customer;
  customer.CustomerName = "old";
  std::string old_id;
  ASSERT_TRUE(store->CreateCustomer(customer, &old_id).ok());
  std::this_thread::sleep_for(std::chrono::milliseconds(120));
  std::shared_ptr<const Snapshot> before;
  ASSERT_TRUE(store->CurrentRecords(&before).ok());

  // Installed only after the first save, which would otherwise wait here for a release that nobody
  // gives.
  FolderSyncGate gate;
  std::string new_id;
  std::thread saver([&] {
    // The thread changes customer and new_id by reference, so the test must not touch either until
    // after the join.
    customer.CustomerName = "new";
    EXPECT_TRUE(store->CreateCustomer(customer, &new_id).ok());
  });
  ASSERT_TRUE(gate.WaitUntilEntered());
  // Reads of every kind finish while the save waits for its disk, and see what was committed.
  auto read = std::async(std::launch::async, [&] {
    std::vector<models::Customer> all;
    EXPECT_TRUE(store->GetAllCustomers(&all).ok());
    std::shared_ptr<const Snapshot> records;
    EXPECT_TRUE(store->CurrentRecords(&records).ok());
    // The very snapshot from before the save, not merely one with equal content.
    EXPECT_TRUE(records == before);
    return all.size();
  });
  // The outcome is kept and asserted only after the release and the join: leaving the test with a
  // joinable std::thread would end the whole process.
  const bool read_while_saving =
      read.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  gate.Release();
  saver.join();
  ASSERT_TRUE(read_while_saving);
  // One record, the old one; 2 would mean that the pending save had already shown.
  EXPECT_EQ(read.get(), 1u);
  // Once the save is durable, reads see it.
  EXPECT_EQ(NameOf(*store, new_id), "new");
  EXPECT_EQ(NameOf(*store, old_id), "old");
}

// Opening a FIFO for reading normally blocks until a writer comes, and none does here, so a store
// that simply opened the path would hang.
TEST_F(SnapshotStoreTest, FilesThatAreNoRegularFilesAreRefusedWithoutWaiting) {
  ASSERT_EQ(::mkfifo(file_.c_str(), 0644), 0);
  auto store = Customers();
  std::vector<models::Customer> all;
  EXPECT_EQ(store->GetAllCustomers(&all).message(),
            "read " + file_.string() + ": not a regular file");
  // A save must fail as well, rather than rename a regular file over the FIFO; the check below
  // confirms that the FIFO is still there.
  EXPECT_FALSE(store->CreateCustomer(models::Customer()).ok());
  struct stat st {};
  ASSERT_EQ(::lstat(file_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// The name has 240 + 5 = 245 bytes, within the usual limit of 255. A suffix such as .tmp-a1B2c3
// adds 11 and makes 256, one too many.
TEST_F(SnapshotStoreTest, AFailedSaveLeavesFileAndRecordsAsTheyWere) {
  // A name so long that the temporary file beside it cannot be made.
  file_ = folder_ / "data" / (std::string(240, 'c') + ".json");
  auto store = Customers();
  std::ofstream(file_) << R"([{"id":"a","customerName":"kept"}])";
  const std::string before = ReadFile(file_);
  models::Customer customer;
  customer.CustomerName = "new";
  EXPECT_EQ(store->CreateCustomer(customer).code(), StatusCode::kIoError);
  models::UpdateCustomerRequest change;
  // Differs from the stored name, so an update that stuck in memory despite the failed save would
  // show in the last check.
  change.CustomerName = "kept?";
  EXPECT_EQ(store->UpdateCustomer("a", change).code(), StatusCode::kIoError);
  EXPECT_EQ(ReadFile(file_), before);
  std::vector<models::Customer> all;
  // Asks the same store again: the file alone would not reveal a change that was kept only in its
  // records.
  ASSERT_TRUE(store->GetAllCustomers(&all).ok());
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].CustomerName, "kept");
}

// The threads save through one store at once. If two saves started from the same records, the
// later would wipe out the earlier one's change, which shows as a missing record, a lost update or
// a deleted record that returns.
TEST_F(SnapshotStoreTest, ConcurrentChangesAllLandInOrderOfTheirSaves) {
  auto store = Customers();
  constexpr int kThreads = 16;
  constexpr int kEach = 25;
  std::vector<std::thread> threads;
  // Sized before the threads start. Each thread appends only to its own inner vector, so no lock
  // is needed.
  std::vector<std::vector<std::string>> ids(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        models::Customer customer;
        customer.CustomerName = std::to_string(t) + "-" + std::to_string(i);
        std::string id;
        ASSERT_TRUE(store->CreateCustomer(customer, &id).ok());
        ids[t].push_back(id);
        // An i of 0 is both updated and then deleted, so both changes follow a creation at once.
        if (i % 5 == 0) {
          models::UpdateCustomerRequest change;
          change.Reporter = "updated";
          ASSERT_TRUE(store->UpdateCustomer(id, change).ok());
        }
        if (i % 7 == 0) {
          ASSERT_TRUE(store->DeleteCustomer(id).ok());
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  // A fresh store reads only what reached the file.
  std::vector<models::Customer> all;
  ASSERT_TRUE(Customers(models::Edition::kServerBasic)->GetAllCustomers(&all).ok());
  std::map<std::string, models::Customer> stored;
  for (const models::Customer& c : all) stored[c.ID] = c;
  // Each thread deletes at i = 0, 7, 14 and 21 and so leaves 21 of 25, which makes 336 for 16
  // threads.
  std::size_t expected = 0;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kEach; ++i) {
      auto it = stored.find(ids[t][i]);
      if (i % 7 == 0) {
        EXPECT_EQ(it, stored.end());
        continue;
      }
      ++expected;
      ASSERT_NE(it, stored.end());
      EXPECT_EQ(it->second.CustomerName, std::to_string(t) + "-" + std::to_string(i));
      EXPECT_EQ(it->second.Reporter, i % 5 == 0 ? "updated" : "");
    }
  }
  // Also catches a record stored twice under one ID, which the map above would merge.
  EXPECT_EQ(all.size(), expected);
}

// The listing [begin, end) as its runs give it, and the blocks they lie in.
std::string RunsText(const Snapshot& snapshot, std::size_t begin, std::size_t end,
                     std::set<const std::string*>* blocks = nullptr) {
  // Each run must lie within the bytes of its block. The collected block addresses own nothing, so
  // they mean something only while a snapshot keeps those blocks alive.
  std::string text;
  snapshot.ForEachListedRun(begin, end, [&](const Snapshot::Block& block, std::string_view run) {
    EXPECT_GE(run.data(), block->data());
    EXPECT_LE(run.data() + run.size(), block->data() + block->size());
    if (blocks != nullptr) blocks->insert(block.get());
    text.append(run);
  });
  return text;
}

// Builds the expected listing record by record. A place in the listing is first mapped to a place
// in the file, as the two orders may differ. Commas stand only between records, and an empty range
// gives an empty text.
std::string JoinedRecords(const Snapshot& snapshot, std::size_t begin, std::size_t end) {
  std::string text;
  for (std::size_t k = begin; k < end; ++k) {
    if (k > begin) text.push_back(',');
    text.append(snapshot.Encoded(snapshot.FilePositionOfListed(k)));
  }
  return text;
}

// Makes 60 small changes to a large set and checks that new snapshots reuse the text blocks of the
// first one instead of copying them.
TEST_F(SnapshotStoreTest, SnapshotsShareTheBlocksTheyStillMostlyUse) {
  auto store = Customers();
  CustomerImport rows = store->NewImport();
  // The descriptions alone come to more than 12000 x 150 bytes, or 1.8 MB, so a single changed
  // record is a tiny share of the text.
  for (int i = 0; i < 12000; ++i) {
    models::Customer row;
    row.CustomerName = "customer " + std::to_string(i);
    row.Description = std::string(150, 'd') + std::to_string(i);
    rows.Add(std::move(row));
  }
  CustomerStorage::ImportResult imported;
  ASSERT_TRUE(store->ImportCustomers(std::move(rows), &imported).ok());
  std::shared_ptr<const Snapshot> before;
  ASSERT_TRUE(store->CurrentRecords(&before).ok());
  std::set<const std::string*> before_blocks;
  // Called for the block addresses only. The snapshot stays alive to the end of the test, so no
  // later block can take one of these addresses.
  RunsText(*before, 0, before->size(), &before_blocks);

  // The fixed seed gives the same targets on each run, so a failing round can be repeated.
  std::mt19937 random(5);
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < before->size(); ++i) ids.emplace_back(before->Id(i));
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE(round);
    const std::string& target = ids[random() % ids.size()];
    // Updates, deletions and creations take turns, 20 of each over the 60 rounds.
    if (round % 3 == 0) {
      models::UpdateCustomerRequest change;
      change.Reporter = "changed " + std::to_string(round);
      ASSERT_TRUE(store->UpdateCustomer(target, change).ok());
    } else if (round % 3 == 1) {
      ASSERT_TRUE(store->DeleteCustomer(target).ok());
    } else {
      ASSERT_TRUE(store->CreateCustomer(models::Customer()).ok());
    }
    std::shared_ptr<const Snapshot> after;
    ASSERT_TRUE(store->CurrentRecords(&after).ok());
    // Every run of the listing reads as the records one after another.
    for (const auto& [begin, end] : std::vector<std::pair<std::size_t, std::size_t>>{
             {0, after->size()}, {1, 2}, {7, 5000}, {after->size() - 3, after->size()}}) {
      // Besides the whole listing, the ranges cover a single record, a long inner part and the
      // last three, so runs must also be cut correctly at the ends of a range.
      ASSERT_EQ(RunsText(*after, begin, end), JoinedRecords(*after, begin, end)) << begin;
    }
    // Nearly all of the text lies in blocks of the first snapshot, which few changes leave
    // mostly unused; blocks neither multiply nor shrink to a few records each.
    std::size_t in_old_blocks = 0;
    after->ForEachListedRun(0, after->size(),
                            [&](const Snapshot::Block& block, std::string_view run) {
                              if (before_blocks.contains(block.get())) in_old_blocks += run.size();
                            });
    // Measured against the first snapshot, not the previous one. After all rounds at most 40
    // records have new text, 20 updated and 20 created, out of about 12000.
    EXPECT_GT(in_old_blocks, RunsText(*after, 0, after->size()).size() * 9 / 10);
    // The allowance of 2 covers all rounds together, so the new records cannot each keep a block
    // of their own.
    EXPECT_LE(after->blocks(), before->blocks() + 2);
  }
}

TEST(DataFileTextTest, HoldsOnlyItsOwnTextAlsoWhenComparedInStretches) {
  // A nested object's lines lie deeper than a record's; past 64 KiB here the text is compared
  // in stretches on several threads.
  const auto holds = [](const Snapshot& snapshot, const std::string& text) {
    // An in-memory file. The write leaves its offset at the end of the text, so the comparison has
    // to choose its own starting place.
    files::UniqueFd file(::memfd_create("data-file-text", MFD_CLOEXEC));
    EXPECT_EQ(::write(file.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
    return FileHoldsDataFileText(snapshot, file.get(), text.size(), 64 << 10);
  };
  const auto snapshot_of = [](std::size_t n, std::size_t pad) {
    std::vector<std::string> texts;
    for (std::size_t i = 0; i < n; ++i) {
      // The brace inside a string and the empty array would mislead code that counts brackets
      // without regard to strings.
      texts.push_back(R"({"id":")" + std::to_string(i) +
                      R"(","tags":[{"a":"{"},{"b":[]}],"pad":")" + std::string(pad, 'x') + R"("})");
    }
    std::vector<Snapshot::Entry> entries;
    for (const std::string& text : texts) entries.push_back({text, "", {}});
    return std::make_unique<Snapshot>(entries, false);
  };
  const auto text_of = [](const Snapshot& snapshot) {
    std::string text;
    EXPECT_TRUE(WriteDataFileText(snapshot, [&](std::string_view piece) {
                  text.append(piece);
                  return Status::OK();
                }).ok());
    return text;
  };
  // With 9000 records of about 70 bytes each, the text is well past the 64 KiB at which stretches
  // begin, while the small counts stay far below it.
  for (const std::size_t n : {0, 1, 2, 3, 9000}) {
    SCOPED_TRACE(n);
    const std::unique_ptr<Snapshot> snapshot = snapshot_of(n, 20);
    const std::string text = text_of(*snapshot);
    EXPECT_TRUE(holds(*snapshot, text));
    if (n == 1) {
      // Fixes the layout by a literal, as the other checks use the writer's own output: a record
      // is indented by 2 and its fields by 4, and these first 14 characters end with the first
      // key.
      EXPECT_EQ(text.substr(0, 14), "[\n  {\n    \"id\"");
    }
    // The checks below also build a snapshot of n - 1 records, which for 0 would wrap around to a
    // huge unsigned number.
    if (n < 2) continue;
    // The ends, and around the middle, where the two stretches of the large text meet.
    const std::size_t middle = text.size() / 2;
    const std::size_t places[] = {0,
                                  1,
                                  2,
                                  3,
                                  middle - 2,
                                  middle - 1,
                                  middle,
                                  middle + 1,
                                  middle + 2,
                                  text.size() - 2,
                                  text.size() - 1};
    for (const std::size_t at : places) {
      if (at >= text.size()) continue;
      std::string changed = text;
      // Always a different byte: a space becomes a newline, anything else a space. The size stays
      // the same, so only comparing content can tell.
      changed[at] = changed[at] == ' ' ? '\n' : ' ';
      EXPECT_FALSE(holds(*snapshot, changed)) << at;
    }
    EXPECT_FALSE(holds(*snapshot, text.substr(0, text.size() - 1)));
    EXPECT_FALSE(holds(*snapshot, text + "\n"));
    // Here whole records are missing or added, so the text is well formed but belongs to another
    // snapshot.
    EXPECT_FALSE(holds(*snapshot, text_of(*snapshot_of(n - 1, 20))));
    EXPECT_FALSE(holds(*snapshot, text_of(*snapshot_of(n + 1, 20))));
    // Same count and IDs, but each record of the snapshot is one byte shorter than its text in the
    // file.
    EXPECT_FALSE(holds(*snapshot_of(n, 19), text));
  }
}

// The data-file text of snapshot as WriteDataFileText hands it over with options, and the pieces.
std::string DataFileTextOf(const Snapshot& snapshot, const DataFileTextOptions& options,
                           std::vector<std::string>* pieces = nullptr) {
  std::string text;
  EXPECT_TRUE(WriteDataFileText(
                  snapshot,
                  [&](std::string_view piece) {
                    text.append(piece);
                    // Copied, since the view is only handed over for the call. Pieces are added to
                    // what the vector already holds, so callers pass an empty one.
                    if (pieces != nullptr) pieces->emplace_back(piece);
                    return Status::OK();
                  },
                  options)
                  .ok());
  return text;
}

std::unique_ptr<Snapshot> SnapshotOfTexts(const std::vector<std::string>& texts) {
  std::vector<Snapshot::Entry> entries;
  for (const std::string& text : texts) entries.push_back({text, "", {}});
  return std::make_unique<Snapshot>(entries, false);
}

// However the work is cut up and shared out, the joined pieces must equal the text made in one go.
TEST(DataFileTextTest, StretchesOnSeveralThreadsGiveTheOneThreadText) {
  // Records of 40 bytes each, so that stretches of 120 bytes hold three.
  const auto sized = [](std::size_t n) {
    std::vector<std::string> texts;
    for (std::size_t i = 0; i < n; ++i) {
      std::string text = R"({"id":")" + std::to_string(i % 10) + R"(","pad":")";
      // The head takes 17 bytes and the closing quote and brace 2, so 21 fill characters bring the
      // record to 40.
      texts.push_back(text + std::string(40 - text.size() - 2, 'x') + R"("})");
    }
    return texts;
  };
  std::mt19937 random(27);
  std::vector<std::string> varied;
  // Names of 0 to 299 bytes make the records uneven, so the ends of stretches fall at irregular
  // places.
  for (int i = 0; i < 200; ++i) {
    varied.push_back(R"({"id":")" + std::to_string(i) + R"(","name":")" +
                     std::string(random() % 300, 'y') +
                     R"(","nested":{"list":[1,{"deep":[]},"a\"b\\c\nd"],"empty":{}},"n":)" +
                     std::to_string(random()) + "}");
  }
  // The name is more than a label: the check on the number of pieces applies to cases whose name
  // contains "stretch", so a new case of 40-byte records needs that word.
  struct Case {
    std::string name;
    std::vector<std::string> texts;
  };
  const std::vector<Case> cases = {
      {"empty", {}},
      {"one record", {R"({"id":"1","name":"张伟"})"}},
      {"nested values and escapes",
       {R"({"id":"1","a":{"b":[1,2,{"c":"}]{[,:"}],"d":[]},"e":"line\nbreak \"quoted\" \\"})",
        R"({"id":"2","s":"tab\there\r\n","u":"\u00e9 é"})", R"({})", R"({"k":[[],[[]],{}]})"}},
      {"one stretch less a record", sized(2)},
      {"one stretch", sized(3)},
      {"one stretch and a record", sized(4)},
      {"two stretches less a record", sized(5)},
      {"two stretches", sized(6)},
      {"two stretches and a record", sized(7)},
      {"many stretches", sized(100)},
      {"records of varied sizes", varied},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::unique_ptr<Snapshot> snapshot = SnapshotOfTexts(c.texts);
    // The reference: stretches of 1 MiB exceed every case here, and a single thread writes the
    // text.
    const std::string one_thread =
        DataFileTextOf(*snapshot, {.stretch_bytes = 1 << 20, .threads = 1});
    if (c.texts.empty()) {
      EXPECT_EQ(one_thread, "[]");
    }
    // The values 119, 120 and 121 lie around the exact size of three 40-byte records, and 1 is
    // less than any record. With 20 threads there are often more threads than stretches.
    for (const std::size_t stretch_bytes : {1, 119, 120, 121, 1000}) {
      for (const unsigned threads : {1u, 2u, 3u, 8u, 20u}) {
        SCOPED_TRACE("stretch " + std::to_string(stretch_bytes) + ", threads " +
                     std::to_string(threads));
        std::vector<std::string> pieces;
        EXPECT_EQ(DataFileTextOf(*snapshot, {stretch_bytes, threads}, &pieces), one_thread);
        // A piece for each stretch: three records of 40 bytes each in 120.
        if (c.name.find("stretch") != std::string::npos && stretch_bytes == 120) {
          // Rounds up: 3 records give 1 piece, 4 give 2 and 100 give 34.
          EXPECT_EQ(pieces.size(), (c.texts.size() + 2) / 3);
        }
      }
    }
  }
}

TEST(DataFileTextTest, StopsAtTheFirstFailingPiece) {
  std::vector<std::string> texts;
  for (int i = 0; i < 30; ++i) texts.push_back(R"({"id":")" + std::to_string(i) + R"("})");
  const std::unique_ptr<Snapshot> snapshot = SnapshotOfTexts(texts);
  std::vector<std::string> all;
  const std::string whole = DataFileTextOf(*snapshot, {.stretch_bytes = 20, .threads = 1}, &all);
  ASSERT_GT(all.size(), 5u);
  // Fails at the first, a middle and the last piece.
  for (const std::size_t failing : {std::size_t{0}, all.size() / 2, all.size() - 1}) {
    for (const unsigned threads : {1u, 2u, 4u, 8u}) {
      SCOPED_TRACE("piece " + std::to_string(failing) + ", threads " + std::to_string(threads));
      std::vector<std::string> pieces;
      const Status written = WriteDataFileText(
          *snapshot,
          [&](std::string_view piece) {
            pieces.emplace_back(piece);
            // The piece is recorded before it is refused, so the size is already 1 when piece 0
            // fails.
            return pieces.size() == failing + 1 ? Status::IoError("disk full") : Status::OK();
          },
          {.stretch_bytes = 20, .threads = threads});
      EXPECT_EQ(written.code(), StatusCode::kIoError);
      EXPECT_EQ(written.message(), "disk full");
      // The failing piece is the last one handed over, even if other threads have prepared later
      // ones: a failure at piece 0 leaves exactly 1.
      EXPECT_EQ(pieces, std::vector<std::string>(all.begin(), all.begin() + failing + 1));
    }
  }
}

// Whether this process still holds a descriptor of the file that was inode, now unlinked.
bool HoldsUnlinkedFile(ino_t inode) {
  // Each entry here links to an open file, and stat follows it even when the file no longer has a
  // name. An entry that cannot be examined, such as a descriptor closed meanwhile, is skipped.
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    struct stat st {};
    // A link count of 0 tells the replaced file from a newer one that has been given the same
    // inode number.
    if (::stat(entry.path().c_str(), &st) == 0 && st.st_ino == inode && st.st_nlink == 0) {
      return true;
    }
  }
  return false;
}

TEST(DataFileWriterTest, WhatACommitReplacesIsLetGoWithoutWaitingForIt) {
  char pattern[] = "/tmp/data-file-test-XXXXXX";
  const fs::path folder = ::mkdtemp(pattern);
  const fs::path target = folder / "customers.json";
  enum class Before { kNothing, kSmallFile, kLargeFile, kFifo };
  for (const Before before :
       {Before::kNothing, Before::kSmallFile, Before::kLargeFile, Before::kFifo}) {
    SCOPED_TRACE(static_cast<int>(before));
    fs::remove(target);
    if (before == Before::kSmallFile) std::ofstream(target) << "[]";
    // Large enough to be closed by a thread of its own.
    if (before == Before::kLargeFile) std::ofstream(target) << std::string(17 << 20, ' ');
    // No writer ever opens it: a commit that waited to open it would never end.
    if (before == Before::kFifo) {
      ASSERT_EQ(::mkfifo(target.c_str(), 0600), 0);
    }
    struct stat replaced {};
    // The inode is noted before the commit, because afterwards the path leads to the new file.
    const bool existed = ::lstat(target.c_str(), &replaced) == 0;
    // The writer lives until the end of the round, so its destructor cannot be what lets the
    // replaced file go.
    DataFileWriter file(target.string());
    ASSERT_TRUE(file.Open().ok());
    ASSERT_TRUE(file.Append("[\n  {}\n]").ok());
    // The content is flushed before Commit puts it under the target name, and the folder after it.
    // In another order a crash could leave the name with incomplete content.
    ASSERT_TRUE(file.Sync().ok());
    FileIdentity identity;
    ASSERT_TRUE(file.Commit(&identity).ok());
    ASSERT_TRUE(file.SyncFolder().ok());
    EXPECT_EQ(ReadFile(target), "[\n  {}\n]");
    if (!existed) continue;
    bool held = true;
    // The old file may be closed by another thread after Commit has returned, so the check polls
    // for up to 500 x 10 ms, or 5 s.
    for (int i = 0; i < 500 && held; ++i) {
      held = HoldsUnlinkedFile(replaced.st_ino);
      if (held) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_FALSE(held);
  }
  fs::remove_all(folder);
}

TEST(LeftoverFilesTest, OnlyTheStoresOwnTemporaryFilesAreRemoved) {
  char pattern[] = "/tmp/leftover-test-XXXXXX";
  const fs::path folder = ::mkdtemp(pattern);
  const std::vector<std::string> removed = {"customers.json.tmp-a1B2c3",
                                            "customers.json.tmp-ZZZZZZ"};
  // Each name misses the pattern in one way: no suffix, 3 or 7 characters instead of 6, an
  // underscore, or another file's name in front.
  const std::vector<std::string> kept = {"customers.json",
                                         "customers.json.tmp-abc",
                                         "customers.json.tmp-abc1234",
                                         "customers.json.tmp-ab_123",
                                         "followups.json.tmp-a1B2c3",
                                         "notes.txt"};
  for (const auto& name : removed) std::ofstream(folder / name) << "x";
  for (const auto& name : kept) std::ofstream(folder / name) << "x";
  // The suffix "folder" has six letters and fits the pattern, so only being a directory keeps this
  // entry.
  fs::create_directory(folder / "customers.json.tmp-folder");
  RemoveLeftoverTemporaryFiles((folder / "customers.json").string());
  for (const auto& name : removed) EXPECT_FALSE(fs::exists(folder / name)) << name;
  for (const auto& name : kept) EXPECT_TRUE(fs::exists(folder / name)) << name;
  EXPECT_TRUE(fs::exists(folder / "customers.json.tmp-folder"));
  fs::remove_all(folder);
}

// Compares the default call with one that passes 0, on input full of equal times. Those are the
// hard part, since the times alone do not settle the order among equals.
TEST(ExchangeOrderTest, ManySharedTimesMatchTheProcedure) {
  std::mt19937 random(11);
  for (int round = 0; round < 6; ++round) {
    std::vector<Time> times;
    const int size = 1500 + round * 300;
    // Round 0 draws 1500 times from 50 seconds, about 30 for each; round 5 draws 3000 from 800,
    // about 4 for each.
    const int spread = 50 + round * 150;
    for (int i = 0; i < size; ++i) times.push_back(Time::FromUnix(random() % spread, 0, 0));
    // Even rounds start from sorted times and odd rounds from random order, so both kinds of input
    // are covered.
    if (round % 2 == 0) {
      std::sort(times.begin(), times.end(), [](Time a, Time b) { return a.Before(b); });
    }
    EXPECT_EQ(ExchangeOrder(times), ExchangeOrder(times, 0)) << "round " << round;
  }
}

}  // namespace
}  // namespace storage
