// The data files as a hand edit or a damaged disk may leave them: the input is the content of
// customers.json and of followups.json, read through both stores.

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "internal/storage/customer_storage.h"
#include "internal/storage/followup_storage.h"

namespace {

const std::string& DataFilePath() {
  static const std::string path = [] {
    const char* tmpdir = std::getenv("TMPDIR");
    std::string dir = tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp";
    return dir + "/data_file_fuzz." + std::to_string(::getpid()) + ".json";
  }();
  return path;
}

void WriteFile(const std::string& path, std::string_view content) {
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) std::abort();
  if (std::fwrite(content.data(), 1, content.size(), file) != content.size()) std::abort();
  std::fclose(file);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string& path = DataFilePath();
  WriteFile(path, fuzz::AsText(data, size));
  clock_time::Clock fixed_now = [] { return clock_time::Time::FromUnix(1700000000, 0, 28800); };

  for (models::Edition edition : {models::Edition::kServer, models::Edition::kServerBasic}) {
    std::unique_ptr<storage::CustomerStorage> customers =
        storage::NewCustomerStorage(path, edition, fixed_now);
    std::vector<models::Customer> all;
    (void)customers->GetAllCustomers(&all);
  }
  std::unique_ptr<storage::FollowUpStorage> follow_ups =
      storage::NewFollowUpStorage(path, fixed_now);
  std::vector<models::FollowUp> all;
  (void)follow_ups->GetAllFollowUps(&all);
  std::vector<models::FollowUp> pending;
  (void)follow_ups->GetPendingNotifications(&pending);
  ::unlink(path.c_str());
  return 0;
}
