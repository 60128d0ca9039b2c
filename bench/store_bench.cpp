// Measures the store operations every request pays for: listing, reading one and creating one
// customer in a store of 50,000 records.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>

#include "bench/sample_customer.h"
#include "internal/storage/customer_storage.h"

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

}  // namespace

BENCHMARK_MAIN();
