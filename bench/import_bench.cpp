// Measures importing the 50,000-row fixtures into an empty store through the import handler:
// time per import, and the peak resident memory of the import above what the process held before
// it (the request body read as it arrives, as the server hands it over, here from a file)
// against four times the upload plus the store.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "internal/handlers/customer_handler.h"
#include "internal/storage/customer_storage.h"
#include "internal/web/server.h"

namespace {

namespace fs = std::filesystem;

long PeakMemoryKiB();

// Hands memory freed by earlier iterations back to the system, so that it does not count towards
// this one, and resets the kernel's high-water mark of this process's resident memory to what
// it holds now, which it returns.
long ResetPeakMemory() {
  ::malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";
  return PeakMemoryKiB();
}

long PeakMemoryKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// A request body read from a file as it is asked for, as the server reads one from the client.
class FileBody : public web::RequestBody {
 public:
  explicit FileBody(const fs::path& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~FileBody() override { ::close(fd_); }
  FileBody(const FileBody&) = delete;
  FileBody& operator=(const FileBody&) = delete;

  std::optional<std::size_t> Read(char* buffer, std::size_t size) override {
    ssize_t got = ::read(fd_, buffer, size);
    if (got < 0) return std::nullopt;
    return static_cast<std::size_t>(got);
  }

 private:
  int fd_;
};

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void Import(benchmark::State& state, const char* fixture, models::Edition edition) {
  const fs::path path = fs::path(FIXTURES_DIR) / fixture;
  std::string upload = ReadFile(path);
  const double upload_size = static_cast<double>(upload.size());
  const std::string boundary = "bench-boundary-7d1f";
  const std::string body =
      "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
      path.filename().string() + "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + upload +
      "\r\n--" + boundary + "--\r\n";
  std::string().swap(upload);
  char folder_pattern[] = "/tmp/import-bench-XXXXXX";
  const fs::path folder = ::mkdtemp(folder_pattern);
  const fs::path body_file = folder / "upload";
  std::ofstream(body_file, std::ios::binary) << body;
  std::int64_t imported = 0;
  long peak_kib = 0;
  std::uintmax_t store_bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(folder / "data");
    const long resting_kib = ResetPeakMemory();
    auto store =
        storage::NewCustomerStorage((folder / "data" / "customers.json").string(), edition);
    handlers::CustomerHandler handler(*store, edition);
    web::Request request;
    request.method = "POST";
    request.path = "/api/customers/import";
    request.header.Set("Content-Type", "multipart/form-data; boundary=" + boundary);
    request.body = std::make_shared<FileBody>(body_file);
    web::ResponseWriter writer;
    state.ResumeTiming();
    handler.ImportCustomers(writer, request);
    if (writer.status() != 200) state.SkipWithError("import failed");
    ++imported;
    state.PauseTiming();
    peak_kib = std::max(peak_kib, PeakMemoryKiB() - resting_kib);
    store_bytes = fs::file_size(folder / "data" / "customers.json");
    state.ResumeTiming();
  }
  fs::remove_all(folder);
  state.counters["upload_MiB"] = upload_size / (1 << 20);
  state.counters["store_MiB"] = static_cast<double>(store_bytes) / (1 << 20);
  state.counters["peak_MiB"] = static_cast<double>(peak_kib) / 1024;
  // The target: peak memory below four times the upload plus the store.
  state.counters["budget_MiB"] = (4.0 * upload_size + static_cast<double>(store_bytes)) / (1 << 20);
  state.counters["imports"] = static_cast<double>(imported);
}

BENCHMARK_CAPTURE(Import, csv_50k_server, "csv/large_50k.csv", models::Edition::kServer)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK_CAPTURE(Import, xlsx_50k_server, "xlsx/xlsxwriter_large_50k.xlsx",
                  models::Edition::kServer)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK_CAPTURE(Import, csv_50k_basic, "csv/large_50k.csv", models::Edition::kServerBasic)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
