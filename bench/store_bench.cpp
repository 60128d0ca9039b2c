// Measures the store operations every request pays for: listing, reading one and creating one
// customer in a store of 50,000 records.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>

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
    std::vector<models::Customer> rows(50000);
    for (std::size_t i = 0; i < rows.size(); ++i) {
      rows[i].CustomerName = "北京某某科技有限公司 " + std::to_string(i);
      rows[i].IntendedProduct = "打印机";
      rows[i].Version = "3.10";
      rows[i].Description = "卡纸问题，需要更换搓纸轮 " + std::to_string(i);
      rows[i].Solution = "更换搓纸轮";
      rows[i].Type = "硬件";
      rows[i].Module = "进纸器";
      rows[i].StatusProgress = "已解决";
      rows[i].Reporter = "张伟";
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
