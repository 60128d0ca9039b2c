// The description of the records the screen builds its views from, as every program answers it.

#include <boost/json.hpp>

#include "tests/api_client.h"

namespace customer_api {
namespace {

// The keys of a JSON array of strings, or of the "key" of each object of one.
std::vector<std::string> Keys(const boost::json::value& list) {
  std::vector<std::string> keys;
  for (const boost::json::value& item : list.as_array()) {
    // Both list shapes reduce to the same result: ["phone"] and [{"key": "phone"}] each give
    // {"phone"}. An element that is neither a string nor an object with a string "key" makes
    // Boost.JSON throw, so a malformed list fails the test instead of being skipped.
    keys.emplace_back(item.is_string() ? item.as_string() : item.at("key").as_string());
  }
  return keys;
}

// The pointer refers into schema, so schema has to outlive it. Null means that no record type has
// that name, which the test expects of programs without follow-ups.
const boost::json::value* RecordType(const boost::json::value& schema, std::string_view name) {
  for (const boost::json::value& type : schema.at("recordTypes").as_array()) {
    if (type.at("name").as_string() == name) return &type;
  }
  return nullptr;
}

// The texts a person enters, in member order, the contact details and the owner (extensions)
// last: what a creation sets in server and server-login.
const std::vector<std::string> kTexts = {
    "customerName", "intendedProduct", "version",        "description", "solution",
    "type",         "module",          "statusProgress", "reporter",    "contactPerson",
    "phone",        "wechat",          "owner",
};
// The original texts in member order: the import columns and duplicate key of the editions
// that follow the record's order.
const std::vector<std::string> kInMemberOrder = {"customerName", "intendedProduct", "version",
                                                 "description",  "solution",        "type",
                                                 "module",       "statusProgress",  "reporter"};
// The same nine keys as kInMemberOrder, with intendedProduct moved from second place to last.
// Vector comparison is sensitive to order, so the two lists are not interchangeable.
const std::vector<std::string> kProductLast = {"customerName",   "version",  "description",
                                               "solution",       "type",     "module",
                                               "statusProgress", "reporter", "intendedProduct"};

// The members expected of customers in every program, even where a creation sets only two of them.
// The two leading keys put customerName at index 2, which the label checks below depend on.
std::vector<std::string> CustomerKeys() {
  std::vector<std::string> keys = {"id", "createdAt"};
  keys.insert(keys.end(), kTexts.begin(), kTexts.end());
  return keys;
}

// Each program describes its records and its own rules for them.
TEST(SchemaTest, EachProgramDescribesItsRecordsAndRules) {
  const struct {
    const char* program;
    bool login;
    bool follow_ups;
    std::vector<std::string> creation;
    std::vector<std::string> import_columns;
    std::vector<std::string> duplicate_key;
  } cases[] = {
      {"server", true, true, kTexts, kProductLast, {"description"}},
      {"server-login", true, false, kTexts, kInMemberOrder, {"description"}},
      {"server-basic",
       false,
       false,
       {"customerName", "intendedProduct"},
       kInMemberOrder,
       kInMemberOrder},
  };
  // A failed ASSERT leaves the whole test, so the remaining programs are not tried; a failed
  // EXPECT lets the loop go on.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    Client client(c.program);
    const HttpResponse r = client.Call("GET", "/api/schema");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    // The parsed value owns everything that customers and follow_ups point to, so it stays in
    // scope for the rest of the iteration.
    const boost::json::value schema = boost::json::parse(r.body);
    EXPECT_EQ(schema.at("edition").as_string(), c.program);
    EXPECT_EQ(schema.at("login").as_bool(), c.login);
    const boost::json::value* customers = RecordType(schema, "customers");
    ASSERT_NE(customers, nullptr);
    EXPECT_EQ(Keys(customers->at("members")), CustomerKeys());
    EXPECT_EQ(Keys(customers->at("creationMembers")), c.creation);
    EXPECT_EQ(Keys(customers->at("importColumns")), c.import_columns);
    EXPECT_EQ(Keys(customers->at("duplicateKey")), c.duplicate_key);
    // Each filter is flattened to "param=key", so one comparison covers the query parameter, the
    // member it selects on and the order. Only status differs from its member's name, giving
    // "status=statusProgress".
    std::vector<std::string> filters;
    for (const boost::json::value& filter : customers->at("filters").as_array()) {
      filters.emplace_back(std::string(filter.at("param").as_string()) + "=" +
                           std::string(filter.at("key").as_string()));
    }
    EXPECT_EQ(filters, (std::vector<std::string>{"status=statusProgress", "type=type",
                                                 "reporter=reporter", "owner=owner"}));
    const boost::json::value& name = customers->at("members").as_array()[2];
    EXPECT_EQ(name.at("labels").at("zh-CN").as_string(), "客户名称");
    EXPECT_EQ(name.at("labels").at("en").as_string(), "Customer name");
    EXPECT_EQ(name.at("kind").as_string(), "text");
    EXPECT_EQ(name.at("origin").as_string(), "original");
    const boost::json::value* follow_ups = RecordType(schema, "followups");
    // Checks both directions: the type must be there where follow_ups is set and absent where it
    // is not.
    ASSERT_EQ(follow_ups != nullptr, c.follow_ups);
    if (follow_ups != nullptr) {
      EXPECT_EQ(Keys(follow_ups->at("members")),
                (std::vector<std::string>{"id", "createdAt", "customerName", "dealStatus",
                                          "customerLevel", "industry", "followUpTime",
                                          "notificationSent", "completedAt", "outcome", "owner"}));
      // Index 8 is completedAt in the list above, counting id as 0; a member inserted before it
      // shifts this index.
      const boost::json::value& done = follow_ups->at("members").as_array()[8];
      EXPECT_EQ(done.at("kind").as_string(), "time");
      EXPECT_EQ(done.at("origin").as_string(), "extension");
      EXPECT_TRUE(done.at("changeable").as_bool());
    }
    EXPECT_EQ(client.Call("POST", "/api/schema").status, 405);
    if (c.login) {
      // Sent through the program instead of the client's Call, this request is expected to be
      // refused as not logged in.
      const HttpResponse anonymous = client.program().Request("GET", "/api/schema");
      EXPECT_EQ(anonymous.status, 401);
    }
  }
}

}  // namespace
}  // namespace customer_api
