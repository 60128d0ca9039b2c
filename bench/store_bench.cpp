// Measures the store operations every request pays for: listing, reading one and creating one
// customer in a store of 50,000 records; and the steps of saving one edit at a million records
// (making the next snapshot, rendering the data-file text, writing it, flushing it, renaming it,
// and the comparison of the file with the snapshot that the first read after a save makes).

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/sample_customer.h"
#include "internal/storage/customer_storage.h"
#include "internal/storage/data_file.h"
#include "internal/storage/json_file_store.h"
#include "internal/storage/snapshot.h"

namespace {

namespace fs = std::filesystem;

class LargeStore {
 public:
  LargeStore() {
    char pattern[] = "/tmp/store-bench-XXXXXX";
    folder_ = ::mkdtemp(pattern);
    store_ = storage::NewCustomerStorage((folder_ / "customers.json").string(),
                                         models::Edition::kServer);
    storage::CustomerImport rows = store_->NewImport();
    for (int i = 0; i < 50000; ++i) {
      rows.Add(bench::SampleCustomer(i));
    }
    storage::CustomerStorage::ImportResult result;
    if (!store_->ImportCustomers(std::move(rows), &result).ok()) std::abort();
  }
  ~LargeStore() { fs::remove_all(folder_); }
  storage::CustomerStorage& store() { return *store_; }

 private:
  fs::path folder_;
  std::unique_ptr<storage::CustomerStorage> store_;
};

LargeStore& Store() {
  // Built on the first call and kept until exit, so the import runs once and records added by
  // CreateOne stay for later callers.
  static LargeStore store;
  return store;
}

void ListAll(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<models::Customer> all;
    if (!Store().store().GetAllCustomers(&all).ok()) state.SkipWithError("list failed");
    benchmark::DoNotOptimize(all.data());
  }
}
BENCHMARK(ListAll)->Unit(benchmark::kMillisecond);

void ReadOne(benchmark::State& state) {
  for (auto _ : state) {
    std::optional<models::Customer> one;
    // No row above was given this identifier, so the lookup is for an absent record, which must
    // still report OK.
    if (!Store().store().GetCustomerByID("missing", &one).ok()) state.SkipWithError("read failed");
  }
}
BENCHMARK(ReadOne)->Unit(benchmark::kMillisecond);

void CreateOne(benchmark::State& state) {
  for (auto _ : state) {
    if (!Store().store().CreateCustomer(models::Customer()).ok())
      state.SkipWithError("create failed");
  }
}
BENCHMARK(CreateOne)->Unit(benchmark::kMillisecond);

// Record i's listing time: records created seven seconds apart.
clock_time::Time ListedBy(std::size_t i) {
  return clock_time::Time::FromUnix(1704038400 + 7 * static_cast<std::int64_t>(i), 0, 8 * 3600);
}

// A snapshot of n records shaped like a real customer's compact JSON, with a nested value and
// escapes as some records have.
std::shared_ptr<const storage::Snapshot> SnapshotOf(std::size_t n) {
  std::vector<std::string> texts(n);
  std::vector<std::string> ids(n);
  std::vector<storage::Snapshot::Entry> entries(n);
  for (std::size_t i = 0; i < n; ++i) {
    char id[40];
    std::snprintf(id, sizeof id, "b%031zx", i);
    ids[i] = id;
    texts[i] = "{\"id\":\"" + ids[i] +
               "\",\"createdAt\":\"2024-01-01T08:00:00+08:00\",\"customerName\":\"杭州鎏阳电子"
               "有限公司 " +
               std::to_string(i) +
               "\",\"intendedProduct\":\"打印机\",\"version\":\"3.10\",\"description\":"
               "\"卡纸问题，需要更换搓纸轮，工单 \\\"" +
               std::to_string(i % 99999) +
               "\\\"\",\"solution\":\"远程处理\",\"type\":\"硬件\",\"module\":\"进纸器\","
               "\"statusProgress\":\"已解决\",\"reporter\":\"张伟\",\"tags\":[\"a\",{\"b\":1}]}";
    entries[i] = {texts[i], ids[i], ListedBy(i), storage::Snapshot::npos};
  }
  // Listed latest first, as customers are.
  return std::make_shared<const storage::Snapshot>(entries, true);
}

double MillisecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

// One save of a store of state.range(0) records, step by step: the counters are each step's
// milliseconds per save.
void SaveSteps(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  std::shared_ptr<const storage::Snapshot> base = SnapshotOf(n);
  char pattern[] = "/tmp/store-bench-XXXXXX";
  const fs::path folder = ::mkdtemp(pattern);
  const std::string path = (folder / "customers.json").string();
  double edit = 0, build = 0, confirm = 0, render = 0, write = 0, sync = 0, commit = 0,
         folder_sync = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    storage::RecordEditor editor(base);
    editor.Replace(n / 2, editor.Encoded(n / 2), editor.Id(n / 2), ListedBy(n / 2));
    edit += MillisecondsSince(start);
    start = std::chrono::steady_clock::now();
    std::unique_ptr<storage::Snapshot> next = std::move(editor).Build(true);
    build += MillisecondsSince(start);

    start = std::chrono::steady_clock::now();
    bytes = 0;
    if (!storage::WriteDataFileText(*next, [&](std::string_view piece) {
           bytes += piece.size();
           return Status::OK();
         }).ok()) {
      state.SkipWithError("render failed");
    }
    render += MillisecondsSince(start);

    storage::DataFileWriter file(path);
    start = std::chrono::steady_clock::now();
    if (!file.Open().ok() || !storage::WriteDataFileText(*next, [&](std::string_view piece) {
                                return file.Append(piece);
                              }).ok()) {
      state.SkipWithError("write failed");
    }
    write += MillisecondsSince(start);
    start = std::chrono::steady_clock::now();
    if (!file.Sync().ok()) state.SkipWithError("sync failed");
    sync += MillisecondsSince(start);
    start = std::chrono::steady_clock::now();
    if (!file.Commit(&next->identity_).ok()) state.SkipWithError("commit failed");
    commit += MillisecondsSince(start);
    start = std::chrono::steady_clock::now();
    if (!file.SyncFolder().ok()) state.SkipWithError("folder sync failed");
    folder_sync += MillisecondsSince(start);
    // The first read after a save compares the file with the snapshot.
    start = std::chrono::steady_clock::now();
    if (!storage::DataFileHolds(path, next->identity_, [&](int fd, std::size_t size) {
          return storage::FileHoldsDataFileText(*next, fd, size);
        })) {
      state.SkipWithError("the file differs");
    }
    confirm += MillisecondsSince(start);
    base = std::move(next);
  }
  const auto per_save = [&](double total) {
    return benchmark::Counter(total / static_cast<double>(state.iterations()));
  };
  state.counters["edit_ms"] = per_save(edit);
  state.counters["build_ms"] = per_save(build);
  state.counters["render_ms"] = per_save(render);
  state.counters["render_write_ms"] = per_save(write);
  state.counters["fsync_ms"] = per_save(sync);
  state.counters["rename_ms"] = per_save(commit);
  state.counters["folder_fsync_ms"] = per_save(folder_sync);
  state.counters["confirm_ms"] = per_save(confirm);
  state.counters["file_MB"] = benchmark::Counter(static_cast<double>(bytes) / 1e6);
  fs::remove_all(folder);
}
BENCHMARK(SaveSteps)->Arg(1000000)->Iterations(5)->Unit(benchmark::kMillisecond);

// Rendering the data-file text of state.range(0) records on state.range(1) threads, the text
// handed to a sink that keeps nothing.
void RenderDataFileText(benchmark::State& state) {
  static const std::shared_ptr<const storage::Snapshot> snapshot = SnapshotOf(1000000);
  const storage::DataFileTextOptions options = {.threads = static_cast<unsigned>(state.range(0))};
  for (auto _ : state) {
    if (!storage::WriteDataFileText(
             *snapshot, [](std::string_view) { return Status::OK(); }, options)
             .ok()) {
      state.SkipWithError("render failed");
    }
  }
}
BENCHMARK(RenderDataFileText)
    ->ArgName("threads")
    ->DenseRange(1, 8)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
