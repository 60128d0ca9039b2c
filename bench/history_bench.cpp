// Measures what the history costs: creating a customer in a store of 10,000 records with the
// history on and off, side by side (the target: at most 10% more with it on), and, in a history
// of 1,000,000 entries, opening it, listing one record's history and listing pages of the
// recycle bin (the target: under 10 ms each).
//
//   build/bench/history_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>

#include "bench/sample_customer.h"
#include "internal/history/history_log.h"
#include "internal/storage/customer_storage.h"

namespace {

namespace fs = std::filesystem;

// A store of 10,000 customers, with its history when with_history.
class Store {
 public:
  explicit Store(bool with_history) {
    char pattern[] = "/tmp/history-bench-XXXXXX";
    folder_ = ::mkdtemp(pattern);
    const std::string data_file = (folder_ / "customers.json").string();
    store_ = storage::NewCustomerStorage(data_file, models::Edition::kServer);
    storage::CustomerImport rows = store_->NewImport();
    for (int i = 0; i < 10000; ++i) rows.Add(bench::SampleCustomer(i));
    storage::CustomerStorage::ImportResult result;
    if (!store_->ImportCustomers(std::move(rows), &result).ok()) std::abort();
    if (with_history) {
      history::LogOptions options;
      options.folder = (folder_ / "history").string();
      options.name = "customers";
      options.data_file = data_file;
      if (!history::HistoryLog::Open(std::move(options), &log_).ok()) std::abort();
      store_->File()->SetJournal(log_.get());
    }
  }
  ~Store() {
    store_.reset();
    fs::remove_all(folder_);
  }
  storage::CustomerStorage& store() { return *store_; }

 private:
  fs::path folder_;
  std::unique_ptr<history::HistoryLog> log_;
  std::unique_ptr<storage::CustomerStorage> store_;
};

void CreateAt10000(benchmark::State& state) {
  Store store(state.range(0) != 0);
  int i = 10000;
  for (auto _ : state) {
    if (!store.store().CreateCustomer(bench::SampleCustomer(i++)).ok())
      state.SkipWithError("create failed");
  }
}
BENCHMARK(CreateAt10000)
    ->ArgName("history")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);

// A history of a million entries over 200,000 records: each created, changed three times, and
// one in five deleted, written as the log writes them, 1,000 entries to a save.
class MillionEntries {
 public:
  static constexpr int kRecords = 200000;
  MillionEntries() {
    char pattern[] = "/tmp/history-bench-XXXXXX";
    folder_ = ::mkdtemp(pattern);
    const fs::path history = folder_ / "history";
    fs::create_directories(history);
    std::ofstream out(history / "customers-000000000001.jsonl", std::ios::binary);
    std::string text;
    int in_group = 0;
    std::uint64_t seal = 0;
    const storage::ChangeContext context{.user = "admin", .action = "", .group = "g"};
    auto add = [&](const std::string& id, const std::string& before, const std::string& after) {
      history::AppendEntryLine(text, "2027-01-01T00:00:00Z", context, id, before, after);
      text += '\n';
      ++entries_;
      if (++in_group == 1000) {
        ++seal;
        text += "{\"seal\":" + std::to_string(seal) +
                ",\"inode\":0}\n{\"committed\":" + std::to_string(seal) + "}\n";
        out << text;
        text.clear();
        in_group = 0;
      }
    };
    const std::string record =
        std::string(R"({"id":"ID","createdAt":"2027-01-01T00:00:00Z",)") +
        R"("customerName":"北京某某科技有限公司","intendedProduct":"打印机",)" +
        R"("version":"3.10","description":"卡纸问题，需要更换搓纸轮",)" +
        R"("solution":"更换搓纸轮","type":"硬件","module":"进纸器",)" +
        R"("statusProgress":"已解决","reporter":"张伟"})";
    for (int change = 0; change < 5; ++change) {
      for (int r = 0; r < kRecords; ++r) {
        const std::string id = IdOf(r);
        // Created, then updated, and a fifth of them deleted by the last change.
        if (change == 0) {
          add(id, "", record);
        } else if (change == 4 && r % 5 == 0) {
          add(id, record, "");
        } else {
          add(id, record, record);
        }
      }
    }
    if (in_group != 0) {
      text += "{\"seal\":" + std::to_string(seal + 1) +
              ",\"inode\":0}\n{\"committed\":" + std::to_string(seal + 1) + "}\n";
      out << text;
    }
    out.close();
    history::LogOptions options;
    options.folder = history.string();
    options.name = "customers";
    options.data_file = (folder_ / "customers.json").string();
    const auto start = std::chrono::steady_clock::now();
    if (!history::HistoryLog::Open(std::move(options), &log_).ok()) std::abort();
    open_seconds_ = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  ~MillionEntries() {
    log_.reset();
    fs::remove_all(folder_);
  }
  static std::string IdOf(int r) {
    char id[33];
    std::snprintf(id, sizeof id, "%08x%024d", r * 2654435761u, r);
    return id;
  }
  history::HistoryLog& log() { return *log_; }
  double open_seconds() const { return open_seconds_; }
  std::size_t entries() const { return entries_; }

 private:
  fs::path folder_;
  std::unique_ptr<history::HistoryLog> log_;
  double open_seconds_ = 0;
  std::size_t entries_ = 0;
};

MillionEntries& Million() {
  static MillionEntries million;
  return million;
}

void RecordHistoryOfMillion(benchmark::State& state) {
  MillionEntries& million = Million();
  std::mt19937 random(7);
  std::vector<history::Entry> entries;
  for (auto _ : state) {
    const std::string id =
        MillionEntries::IdOf(static_cast<int>(random() % MillionEntries::kRecords));
    if (!million.log().RecordHistory(id, 100, &entries).ok() || entries.size() != 5) {
      state.SkipWithError("history failed");
    }
  }
  state.counters["entries"] = static_cast<double>(million.log().entries());
  state.counters["open_s"] = million.open_seconds();
}
BENCHMARK(RecordHistoryOfMillion)->Unit(benchmark::kMicrosecond);

void RecycleBinPageOfMillion(benchmark::State& state) {
  MillionEntries& million = Million();
  std::vector<history::Entry> entries;
  std::uint64_t before = 0;
  for (auto _ : state) {
    if (!million.log().Deleted(before, 50, &entries).ok() || (before == 0 && entries.empty())) {
      state.SkipWithError("bin failed");
      break;
    }
    // Page on through the bin, as a screen scrolling down would, then from the top again.
    before = entries.size() == 50 ? entries.back().number : 0;
  }
}
BENCHMARK(RecycleBinPageOfMillion)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
