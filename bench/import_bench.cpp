// Measures importing the 50,000-row fixtures into an empty store through the import handler:
// time per import and the process's peak memory against the upload's size.

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "internal/handlers/customer_handler.h"
#include "internal/storage/customer_storage.h"
#include "internal/web/server.h"

namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void Import(benchmark::State& state, const char* fixture, models::Edition edition) {
  const fs::path path = fs::path(FIXTURES_DIR) / fixture;
  const std::string upload = ReadFile(path);
  const std::string boundary = "bench-boundary-7d1f";
  const std::string body = "--" + boundary +
                           "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
                           path.filename().string() +
                           "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + upload +
                           "\r\n--" + boundary + "--\r\n";
  char folder_pattern[] = "/tmp/import-bench-XXXXXX";
  const fs::path folder = ::mkdtemp(folder_pattern);
  std::int64_t imported = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(folder / "data");
    auto store = storage::NewCustomerStorage((folder / "data" / "customers.json").string(), edition);
    handlers::CustomerHandler handler(*store, edition);
    web::Request request;
    request.method = "POST";
    request.path = "/api/customers/import";
    request.header.Set("Content-Type", "multipart/form-data; boundary=" + boundary);
    request.body = web::MemoryBody(body);
    web::ResponseWriter writer;
    state.ResumeTiming();
    handler.ImportCustomers(writer, request);
    if (writer.status() != 200) state.SkipWithError("import failed");
    ++imported;
  }
  fs::remove_all(folder);
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["upload_MiB"] = static_cast<double>(upload.size()) / (1 << 20);
  state.counters["peak_rss_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024;
  state.counters["imports"] = static_cast<double>(imported);
}

BENCHMARK_CAPTURE(Import, csv_50k_server, "csv/large_50k.csv", models::Edition::kServer)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK_CAPTURE(Import, xlsx_50k_server, "xlsx/xlsxwriter_large_50k.xlsx", models::Edition::kServer)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK_CAPTURE(Import, csv_50k_basic, "csv/large_50k.csv", models::Edition::kServerBasic)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
