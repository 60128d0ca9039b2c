/*
 * Checks the table-driven reading, changing and writing of records by comparing exact JSON texts.
 * Most cases take one path: a literal is parsed, decoded into a record, altered by a decoded
 * change and written back through a json::Writer, so that a lost member, a wrong order or a stray
 * write shows as a difference in text. Customers and follow-ups go through their own functions,
 * while a small local record exercises extension members and the compile-time checks on tables.
 * The last test covers how the edition narrows what a creation body sets.
 */
#include "models/members.h"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>

#include "internal/json/json.h"
#include "models/customer.h"
#include "models/edition.h"
#include "models/followup.h"

namespace models {
namespace {

// A text that does not parse marks the test as failed and shows the text, but the caller still
// gets a value and runs on, because a function that returns one cannot use ASSERT_TRUE.
json::Value Parsed(const std::string& text) {
  json::Value value;
  EXPECT_TRUE(json::ParseWhole(text, &value).ok()) << text;
  return value;
}

template <typename Record, typename Write>
std::string Written(const Record& record, Write write) {
  // The writer puts its output into text, so text has to exist before it and is returned only
  // after the write.
  std::string text;
  json::Writer writer(text);
  write(writer, record);
  return text;
}

// Compared byte for byte with what is written, so it has no spaces and keeps the written order.
// The values all differ, so two swapped members cannot pass, and the half second and the +08:00
// offset must survive the round trip.
constexpr const char* kCustomerText =
    R"({"id":"c1","createdAt":"2024-05-01T09:30:00.5+08:00","customerName":"n",)"
    R"("intendedProduct":"p","version":"v","description":"d","solution":"s","type":"t",)"
    R"("module":"m","statusProgress":"sp","reporter":"r"})";

// completedAt and outcome are left out on purpose of the comparison: the round trip shows that
// they are not written while unset, and the change cases below show where they appear once set.
constexpr const char* kFollowUpText =
    R"({"id":"f1","createdAt":"2024-05-01T09:30:00+08:00","customerName":"n",)"
    R"("dealStatus":"ds","customerLevel":"cl","industry":"i",)"
    R"("followUpTime":"2024-06-01T10:00:00Z","notificationSent":false})";

TEST(MembersTest, RecordsReadAndWriteEveryMemberInMemberOrder) {
  Customer customer;
  ASSERT_TRUE(DecodeCustomer(Parsed(kCustomerText), &customer).ok());
  EXPECT_EQ(Written(customer, WriteCustomer), kCustomerText);
  FollowUp follow_up;
  ASSERT_TRUE(DecodeFollowUp(Parsed(kFollowUpText), &follow_up).ok());
  EXPECT_EQ(Written(follow_up, WriteFollowUp), kFollowUpText);
}

// A change body, and the member text it turns into another (none when it changes nothing).
struct ChangeCase {
  const char* body;
  const char* member_before;
  const char* member_after;
};

// record_text after decoding it, applying the change body and writing it again.
template <typename Record, typename Change>
std::string AfterChange(const char* record_text, const char* body,
                        Status (*decode)(const json::Value&, Record*),
                        Status (*decode_change)(const json::Value&, Change*),
                        void (*apply)(const Change&, Record*),
                        void (*write)(json::Writer&, const Record&)) {
  // Record and Change are deduced from the functions passed in, so a decoder paired with the apply
  // or write function of another record type does not compile.
  Record record;
  EXPECT_TRUE(decode(Parsed(record_text), &record).ok());
  Change change;
  EXPECT_TRUE(decode_change(Parsed(body), &change).ok()) << body;
  apply(change, &record);
  return Written(record, write);
}

// record_text with the case's member text replaced.
std::string Expected(std::string record_text, const ChangeCase& c) {
  // An empty member_before marks a body that must leave the record as it was, such as one that
  // names only id and createdAt.
  if (*c.member_before == '\0') return record_text;
  // For the body {"version":"X"} this turns "version":"v" into "version":"X" and keeps the rest.
  // member_before must occur in record_text: replace throws std::out_of_range when find gives
  // npos.
  return record_text.replace(record_text.find(c.member_before), std::string(c.member_before).size(),
                             c.member_after);
}

// Each change body sets the one member it names and leaves every other as it was.
TEST(MembersTest, ACustomerChangeSetsExactlyTheMembersItHolds) {
  // The last body names id and createdAt, which a change cannot set: it must still decode without
  // error and leave both as they were.
  const ChangeCase cases[] = {
      {R"({"customerName":"X"})", R"("customerName":"n")", R"("customerName":"X")"},
      {R"({"intendedProduct":"X"})", R"("intendedProduct":"p")", R"("intendedProduct":"X")"},
      {R"({"version":"X"})", R"("version":"v")", R"("version":"X")"},
      {R"({"description":"X"})", R"("description":"d")", R"("description":"X")"},
      {R"({"solution":"X"})", R"("solution":"s")", R"("solution":"X")"},
      {R"({"type":"X"})", R"("type":"t")", R"("type":"X")"},
      {R"({"module":"X"})", R"("module":"m")", R"("module":"X")"},
      {R"({"statusProgress":"X"})", R"("statusProgress":"sp")", R"("statusProgress":"X")"},
      {R"({"reporter":"X"})", R"("reporter":"r")", R"("reporter":"X")"},
      {R"({"id":"X","createdAt":"2020-01-01T00:00:00Z"})", "", ""},
  };
  // AfterChange decodes the record anew for each case, so changes do not pile up and the order of
  // the cases does not matter.
  for (const ChangeCase& c : cases) {
    EXPECT_EQ(AfterChange(kCustomerText, c.body, DecodeCustomer, DecodeUpdateCustomerRequest,
                          ApplyCustomerChange, WriteCustomer),
              Expected(kCustomerText, c))
        << c.body;
  }
}

TEST(MembersTest, AFollowUpChangeSetsExactlyTheMembersItHolds) {
  // Where a case sets completedAt or outcome, the member replaced is notificationSent, by itself
  // plus the new one, which pins the new member's place at the end. A followUpTime that is no time
  // and an empty completedAt both decode without error and change nothing.
  const ChangeCase cases[] = {
      {R"({"customerName":"X"})", R"("customerName":"n")", R"("customerName":"X")"},
      {R"({"dealStatus":"X"})", R"("dealStatus":"ds")", R"("dealStatus":"X")"},
      {R"({"customerLevel":"X"})", R"("customerLevel":"cl")", R"("customerLevel":"X")"},
      {R"({"industry":"X"})", R"("industry":"i")", R"("industry":"X")"},
      {R"({"followUpTime":"2025-01-02T03:04:05+08:00"})",
       R"("followUpTime":"2024-06-01T10:00:00Z")", R"("followUpTime":"2025-01-02T03:04:05+08:00")"},
      {R"({"followUpTime":"tomorrow"})", "", ""},
      {R"({"notificationSent":true})", R"("notificationSent":false)", R"("notificationSent":true)"},
      {R"({"completedAt":"2025-01-02T03:04:05Z"})", R"("notificationSent":false)",
       R"("notificationSent":false,"completedAt":"2025-01-02T03:04:05Z")"},
      {R"({"completedAt":""})", "", ""},
      {R"({"outcome":"X"})", R"("notificationSent":false)",
       R"("notificationSent":false,"outcome":"X")"},
      {R"({"id":"X","createdAt":"2020-01-01T00:00:00Z"})", "", ""},
  };
  for (const ChangeCase& c : cases) {
    EXPECT_EQ(AfterChange(kFollowUpText, c.body, DecodeFollowUp, DecodeUpdateFollowUpRequest,
                          ApplyFollowUpChange, WriteFollowUp),
              Expected(kFollowUpText, c))
        << c.body;
  }
}

// A small record with an extension member, as a record type gains one after its files exist.
struct Contact {
  std::string ID;
  std::string Name;
  std::string Phone;
  // The zero time stands for unset: a stored 0001-01-01T00:00:00Z is not written back.
  clock_time::Time MetAt;
};
// An empty optional means that the body did not name the member, which differs from an empty text:
// {} keeps the phone, {"phone":""} clears it.
struct ContactChange {
  std::optional<std::string> Name;
  std::optional<std::string> Phone;
  // Held as text until the change is applied, so that an empty text can unset the time and an
  // unreadable one can leave it, without either failing the decode.
  std::optional<std::string> MetAt;
};
// The null change pointer keeps id out of reach of a change. The extensions stand after the
// original members, as WellFormed demands.
constexpr auto kContactMembers = std::to_array<Member<Contact, ContactChange>>({
    {"id", &Contact::ID, nullptr, {}},
    {"name", &Contact::Name, &ContactChange::Name, {}},
    {"phone", &Contact::Phone, &ContactChange::Phone, {.origin = Origin::kExtension}},
    {"metAt", &Contact::MetAt, &ContactChange::MetAt, {.origin = Origin::kExtension}},
});
static_assert(WellFormed(kContactMembers));
// name and phone count here; id has no change member and metAt is a time. With the original texts
// alone phone drops out too, which leaves 1.
static_assert(CountChangeableTexts(kContactMembers) == 2);
static_assert(CountChangeableTexts(kContactMembers, Texts::kOriginal) == 1);

void WriteContact(json::Writer& writer, const Contact& contact) {
  WriteMembers(writer, contact, kContactMembers);
}

// A record file's text, and the text it is written as after a change body.
TEST(ExtensionMemberTest, WrittenOnlyWhenSetAfterTheOriginalMembers) {
  // The fourth case stores phone first and gets it back last, since the order written is the
  // table's and not the file's. Emptying phone removes its key altogether.
  const struct {
    const char* stored;
    const char* change;
    const char* written;
  } cases[] = {
      {R"({"id":"a","name":"n"})", "{}", R"({"id":"a","name":"n"})"},
      {R"({"id":"a","name":"n"})", R"({"phone":"1"})", R"({"id":"a","name":"n","phone":"1"})"},
      {R"({"id":"a","name":"n","phone":"1"})", "{}", R"({"id":"a","name":"n","phone":"1"})"},
      {R"({"phone":"1","id":"a","name":"n"})", R"({"name":"m"})",
       R"({"id":"a","name":"m","phone":"1"})"},
      {R"({"id":"a","name":"n","phone":"1"})", R"({"phone":""})", R"({"id":"a","name":"n"})"},
      // A time extension: written only when not the zero time; the empty text unsets it, a text
      // that is no time leaves it.
      {R"({"id":"a","name":"n"})", R"({"metAt":"2024-05-01T09:30:00+08:00"})",
       R"({"id":"a","name":"n","metAt":"2024-05-01T09:30:00+08:00"})"},
      {R"({"id":"a","name":"n","metAt":"2024-05-01T09:30:00Z"})", R"({"metAt":"soon"})",
       R"({"id":"a","name":"n","metAt":"2024-05-01T09:30:00Z"})"},
      {R"({"id":"a","name":"n","metAt":"2024-05-01T09:30:00Z"})", R"({"metAt":""})",
       R"({"id":"a","name":"n"})"},
      {R"({"id":"a","name":"n","metAt":"0001-01-01T00:00:00Z"})", "{}", R"({"id":"a","name":"n"})"},
  };
  for (const auto& c : cases) {
    Contact contact;
    ASSERT_TRUE(DecodeMembers(Parsed(c.stored), &contact, kContactMembers).ok()) << c.stored;
    ContactChange change;
    ASSERT_TRUE(DecodeChange(Parsed(c.change), &change, kContactMembers).ok()) << c.change;
    ApplyChange(change, &contact, kContactMembers);
    EXPECT_EQ(Written(contact, WriteContact), c.written) << c.stored << " " << c.change;
  }
  // Stored records are read more strictly than changes: "soon" as metAt fails here, while the same
  // text in a change body above decodes and is ignored.
  Contact contact;
  EXPECT_FALSE(DecodeMembers(Parsed(R"({"phone":1})"), &contact, kContactMembers).ok());
  EXPECT_FALSE(DecodeMembers(Parsed(R"({"metAt":"soon"})"), &contact, kContactMembers).ok());
}

TEST(ExtensionMemberTest, TablesBreakingTheRulesAreRefused) {
  using M = Member<Contact, ContactChange>;
  constexpr Presentation kExtension{.origin = Origin::kExtension};
  // Refused for its order: an extension stands before an original member.
  static_assert(!WellFormed(std::to_array<M>({
      {"phone", &Contact::Phone, &ContactChange::Phone, kExtension},
      {"name", &Contact::Name, &ContactChange::Name, {}},
  })));
  // Refused for the repeated key, though the two entries point at different fields.
  static_assert(!WellFormed(std::to_array<M>({
      {"name", &Contact::Name, &ContactChange::Name, {}},
      {"name", &Contact::Phone, &ContactChange::Phone, {}},
  })));
  // An extension with a null change member is refused, for a text here and for a time below,
  // whereas the original id may have one.
  static_assert(!WellFormed(std::to_array<M>({
      {"id", &Contact::ID, nullptr, kExtension},
  })));
  static_assert(!WellFormed(std::to_array<M>({
      {"metAt", &Contact::MetAt, nullptr, kExtension},
  })));
  // The original texts leave the extension out; every text keeps it.
  EXPECT_EQ(ChangeableTexts<1>(kContactMembers, Texts::kOriginal)[0], &Contact::Name);
  // The template argument is the size of the result and agrees with the counts asserted beside the
  // table. Index 1 is phone because the texts keep the table's order.
  EXPECT_EQ(ChangeableTexts<2>(kContactMembers)[1], &Contact::Phone);
}

TEST(EditionRulesTest, CreationBodiesSetTheEditionsMembers) {
  const std::string body = kCustomerText;
  Customer full;
  // The body's id and createdAt are passed over without an error, so the record keeps an empty id
  // and the zero time.
  ASSERT_TRUE(DecodeCreateCustomerRequest(Parsed(body), Edition::kServer, &full).ok());
  EXPECT_EQ(Written(full, WriteCustomer),
            R"({"id":"","createdAt":"0001-01-01T00:00:00Z","customerName":"n",)"
            R"("intendedProduct":"p","version":"v","description":"d","solution":"s","type":"t",)"
            R"("module":"m","statusProgress":"sp","reporter":"r"})");
  Customer basic;
  // From the same body this edition takes only customerName and intendedProduct; the other texts
  // stay empty.
  ASSERT_TRUE(DecodeCreateCustomerRequest(Parsed(body), Edition::kServerBasic, &basic).ok());
  EXPECT_EQ(Written(basic, WriteCustomer),
            R"({"id":"","createdAt":"0001-01-01T00:00:00Z","customerName":"n",)"
            R"("intendedProduct":"p","version":"","description":"","solution":"","type":"",)"
            R"("module":"","statusProgress":"","reporter":""})");
  EXPECT_FALSE(
      DecodeCreateCustomerRequest(Parsed(R"({"version":1})"), Edition::kServer, &full).ok());
  // A member this edition does not take is not checked for its type either, so the number that
  // fails the creation above passes here.
  EXPECT_TRUE(
      DecodeCreateCustomerRequest(Parsed(R"({"version":1})"), Edition::kServerBasic, &basic).ok());
}

}  // namespace
}  // namespace models
