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
#include "internal/spreadsheet/test_archive.h"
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

// A store that keeps the import's rows in memory and writes nothing, for measuring what the
// import itself costs, the data file's work left out.
class MemoryStore : public storage::CustomerStorage {
 public:
  explicit MemoryStore(models::Edition edition) : edition_(edition) {}
  Status CreateCustomer(models::Customer, std::string*) override { return Unused(); }
  Status CustomerExists(const models::Customer&, bool*) override { return Unused(); }
  Status DeleteCustomer(const std::string&) override { return Unused(); }
  Status GetAllCustomers(std::vector<models::Customer>*) override { return Unused(); }
  Status GetCustomerByID(const std::string&, std::optional<models::Customer>*) override {
    return Unused();
  }
  Status UpdateCustomer(const std::string&, const models::UpdateCustomerRequest&) override {
    return Unused();
  }
  Status UpdateCustomers(const std::vector<std::string>&, const models::UpdateCustomerRequest&,
                         std::size_t*) override {
    return Unused();
  }
  storage::CustomerImport NewImport() override {
    return storage::CustomerImport(edition_, clock_time::Now);
  }
  Status ImportCustomers(storage::CustomerImport rows, ImportResult* result) override {
    *result = ImportResult();
    result->imported = static_cast<int>(rows.size());
    result->duplicates = rows.duplicates();
    rows_.emplace(std::move(rows));
    return Status::OK();
  }
  Status RemoveUnchanged(const std::vector<std::pair<std::string, std::string>>&,
                         RemovalResult*) override {
    return Unused();
  }

 private:
  static Status Unused() { return Status::Invalid("not used by the import"); }
  const models::Edition edition_;
  std::optional<storage::CustomerImport> rows_;
};

// The store imported into: the data file, empty or already holding every row of the upload
// (imported once before, unmeasured), or a store that only keeps the rows.
enum class Store { kFile, kFileHoldingTheUpload, kMemory };

// An upload: a fixture's file, or content made up here in the shape of a hostile file.
struct Upload {
  std::string filename;
  std::string content;
  int status;  // the reply it must get
};

Upload Fixture(const char* path) {
  return {fs::path(path).filename().string(), ReadFile(fs::path(FIXTURES_DIR) / path), 200};
}

// The request: the plain import, the preview, or the import with choices (options given).
enum class Request { kPlain, kPreview, kWithChoices };
constexpr const char* kChoices = R"({"duplicateRule":"name+version"})";

void Import(benchmark::State& state, Upload (*make_upload)(), models::Edition edition,
            Store store_kind, Request request_kind = Request::kPlain) {
  // The allocator as the server's start-up sets it: buffers of a megabyte and more are mapped,
  // so that they are returned on release.
  ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
  ::mallopt(M_ARENA_MAX, 4);
  Upload upload = make_upload();
  const double upload_size = static_cast<double>(upload.content.size());
  const std::string boundary = "bench-boundary-7d1f";
  char folder_pattern[] = "/tmp/import-bench-XXXXXX";
  const fs::path folder = ::mkdtemp(folder_pattern);
  const fs::path body_file = folder / "upload";
  std::ofstream body(body_file, std::ios::binary);
  if (request_kind != Request::kPlain) {
    body << "--" << boundary << "\r\nContent-Disposition: form-data; name=\"options\"\r\n\r\n"
         << (request_kind == Request::kWithChoices ? kChoices : "{}") << "\r\n";
  }
  body << "--" << boundary << "\r\nContent-Disposition: form-data; name=\"file\"; filename=\""
       << upload.filename << "\"\r\nContent-Type: application/octet-stream\r\n\r\n"
       << upload.content << "\r\n--" << boundary << "--\r\n";
  body.close();
  std::string().swap(upload.content);
  std::int64_t imported = 0;
  long peak_kib = 0;
  std::uintmax_t store_bytes = 0;
  // The status of one import of the upload through handler.
  const auto import_upload = [&](const handlers::CustomerHandler& handler) {
    web::Request request;
    request.method = "POST";
    request.path = "/api/customers/import";
    request.header.Set("Content-Type", "multipart/form-data; boundary=" + boundary);
    request.body = std::make_shared<FileBody>(body_file);
    web::ResponseWriter writer;
    if (request_kind == Request::kPreview) {
      handler.PreviewImport(writer, request);
    } else {
      handler.ImportCustomers(writer, request);
    }
    return writer.status();
  };
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(folder / "data");
    std::unique_ptr<storage::CustomerStorage> store;
    if (store_kind == Store::kMemory) {
      store = std::make_unique<MemoryStore>(edition);
    } else {
      store = storage::NewCustomerStorage((folder / "data" / "customers.json").string(), edition);
    }
    handlers::CustomerHandler handler(*store, edition, (folder / "data" / "imports").string());
    if (store_kind == Store::kFileHoldingTheUpload && import_upload(handler) != upload.status) {
      state.SkipWithError("unexpected reply");
    }
    const long resting_kib = ResetPeakMemory();
    state.ResumeTiming();
    if (import_upload(handler) != upload.status) state.SkipWithError("unexpected reply");
    ++imported;
    state.PauseTiming();
    peak_kib = std::max(peak_kib, PeakMemoryKiB() - resting_kib);
    std::error_code no_store;
    store_bytes = fs::file_size(folder / "data" / "customers.json", no_store);
    if (no_store) store_bytes = 0;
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

Upload Csv50k() { return Fixture("csv/large_50k.csv"); }
Upload Xlsx50k() { return Fixture("xlsx/xlsxwriter_large_50k.xlsx"); }

// Hostile shapes: files whose rows or cells cost far more memory than their bytes, naively read.

// 5 MB of rows of two empty fields.
Upload CsvOfEmptyPairs() {
  std::string content;
  for (int i = 0; i < 2500000; ++i) content += ",\n";
  return {"pairs.csv", std::move(content), 200};
}

// 40 MB of GB18030 rows ("客户,产品,描述" with a number, 1,000 different rows).
Upload CsvInGb18030() {
  const std::string row_head = "\xBF\xCD\xBB\xA7";     // 客户
  const std::string product = "\xB2\xFA\xC6\xB7";      // 产品
  const std::string description = "\xC3\xE8\xCA\xF6";  // 描述
  std::string content;
  for (int i = 0; content.size() < (size_t{40} << 20); ++i) {
    const std::string n = std::to_string(i % 1000);
    content += row_head + n + "," + product + n + "," + description + n + "\n";
  }
  return {"gb18030.csv", std::move(content), 200};
}

// A workbook whose shared strings part is millions of empty strings: refused, as the strings
// would cost far more than the upload.
Upload XlsxOfEmptySharedStrings() {
  std::string strings;
  strings.reserve(size_t{250} << 20);
  for (int i = 0; i < 50000000; ++i) strings += "<si/>";
  return {"strings.xlsx",
          spreadsheet::OneSheetWorkbook("<row><c t=\"s\"><v>0</v></c></row>", "", strings).Bytes(),
          400};
}

// A workbook of a thousand rows whose one cell lies in column XFD.
Upload XlsxOfCellsInColumnXfd() {
  std::string rows;
  for (int r = 1; r <= 1000; ++r) {
    rows += "<row r=\"" + std::to_string(r) + "\"><c r=\"XFD" + std::to_string(r) +
            "\"><v>1</v></c></row>";
  }
  return {"wide.xlsx", spreadsheet::OneSheetWorkbook(rows).Bytes(), 200};
}

// A workbook of 10,000,000 cells: a million rows of ten numbers.
Upload XlsxOfTenMillionCells() {
  std::string rows;
  const std::string row = "<row>" + [] {
    std::string cells;
    for (int c = 0; c < 10; ++c) cells += "<c><v>1</v></c>";
    return cells;
  }() + "</row>";
  rows.reserve(row.size() * 1000000);
  for (int r = 0; r < 1000000; ++r) rows += row;
  return {"cells.xlsx", spreadsheet::OneSheetWorkbook(rows).Bytes(), 200};
}

constexpr auto kServer = models::Edition::kServer;
constexpr auto kBasic = models::Edition::kServerBasic;

BENCHMARK_CAPTURE(Import, csv_50k_server, Csv50k, kServer, Store::kFile)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK_CAPTURE(Import, xlsx_50k_server, Xlsx50k, kServer, Store::kFile)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK_CAPTURE(Import, csv_50k_basic, Csv50k, kBasic, Store::kFile)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
// Every row a duplicate of a stored record.
BENCHMARK_CAPTURE(Import, xlsx_50k_again_server, Xlsx50k, kServer, Store::kFileHoldingTheUpload)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
// The preview and the import with choices of the same files.
BENCHMARK_CAPTURE(Import, csv_50k_preview_server, Csv50k, kServer, Store::kFile, Request::kPreview)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK_CAPTURE(Import, xlsx_50k_preview_server, Xlsx50k, kServer, Store::kFile,
                  Request::kPreview)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK_CAPTURE(Import, csv_50k_choices_server, Csv50k, kServer, Store::kFile,
                  Request::kWithChoices)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK_CAPTURE(Import, xlsx_50k_choices_server, Xlsx50k, kServer, Store::kFile,
                  Request::kWithChoices)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
// The import alone: the rows handed to a store that only keeps them.
BENCHMARK_CAPTURE(Import, xlsx_50k_memory_store, Xlsx50k, kServer, Store::kMemory)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK_CAPTURE(Import, csv_50k_memory_store, Csv50k, kServer, Store::kMemory)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK_CAPTURE(Import, hostile_csv_empty_pairs, CsvOfEmptyPairs, kBasic, Store::kFile)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(Import, hostile_csv_gb18030, CsvInGb18030, kBasic, Store::kFile)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(Import, hostile_xlsx_empty_shared_strings, XlsxOfEmptySharedStrings, kBasic,
                  Store::kFile)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(Import, hostile_xlsx_cells_in_column_xfd, XlsxOfCellsInColumnXfd, kBasic,
                  Store::kFile)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(Import, hostile_xlsx_ten_million_cells, XlsxOfTenMillionCells, kBasic,
                  Store::kFile)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
