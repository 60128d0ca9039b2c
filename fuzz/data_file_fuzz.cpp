// The data files as a hand edit or a damaged disk may leave them: the input is the content of
// customers.json and of followups.json, read through both stores, and saved again by a change.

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

// The records as the data file holds them.
std::string Written(const std::vector<models::Customer>& customers) {
  std::string text;
  json::Writer writer(text);
  writer.BeginArray();
  for (const models::Customer& customer : customers) models::WriteCustomer(writer, customer);
  writer.EndArray();
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string& path = DataFilePath();
  WriteFile(path, fuzz::AsText(data, size));
  clock_time::Clock fixed_now = [] { return clock_time::Time::FromUnix(1700000000, 0, 28800); };

  std::unique_ptr<storage::CustomerStorage> listed =
      storage::NewCustomerStorage(path, models::Edition::kServer, fixed_now);
  // Whether arbitrary bytes read is not the question here; a crash or a leak would be.
  std::vector<models::Customer> customers;
  listed->GetAllCustomers(&customers).IgnoreError();
  std::unique_ptr<storage::FollowUpStorage> follow_ups =
      storage::NewFollowUpStorage(path, fixed_now);
  std::vector<models::FollowUp> all;
  follow_ups->GetAllFollowUps(&all).IgnoreError();
  std::vector<models::FollowUp> pending;
  follow_ups->GetPendingNotifications(&pending).IgnoreError();

  // A file that reads must read the same after a change saves it again, or the next change
  // would lose what it held.
  std::unique_ptr<storage::CustomerStorage> in_file_order =
      storage::NewCustomerStorage(path, models::Edition::kServerBasic, fixed_now);
  std::vector<models::Customer> before;
  if (in_file_order->GetAllCustomers(&before).ok() && !before.empty() &&
      in_file_order->UpdateCustomer(before[0].ID, {}).ok()) {
    std::vector<models::Customer> after;
    if (!in_file_order->GetAllCustomers(&after).ok() || Written(after) != Written(before)) {
      std::abort();
    }
  }
  ::unlink(path.c_str());
  return 0;
}
