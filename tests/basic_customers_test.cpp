// The customer API through server-basic (fixed port 8080, so these run one at a time).

#include "tests/customer_api_cases.h"
#include "tests/import_cases.h"

namespace customer_api {
namespace {

INSTANTIATE_TEST_SUITE_P(Programs, EditionTest, ::testing::Values("server-basic"),
                         [](const auto& info) {
                           std::string name = info.param;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });
INSTANTIATE_TEST_SUITE_P(Programs, ImportTest, ::testing::Values("server-basic"),
                         [](const auto&) { return std::string("server_basic"); });

}  // namespace
}  // namespace customer_api
