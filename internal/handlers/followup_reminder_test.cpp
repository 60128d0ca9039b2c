/*
 * Drives the reminder pass of FollowUpHandler with in-memory stores and a scripted robot, then
 * checks what was posted, marked, printed and kept as failures. The fixture builds a handler whose
 * clock stands still and whose post function records each body and asks answer_for_ for the
 * outcome. The fake store goes on listing follow-ups after they are marked, so a later pass meets
 * them again. Changes to the options must be set before MakeHandler, while store contents and
 * answers may change between passes. Output is checked by redirecting the real descriptors into
 * temporary files.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/handlers/followup_handler.h"

namespace handlers {
namespace {

using std::chrono::milliseconds;
using testing::ElementsAre;
using testing::IsEmpty;

// A follow-up store that hands out a fixed list of due follow-ups and records the marks.
class FakeFollowUpStorage : public storage::FollowUpStorage {
 public:
  // Marking a follow-up does not take it off this list, so a second pass gets the same ones again.
  // The pacing and loop tests rely on that.
  std::vector<models::FollowUp> due_;
  // A failing status makes the listing return before its output is written.
  Status listing_ = Status::OK();
  // IDs whose mark fails with an I/O error; such an ID is not added to marked_.
  std::set<std::string> failing_marks_;
  // IDs in the order of their successful marks, so tests can check the sequence as well as the
  // set.
  std::vector<std::string> marked_;

  Status GetPendingNotifications(std::vector<models::FollowUp>* follow_ups) override {
    if (!listing_.ok()) return listing_;
    *follow_ups = due_;
    return Status::OK();
  }
  // An unconditional mark fails the test: the pass has to use MarkNotificationSentIf, which is
  // handed the follow-up as it was posted and can refuse when the stored one differs.
  Status MarkNotificationSent(const std::string& id) override {
    ADD_FAILURE() << "the pass marked " << id << " without comparing";
    return Unused();
  }
  // This fake does no comparing of its own: unless the ID is in failing_marks_, the mark succeeds.
  // The output is set to false first, so a failed mark leaves it false.
  Status MarkNotificationSentIf(const models::FollowUp& posted, bool* marked) override {
    *marked = false;
    if (failing_marks_.contains(posted.ID)) {
      return Status::IoError("open ./data/followups.json: no space");
    }
    marked_.push_back(posted.ID);
    *marked = true;
    return Status::OK();
  }
  // The pass reads each follow-up again before its post: the listed one, unless a test changed
  // or removed it meanwhile.
  Status GetFollowUpByID(const std::string& id,
                         std::optional<models::FollowUp>* follow_up) override {
    // An unknown ID ends as OK with an empty optional, so the caller has to tell a missing
    // follow-up by the value and not by the status.
    follow_up->reset();
    // The test is for the key and not for a value, because an entry holding nullopt stands for a
    // follow-up deleted since the listing. Falling through to due_ would bring it back.
    if (reread_.contains(id)) {
      *follow_up = reread_[id];
      return Status::OK();
    }
    for (const models::FollowUp& f : due_) {
      if (f.ID == id) *follow_up = f;
    }
    return Status::OK();
  }
  // What a second read gives, by ID, in place of the entry in due_.
  std::map<std::string, std::optional<models::FollowUp>> reread_;

  Status CreateFollowUp(models::FollowUp, std::string*) override { return Unused(); }
  Status DeleteFollowUp(const std::string&) override { return Unused(); }
  Status GetAllFollowUps(std::vector<models::FollowUp>*) override { return Unused(); }
  Status UpdateFollowUp(const std::string&, const models::UpdateFollowUpRequest&) override {
    return Unused();
  }
  Status UpdateFollowUps(const std::vector<std::string>&, const models::UpdateFollowUpRequest&,
                         std::size_t*) override {
    return Unused();
  }
  Status CompleteFollowUp(const std::string&, const std::string&,
                          const models::UpdateFollowUpRequest*, models::FollowUp*,
                          models::FollowUp*) override {
    return Unused();
  }

 private:
  // Returns an error without failing the test by itself, unlike the helper of the same name in the
  // customer store.
  static Status Unused() { return Status::Invalid("not used by the reminders"); }
};

// The reminders touch the customer store only for the links of cards, to list the customers.
class UnusedCustomerStorage : public storage::CustomerStorage {
 public:
  // While this is unset, listing the customers fails the test. Only a test that turns on the links
  // of cards needs to fill it.
  std::optional<std::vector<models::Customer>> listing_;

  Status CreateCustomer(models::Customer, std::string*) override { return Unused(); }
  Status CustomerExists(const models::Customer&, bool*) override { return Unused(); }
  Status DeleteCustomer(const std::string&) override { return Unused(); }
  Status GetAllCustomers(std::vector<models::Customer>* customers) override {
    if (!listing_) return Unused();
    *customers = *listing_;
    return Status::OK();
  }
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
  // The return type is not a Status, so this cannot go through Unused(): it records the failure
  // itself and builds an import merely to have something to return.
  storage::CustomerImport NewImport() override {
    ADD_FAILURE() << "the reminders used the customer store";
    return storage::CustomerImport(models::Edition::kServer, clock_time::Now);
  }
  Status ImportCustomers(storage::CustomerImport, ImportResult*) override { return Unused(); }
  Status RemoveUnchanged(const std::vector<std::pair<std::string, std::string>>&,
                         RemovalResult*) override {
    return Unused();
  }

 private:
  // ADD_FAILURE does not end the test, so the caller still gets an error status and the pass runs
  // to its end.
  static Status Unused() {
    ADD_FAILURE() << "the reminders used the customer store";
    return Status::Invalid("not used by the reminders");
  }
};

// What the robot does with one post: the client's outcome and, when that is success, the reply.
struct RobotAnswer {
  // The defaults make up an accepted card, so RobotAnswer{} and a bare {} in the outcome table
  // both mean success.
  Status client = Status::OK();
  notify::PostReply reply{200, R"({"code":0,"msg":"success"})"};
};

// One call of the post function. The times come from the steady clock, so the gaps measured
// between posts are not disturbed when the system time is set.
struct Post {
  std::string url;
  std::string body;
  std::chrono::steady_clock::time_point start;
  std::chrono::steady_clock::time_point end;
};

// Redirects a file descriptor (standard output or error) into a temporary file and gives back
// what was written to it.
class CapturedDescriptor {
 public:
  // Everything buffered is flushed before the switch; otherwise text written earlier would reach
  // the temporary file later and count as captured. The duplicate in saved_ keeps the old
  // destination open for Restore.
  explicit CapturedDescriptor(int fd) : fd_(fd), file_(std::tmpfile()) {
    std::fflush(nullptr);
    saved_ = ::dup(fd_);
    ::dup2(::fileno(file_), fd_);
  }
  // A saved_ of 0 or more means that Finish was not called, so the redirect is still in place and
  // has to be undone here. The inner capture of the loop test ends this way, with its text
  // dropped.
  ~CapturedDescriptor() {
    if (saved_ >= 0) Restore();
    std::fclose(file_);
  }

  // May be called once, since Restore gives up the saved descriptor. It restores first, because
  // that flushes the last output into the file, and then rewinds, because the redirected
  // descriptor shares its position with file_ and the writes have moved it to the end.
  std::string Finish() {
    Restore();
    std::string text;
    std::rewind(file_);
    char buffer[4096];
    while (std::size_t got = std::fread(buffer, 1, sizeof buffer, file_)) text.append(buffer, got);
    return text;
  }

 private:
  // The flush has to come before dup2: text still in the stdio buffers would otherwise go to the
  // real output and be missing from the capture.
  void Restore() {
    std::fflush(nullptr);
    ::dup2(saved_, fd_);
    ::close(saved_);
    saved_ = -1;
  }

  int fd_;
  std::FILE* file_;
  // The duplicate of the original descriptor while the redirect is on, and -1 otherwise.
  int saved_ = -1;
};

// The query at the end lets PostedCard notice an address that was trimmed or rebuilt on its way to
// the post function.
const std::string kWebhook = "https://open.feishu.cn/open-apis/bot/v2/hook/abc-123?x=1";
// This is 2023-11-15 06:13:20 at the +08:00 offset of the fixture's clock, the time the failures
// test expects in its JSON.
constexpr std::int64_t kNowUnixSeconds = 1'700'000'000;
// Limits that never make a post wait.
constexpr notify::PacingLimits kNoPacing{1'000, milliseconds(1), 1'000, milliseconds(1)};

// Left out, the time is the zero Time, which a card with details shows as 0001-01-01 00:00. It
// lies far before the fixture's clock, so the follow-up counts as due.
models::FollowUp DueFollowUp(std::string id, std::string customer_name,
                             clock_time::Time follow_up_time = {}) {
  models::FollowUp follow_up;
  follow_up.ID = std::move(id);
  follow_up.CustomerName = std::move(customer_name);
  follow_up.FollowUpTime = follow_up_time;
  return follow_up;
}

// The card for a customer whose name, as the card escapes it, is escaped_name.
std::string UnsignedCard(std::string_view escaped_name) {
  // Tests compare the whole body, so this also fixes the order of the keys, which is alphabetical
  // at each level (card before msg_type, elements before header). The name goes in already
  // escaped, between the two escaped quotes of the content string.
  return std::string(
             R"({"card":{"elements":[{"tag":"div","text":{"content":"\u003cat id=all\u003e\u003c/at\u003e 请及时跟进 \")") +
         std::string(escaped_name) +
         R"(\"","tag":"lark_md"}}],"header":{"template":"blue","title":{"content":"客户跟进提醒","tag":"plain_text"}}},"msg_type":"interactive"})";
}

// Holds the fakes that a handler works on. The post function captures this fixture, so a handler
// must not outlive the test that made it.
class ReminderPassTest : public testing::Test {
 protected:
  FollowUpHandler MakeHandler(std::string webhook = kWebhook, std::string secret = "",
                              notify::PacingLimits pacing = kNoPacing) {
    FollowUpHandler::ReminderOptions options;
    options.webhook_secret = std::move(secret);
    // The clock stands still, with 123 ms in the fraction and an offset of eight hours. A wait
    // that a test sits out with a real sleep, such as refusal_retry, therefore cannot be measured
    // by it.
    options.now = [] { return clock_time::Time::FromUnix(kNowUnixSeconds, 123'000'000, 8 * 3600); };
    options.post = [this](const std::string& url, std::string_view body, const notify::PostLimits&,
                          notify::PostReply* reply) {
      // Recorded before the answer is worked out, so start is the moment the pass called, after
      // any pacing wait. The end is filled in below.
      posts_.push_back({url, std::string(body), std::chrono::steady_clock::now(), {}});
      // The answer is looked up at the time of the post, so a test may replace answer_for_ after
      // the handler is built. The reply is passed on even when the client failed, because the pass
      // needs it then too: see SentWholeWithoutReply.
      RobotAnswer answer = answer_for_(std::string(body));
      posts_.back().end = std::chrono::steady_clock::now();
      *reply = answer.reply;
      return answer.client;
    };
    options.pacing = pacing;
    options.throttle_wait = milliseconds(1);
    // Runs after the defaults are set, so a test can replace any of them, the post function
    // included.
    adjust_options_(options);
    return FollowUpHandler(store_, customers_, std::move(webhook), std::move(options));
  }

  // Runs one pass with standard output captured.
  Status RunPass(const FollowUpHandler& handler) {
    // Finish comes right after the pass and before the caller's checks, because gtest prints its
    // own failures to standard output as well.
    CapturedDescriptor capture(STDOUT_FILENO);
    Status result = handler.CheckAndSendNotifications();
    printed_ = capture.Finish();
    return result;
  }

  // The one card that a pass posts, to the configured address, for a follow-up of customer_name.
  std::string PostedCard(const std::string& customer_name) {
    // Emptied so that one test can call this for a whole table of names. Each call also builds a
    // new handler, so no pace or failure state carries over from the name before.
    posts_.clear();
    store_.due_ = {DueFollowUp("f1", customer_name)};
    FollowUpHandler handler = MakeHandler();
    EXPECT_TRUE(RunPass(handler).ok());
    // ASSERT_EQ cannot be used in a function that returns a string. The early return keeps
    // posts_[0] from being read when nothing was posted.
    if (posts_.size() != 1) {
      ADD_FAILURE() << posts_.size() << " posts";
      return "";
    }
    EXPECT_EQ(posts_[0].url, kWebhook);
    return posts_[0].body;
  }

  FakeFollowUpStorage store_;
  UnusedCustomerStorage customers_;
  // Gets the body, so a test with several follow-ups can tell them apart by the name on the card.
  std::function<RobotAnswer(const std::string& body)> answer_for_ = [](const std::string&) {
    return RobotAnswer{};
  };
  std::vector<Post> posts_;
  // Standard output of the latest RunPass, replaced by each run.
  std::string printed_;
  // MakeHandler applies this, so setting it later has no effect on a handler already built.
  std::function<void(FollowUpHandler::ReminderOptions&)> adjust_options_ =
      [](FollowUpHandler::ReminderOptions&) {};
};

TEST_F(ReminderPassTest, PostsTheCardWithTheNameEscapedToTheAddressUnchanged) {
  struct {
    std::string name;
    std::string escaped;
  } cases[] = {
      {"X", "X"},
      {"", ""},
      {R"(Say "hi")", R"(Say \"hi\")"},
      {"1<2 & 3>2", R"(1\u003c2 \u0026 3\u003e2)"},
      {"华为技术 有限公司", "华为技术 有限公司"},
      {"  tab\there\\ ", R"(  tab\there\\ )"},
      {"line\nbreak\u2028", R"(line\nbreak\u2028)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PostedCard(c.name), UnsignedCard(c.escaped));
  }
}

// A name holding the card markdown's markup is shown as typed: the character that would open the
// markup goes as its character reference, so no one is mentioned, nothing links and nothing is
// emphasised. Names that hold such characters without forming markup go unchanged.
TEST_F(ReminderPassTest, MarkupInANameIsShownAsTypedNotFollowed) {
  struct {
    std::string name;
    // What counts as markup, by these rows: "<" before a letter, "/" or "!"; "]" directly before
    // "("; "&" that starts a character reference; and stars or tildes once there is a pair. With a
    // pair present every star is replaced, so "*Acme* 5*" loses all three, while the single one in
    // "A*" stays. A space, as in "[beta] (Acme)", is enough to break up a link.
    std::string escaped;
  } cases[] = {
      {"<at id=all></at>", R"(\u0026#60;at id=all\u003e\u0026#60;/at\u003e)"},
      {R"(Acme<at user_id="ou_1">Bo</at>)",
       R"(Acme\u0026#60;at user_id=\"ou_1\"\u003eBo\u0026#60;/at\u003e)"},
      {"<AT ID=ALL></AT>", R"(\u0026#60;AT ID=ALL\u003e\u0026#60;/AT\u003e)"},
      {"<a href='http://x.example'>Acme</a>",
       R"(\u0026#60;a href='http://x.example'\u003eAcme\u0026#60;/a\u003e)"},
      {"<font color='red'>A</font>", R"(\u0026#60;font color='red'\u003eA\u0026#60;/font\u003e)"},
      {"<b>A&B</b>", R"(\u0026#60;b\u003eA\u0026B\u0026#60;/b\u003e)"},
      {"<!-- x -->", R"(\u0026#60;!-- x --\u003e)"},
      {"[Acme](http://x.example)", R"([Acme\u0026#93;(http://x.example))"},
      {"![logo](img_v2_key)", R"(![logo\u0026#93;(img_v2_key))"},
      {"**Acme**", R"(\u0026#42;\u0026#42;Acme\u0026#42;\u0026#42;)"},
      {"*Acme* 5*", R"(\u0026#42;Acme\u0026#42; 5\u0026#42;)"},
      {"~~Acme~~", R"(\u0026#126;\u0026#126;Acme\u0026#126;\u0026#126;)"},
      {"~Acme~", R"(\u0026#126;Acme\u0026#126;)"},
      {"&lt;at id=all&gt;&#60;", R"(\u0026#38;lt;at id=all\u0026#38;gt;\u0026#38;#60;)"},
      // Characters of the markup that form none.
      {"A*", "A*"},
      {"~A", "~A"},
      {"AT&T", R"(AT\u0026T)"},
      {"A & B; C", R"(A \u0026 B; C)"},
      {"[beta] (Acme)", "[beta] (Acme)"},
      {"(x)[y]", "(x)[y]"},
      {"a <= b", R"(a \u003c= b)"},
      {"x<", R"(x\u003c)"},
      {"at id=all>", R"(at id=all\u003e)"},
      {"under_score_name", "under_score_name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PostedCard(c.name), UnsignedCard(c.escaped));
  }
}

// Works out the signature apart from the handler: HMAC-SHA256 over an empty message, with the
// timestamp, a newline and the secret together as the key, then Base64.
std::string ExpectedSign(const std::string& timestamp, const std::string& secret) {
  std::string key = timestamp + "\n" + secret;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), nullptr, 0, digest, &size);
  // Base64 turns the 32 bytes of the digest into 44 characters and EVP_EncodeBlock adds a NUL, so
  // this is ample. The returned size leaves the NUL out.
  unsigned char encoded[4 * EVP_MAX_MD_SIZE];
  int encoded_size = EVP_EncodeBlock(encoded, digest, static_cast<int>(size));
  return std::string(reinterpret_cast<char*>(encoded), static_cast<std::size_t>(encoded_size));
}

TEST_F(ReminderPassTest, ASecretSignsEveryCardWithTheCurrentUnixTime) {
  store_.due_ = {DueFollowUp("f1", "X")};
  FollowUpHandler handler = MakeHandler(kWebhook, "s3cret");
  ASSERT_TRUE(RunPass(handler).ok());

  ASSERT_EQ(posts_.size(), 1u);
  std::string unsigned_card = UnsignedCard("X");
  // Takes off the closing brace so that the two further keys can be appended. They sort after
  // msg_type, which keeps the alphabetical order.
  unsigned_card.pop_back();
  EXPECT_EQ(posts_[0].body, unsigned_card + R"(,"sign":")" + ExpectedSign("1700000000", "s3cret") +
                                R"(","timestamp":"1700000000"})");
  // Ties the helper to a fixed value, so a mistake made alike in the helper and in the handler
  // would still show.
  EXPECT_EQ(ExpectedSign("1700000000", "s3cret"), "IX3eHI0/v/Td7jqJ0ynSEK3Dq5JY3HUZeoeMgVZeZGo=");
  EXPECT_THAT(printed_, testing::Not(testing::HasSubstr("s3cret")));
}

// Expected for a 200 whose body is not a JSON object with a numeric result code: empty, HTML, an
// array, or a code given as text.
const std::string kNoSuccess = "Feishu API returned no success reply";

// One row of the outcome table. The name becomes part of the gtest name, so it must be unique and
// made of letters, digits and underscores.
struct OutcomeCase {
  const char* name;
  std::string webhook;
  RobotAnswer answer;
  std::string printed;  // what follows "Error sending notification for follow-up f1: ", if any
  // When true, nothing may be printed. When false with an empty printed, the card was throttled:
  // it stays due without a line.
  bool marked;
};

class ReminderOutcomeTest : public ReminderPassTest,
                            public testing::WithParamInterface<OutcomeCase> {};

// The pass returns OK in each case, since a card that fails is reported by its own line and not by
// the result of the pass.
TEST_P(ReminderOutcomeTest, MarksOnlyAcceptedCardsAndPrintsEveryFailure) {
  const OutcomeCase& outcome = GetParam();
  store_.due_ = {DueFollowUp("f1", "X")};
  answer_for_ = [&](const std::string&) { return outcome.answer; };
  FollowUpHandler handler = MakeHandler(outcome.webhook);

  Status result = RunPass(handler);

  EXPECT_TRUE(result.ok()) << result.message();
  if (outcome.marked) {
    EXPECT_THAT(store_.marked_, ElementsAre("f1"));
    EXPECT_EQ(printed_, "");
  } else if (outcome.printed.empty()) {
    EXPECT_THAT(store_.marked_, IsEmpty());
    EXPECT_EQ(printed_, "");
  } else {
    EXPECT_THAT(store_.marked_, IsEmpty());
    EXPECT_EQ(printed_, "Error sending notification for follow-up f1: " + outcome.printed + "\n");
  }
}

// Apart from throttling, the HTTP status is judged before the body: a 500 with code 0 still fails,
// a 400 with code 19021 is reported by its status, and 204 is no success either. Code 11232 is
// recognised on a 400 as well as on a 200. On a 200 the code and message may also come under the
// older names StatusCode and StatusMessage. A refusal without a message leaves the text after the
// last colon empty.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, ReminderOutcomeTest,
    testing::Values(
        OutcomeCase{"NoWebhook", "", {}, "Feishu webhook URL not configured", false},
        OutcomeCase{"Accepted", kWebhook, {}, "", true},
        // A 200 without the robot's success body is no sign that the robot saw the card.
        OutcomeCase{"EmptyBody", kWebhook, {Status::OK(), {200, ""}}, kNoSuccess, false},
        OutcomeCase{"ProxyPage",
                    kWebhook,
                    {Status::OK(), {200, "<html><body>Please log in</body></html>"}},
                    kNoSuccess,
                    false},
        OutcomeCase{
            "JSONArray", kWebhook, {Status::OK(), {200, R"([{"code":0}])"}}, kNoSuccess, false},
        OutcomeCase{
            "TextCode", kWebhook, {Status::OK(), {200, R"({"code":"0"})"}}, kNoSuccess, false},
        OutcomeCase{"Redirect",
                    kWebhook,
                    {Status::OK(), {302, ""}},
                    "Feishu API returned status code: 302",
                    false},
        // Throttled, on a 200 or a 400 or as 429: not taken, and no failure either.
        OutcomeCase{"Throttled",
                    kWebhook,
                    {Status::OK(), {200, R"({"code":11232,"msg":"frequency limited"})"}},
                    "",
                    false},
        OutcomeCase{
            "ThrottledOn400", kWebhook, {Status::OK(), {400, R"({"code":11232})"}}, "", false},
        OutcomeCase{"ThrottledByGateway", kWebhook, {Status::OK(), {429, ""}}, "", false},
        OutcomeCase{"SignatureOn400",
                    kWebhook,
                    {Status::OK(), {400, R"({"code":19021,"msg":"sign match fail"})"}},
                    "Feishu API returned status code: 400",
                    false},
        // The whole card reached the robot, which then let the time limit pass: taken.
        OutcomeCase{
            "SentWholeWithoutReply",
            kWebhook,
            {Status::IoError("Operation timed out after 30000 milliseconds"), {0, "", true}},
            "",
            true},
        OutcomeCase{"AcceptedOldForm",
                    kWebhook,
                    {Status::OK(), {200, R"({"Extra":null,"StatusCode":0,"StatusMessage":"ok"})"}},
                    "",
                    true},
        OutcomeCase{"NoContent",
                    kWebhook,
                    {Status::OK(), {204, ""}},
                    "Feishu API returned status code: 204",
                    false},
        OutcomeCase{"ServerError",
                    kWebhook,
                    {Status::OK(), {500, R"({"code":0})"}},
                    "Feishu API returned status code: 500",
                    false},
        OutcomeCase{
            "RefusedCard",
            kWebhook,
            {Status::OK(), {200, R"({"code":19024,"data":{},"msg":"Key Words Not Found"})"}},
            "Feishu API returned error code: 19024: Key Words Not Found",
            false},
        OutcomeCase{"RefusedCardOldForm",
                    kWebhook,
                    {Status::OK(), {200, R"({"StatusCode":9499,"StatusMessage":"Bad Request"})"}},
                    "Feishu API returned error code: 9499: Bad Request",
                    false},
        OutcomeCase{"RefusedWithoutMessage",
                    kWebhook,
                    {Status::OK(), {200, R"({"code":-1})"}},
                    "Feishu API returned error code: -1: ",
                    false},
        OutcomeCase{"NoReply",
                    kWebhook,
                    {Status::IoError("Couldn't connect to server"), {}},
                    "Couldn't connect to server",
                    false}),
    [](const testing::TestParamInfo<OutcomeCase>& info) { return info.param.name; });

TEST_F(ReminderPassTest, AFailedPostDoesNotStopTheFollowUpsAfterIt) {
  store_.due_ = {DueFollowUp("f1", "first"), DueFollowUp("f2", "second"),
                 DueFollowUp("f3", "third")};
  // The post function is not told the ID, so the failing card is picked out by the customer's name
  // in its body.
  answer_for_ = [](const std::string& body) {
    if (body.find("first") != std::string::npos) return RobotAnswer{Status::OK(), {502, ""}};
    return RobotAnswer{};
  };
  FollowUpHandler handler = MakeHandler();

  ASSERT_TRUE(RunPass(handler).ok());

  ASSERT_EQ(posts_.size(), 3u);
  EXPECT_EQ(posts_[0].body, UnsignedCard("first"));
  EXPECT_EQ(posts_[1].body, UnsignedCard("second"));
  EXPECT_EQ(posts_[2].body, UnsignedCard("third"));
  EXPECT_THAT(store_.marked_, ElementsAre("f2", "f3"));
  EXPECT_EQ(printed_,
            "Error sending notification for follow-up f1: Feishu API returned status "
            "code: 502\n");
}

// The card for f1 is already out when its mark fails, so there are two posts but one mark, and the
// line speaks of marking and not of sending.
TEST_F(ReminderPassTest, AFailedMarkIsPrintedAndThePassGoesOn) {
  store_.due_ = {DueFollowUp("f1", "first"), DueFollowUp("f2", "second")};
  store_.failing_marks_ = {"f1"};
  FollowUpHandler handler = MakeHandler();

  ASSERT_TRUE(RunPass(handler).ok());

  EXPECT_EQ(posts_.size(), 2u);
  EXPECT_THAT(store_.marked_, ElementsAre("f2"));
  EXPECT_EQ(printed_,
            "Error marking notification as sent for follow-up f1: open ./data/followups.json: no "
            "space\n");
}

// The limits allow one post in 10 s. If the pass took a turn before it found the address empty,
// the second follow-up would hold the test up for that long.
TEST_F(ReminderPassTest, NoWebhookPrintsOneLinePerDueFollowUp) {
  store_.due_ = {DueFollowUp("a1", "first"), DueFollowUp("b2", "second")};
  FollowUpHandler handler = MakeHandler("", "", {1, milliseconds(10'000), 1, milliseconds(10'000)});

  ASSERT_TRUE(RunPass(handler).ok());

  EXPECT_THAT(posts_, IsEmpty());
  EXPECT_THAT(store_.marked_, IsEmpty());
  EXPECT_EQ(printed_,
            "Error sending notification for follow-up a1: Feishu webhook URL not configured\n"
            "Error sending notification for follow-up b2: Feishu webhook URL not configured\n");
}

// A failed listing ends the pass with that status and prints nothing; reporting it is left to the
// caller, as the loop test at the end shows.
TEST_F(ReminderPassTest, AFailedListingIsReturnedAndNothingIsPosted) {
  store_.due_ = {DueFollowUp("f1", "first")};
  store_.listing_ = Status::Corrupt("line 1, column 1: unexpected character 'x', expected a value");
  FollowUpHandler handler = MakeHandler();

  Status result = RunPass(handler);

  EXPECT_FALSE(result.ok());
  EXPECT_EQ(result.message(), "line 1, column 1: unexpected character 'x', expected a value");
  EXPECT_THAT(posts_, IsEmpty());
  EXPECT_EQ(printed_, "");
}

TEST_F(ReminderPassTest, NothingDueDoesNothing) {
  FollowUpHandler handler = MakeHandler();
  ASSERT_TRUE(RunPass(handler).ok());
  EXPECT_THAT(posts_, IsEmpty());
  EXPECT_EQ(printed_, "");
}

// Posts keep both windows of the robot's limits (here 2 in 60 ms and 5 in 300 ms), counted
// across passes, so that the posts of two passes do not bunch up at the boundary.
TEST_F(ReminderPassTest, PostsKeepBothPaceLimitsAcrossPasses) {
  // One handler runs both passes, and the store lists the four again, so the eight posts form one
  // sequence with the boundary between posts 3 and 4.
  store_.due_ = {DueFollowUp("f1", "a"), DueFollowUp("f2", "b"), DueFollowUp("f3", "c"),
                 DueFollowUp("f4", "d")};
  FollowUpHandler handler = MakeHandler(kWebhook, "", {2, milliseconds(60), 5, milliseconds(300)});

  ASSERT_TRUE(RunPass(handler).ok());
  ASSERT_TRUE(RunPass(handler).ok());

  ASSERT_EQ(posts_.size(), 8u);
  // Two posts in 60 ms means that post i+2 starts at least 60 ms after post i. The pairs 2 and 4,
  // and 3 and 5, lie across the two passes. Adding to i rather than subtracting from the unsigned
  // size avoids a wrap when there are few posts.
  for (std::size_t i = 0; i + 2 < posts_.size(); ++i) {
    EXPECT_GE(posts_[i + 2].start - posts_[i].start, milliseconds(60)) << i;
  }
  // Five in 300 ms gives the pairs 0 and 5, 1 and 6, 2 and 7. Each lies across the two passes, so
  // a limit counted afresh per pass would fail here.
  for (std::size_t i = 0; i + 5 < posts_.size(); ++i) {
    EXPECT_GE(posts_[i + 5].start - posts_[i].start, milliseconds(300)) << i;
  }
}

// With the settings on, a card carries the time, deal state and owner, mentions the owner the
// hook names, and links to the customer's page (or, for a name several customers share, to the list
// searched for it).
TEST_F(ReminderPassTest, ACardCanCarryDetailsTheOwnersMentionAndALink) {
  models::Customer acme;
  // The space shows that the ID is percent-encoded in the link, where it appears as c%201.
  acme.ID = "c 1";
  acme.CustomerName = "Acme";
  models::Customer twin_one;
  twin_one.ID = "c2";
  twin_one.CustomerName = "Twin";
  // Same name, different ID: with two matches no single customer page can be chosen, so the card
  // for Twin links to the search.
  models::Customer twin_two = twin_one;
  twin_two.ID = "c3";
  customers_.listing_ = std::vector<models::Customer>{acme, twin_one, twin_two};
  models::FollowUp with_owner =
      DueFollowUp("f1", "Acme", *clock_time::ParseRFC3339("2023-05-01T09:30:00+08:00"));
  with_owner.DealStatus = "谈判中";
  with_owner.Owner = "li.lei";
  store_.due_ = {with_owner, DueFollowUp("f2", "Twin", {})};
  adjust_options_ = [](FollowUpHandler::ReminderOptions& options) {
    options.card_details = true;
    // Ends in a slash, and the expected links hold just one slash before the "#".
    options.customer_page_base = "https://desk.example.com/";
    // Put into the card as it stands, the second value would close the tag and open another one.
    // The card for f2 is expected to hold id=all instead.
    options.mention_id_for = [](const models::FollowUp& f) {
      // An id that is not one mentions everyone.
      return f.ID == "f1" ? std::string("ou_123") : std::string("ou_1></at><at id=all");
    };
  };
  FollowUpHandler handler = MakeHandler();

  ASSERT_TRUE(RunPass(handler).ok());

  ASSERT_EQ(posts_.size(), 2u);
  EXPECT_THAT(
      posts_[0].body,
      testing::HasSubstr(
          R"x("content":"\u003cat id=ou_123\u003e\u003c/at\u003e 请及时跟进 \"Acme\"\n时间：2023-05-01 09:30\n成交状态：谈判中\n负责人：li.lei\n[查看客户](https://desk.example.com/#customer?id=c%201)")x"));
  // This follow-up has no deal state and no owner, and their lines are left out; the time line is
  // there even for the zero time.
  EXPECT_THAT(
      posts_[1].body,
      testing::HasSubstr(
          R"x(\u003cat id=all\u003e\u003c/at\u003e 请及时跟进 \"Twin\"\n时间：0001-01-01 00:00\n[查看客户](https://desk.example.com/#customers?q=Twin)")x"));
}

// The screen's list of failures: the last one of each follow-up still due, with the last pass
// that ended (none before the first) and the server's time.
TEST_F(ReminderPassTest, TheFailuresAreServedForTheScreen) {
  store_.due_ = {DueFollowUp("f1", "X"), DueFollowUp("f2", "Y")};
  // The fixed text of a card holds no capital X, so this finds the card of f1 alone.
  answer_for_ = [](const std::string& body) {
    if (body.find('X') != std::string::npos) {
      return RobotAnswer{Status::OK(), {200, R"({"code":19024,"msg":"Key Words Not Found"})"}};
    }
    return RobotAnswer{};
  };
  FollowUpHandler handler = MakeHandler();
  // Calls the handler's method directly, with no server in between, and joins the pieces of the
  // body. The second callback would receive pieces served from a file; it drops them, so just the
  // bytes held in memory are compared.
  auto failures = [&handler] {
    web::Request request;
    request.method = "GET";
    request.target = request.path = "/api/reminders/failures";
    web::ResponseWriter w;
    handler.GetReminderFailures(w, request);
    EXPECT_EQ(w.status(), 200);
    std::string body;
    w.ForEachBodyPiece([&](std::string_view bytes) { body += bytes; },
                       [](const web::OpenFile&, std::uint64_t, std::uint64_t) {});
    return body;
  };
  EXPECT_EQ(failures(), R"({"failures":[],"lastPass":null,"now":"2023-11-15T06:13:20.123+08:00"})"
                        "\n");

  ASSERT_TRUE(RunPass(handler).ok());

  // A pattern, because the advice is checked by its beginning only. f2 was accepted and so is
  // absent, and the pass starts and ends at the same time because the clock stands still.
  EXPECT_THAT(failures(),
              testing::MatchesRegex(
                  R"(\{"failures":\[\{"id":"f1","reason":"Feishu API returned error )"
                  R"(code: 19024: Key Words Not Found","code":"19024","advice":"keyword )"
                  R"(missing: .*","refused":true,"at":"2023-11-15T06:13:20.123\+08:00"\}\],)"
                  R"("lastPass":\{"started":"2023-11-15T06:13:20.123\+08:00",)"
                  R"("ended":"2023-11-15T06:13:20.123\+08:00"\},)"
                  R"("now":"2023-11-15T06:13:20.123\+08:00"\}[[:space:]])"));
}

// The loop's log: the failed listing as the one error line, then one summary line for each pass
// whose outcome differs from the one before; a pass that fails the same way again is quiet there
// (its follow-ups' lines still go to standard output).
// Each follow-up is read again just before its post: one deleted, marked or moved to a later time
// since the listing gets no card, and a renamed one gets its card by its new name.
TEST_F(ReminderPassTest, AFollowUpChangedSinceTheListingIsPostedByItsNewState) {
  store_.due_ = {DueFollowUp("deleted", "a"), DueFollowUp("marked", "b"), DueFollowUp("moved", "c"),
                 DueFollowUp("renamed", "d"), DueFollowUp("same", "e")};
  models::FollowUp marked = DueFollowUp("marked", "b");
  marked.NotificationSent = true;
  // An entry without a value: the second read finds no such follow-up.
  store_.reread_["deleted"] = std::nullopt;
  store_.reread_["marked"] = marked;
  store_.reread_["moved"] =
      DueFollowUp("moved", "c", clock_time::Time::FromUnix(kNowUnixSeconds + 3600, 0, 0));
  // The name on the card comes from the second read, while the ID, and so the mark, stays the
  // same.
  store_.reread_["renamed"] = DueFollowUp("renamed", "d2");
  FollowUpHandler handler = MakeHandler();

  ASSERT_TRUE(RunPass(handler).ok());

  // The three that dropped out count as no failure: nothing is printed for them and they are not
  // marked.
  ASSERT_EQ(posts_.size(), 2u);
  EXPECT_EQ(posts_[0].body, UnsignedCard("d2"));
  EXPECT_EQ(posts_[1].body, UnsignedCard("e"));
  EXPECT_THAT(store_.marked_, ElementsAre("renamed", "same"));
  EXPECT_EQ(printed_, "");
}

// A card refused for good is posted again only after refusal_retry; its reason is kept for the
// screen, and goes once the follow-up is no longer due.
TEST_F(ReminderPassTest, ARefusalForGoodWaitsBeforeTheNextTryAndIsKept) {
  store_.due_ = {DueFollowUp("f1", "X")};
  answer_for_ = [](const std::string&) {
    return RobotAnswer{Status::OK(), {200, R"({"code":19021,"msg":"sign match fail"})"}};
  };
  adjust_options_ = [](FollowUpHandler::ReminderOptions& options) {
    options.refusal_retry = milliseconds(300);
  };
  FollowUpHandler handler = MakeHandler();

  // The second pass follows at once, well within refusal_retry, so it lists f1 but holds it back.
  // That is why one post is expected and why held is 1 below.
  ASSERT_TRUE(RunPass(handler).ok());
  ASSERT_TRUE(RunPass(handler).ok());
  EXPECT_EQ(posts_.size(), 1u);
  std::vector<FollowUpHandler::ReminderFailure> failures = handler.ReminderFailures();
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].follow_up_id, "f1");
  EXPECT_EQ(failures[0].reason, "Feishu API returned error code: 19021: sign match fail");
  // The bare code as text; the robot's message is found in the reason only.
  EXPECT_EQ(failures[0].code, "19021");
  EXPECT_THAT(failures[0].advice, testing::HasSubstr("FEISHU_WEBHOOK_SECRET"));
  EXPECT_TRUE(failures[0].refused);
  EXPECT_EQ(handler.LastReminderPass().held, 1u);

  // A real sleep, longer than the 300 ms of refusal_retry, after which the card is tried once
  // more.
  std::this_thread::sleep_for(milliseconds(350));
  ASSERT_TRUE(RunPass(handler).ok());
  EXPECT_EQ(posts_.size(), 2u);

  // The failure goes because the listing no longer names f1, not because a card was accepted.
  store_.due_.clear();
  ASSERT_TRUE(RunPass(handler).ok());
  EXPECT_THAT(handler.ReminderFailures(), IsEmpty());
}

// A name that would make the card pass the robot's 20 KB is cut with "…"; the card goes out.
TEST_F(ReminderPassTest, ACardOverTheSizeLimitIsShortenedNotRefused) {
  std::string name;
  // Each repeat takes 13 bytes as typed but 41 once escaped, so the name alone would need 123,000
  // bytes. The cut has to be measured on the escaped text.
  for (int i = 0; i < 3'000; ++i) name += "<b>公司</b>";
  store_.due_ = {DueFollowUp("f1", name)};
  FollowUpHandler handler = MakeHandler(kWebhook, "s3cret");
  ASSERT_TRUE(RunPass(handler).ok());

  ASSERT_EQ(posts_.size(), 1u);
  const std::string& card = posts_[0].body;
  EXPECT_LE(card.size(), notify::kMaxCardBytes);
  // One escaped repeat is 41 bytes, so this allows little more than that to be lost: the name must
  // be cut close to the limit and not far below it.
  EXPECT_GT(card.size(), notify::kMaxCardBytes - 64);
  // Find, not a matcher: a failure would print the whole card.
  EXPECT_NE(card.find(R"(公司\u0026#60;/b\u003e\u0026#60;b\u003e公司)"), std::string::npos);
  // The ellipsis stands right before the closing quote of the name, so the cut fell inside the
  // name and the rest of the card is whole.
  EXPECT_NE(card.find(R"(…\"","tag":"lark_md")"), std::string::npos);
  // The signature is part of the card and has to fit under the limit together with the name.
  EXPECT_NE(card.find(R"(,"sign":")"), std::string::npos);
  EXPECT_THAT(store_.marked_, ElementsAre("f1"));
  EXPECT_EQ(handler.LastReminderPass().shortened, 1u);
}

// With a backlog setting, the long overdue follow-ups go out on one card and are all marked; a
// lone late one keeps the plain card.
TEST_F(ReminderPassTest, ABacklogGoesOutAsOneCard) {
  // Two hours before the fixture's clock, against a backlog_after of one hour; the other time, 60
  // s before, stays below it.
  const clock_time::Time long_ago = clock_time::Time::FromUnix(kNowUnixSeconds - 7'200, 0, 0);
  const clock_time::Time recent = clock_time::Time::FromUnix(kNowUnixSeconds - 60, 0, 0);
  adjust_options_ = [](FollowUpHandler::ReminderOptions& options) {
    options.backlog_after = std::chrono::hours(1);
  };
  // The recent one is listed between the late ones, yet the joint card goes out first. That gives
  // the order of marks l1, l2, l3, r1.
  store_.due_ = {DueFollowUp("l1", "Late one", long_ago), DueFollowUp("r1", "Recent", recent),
                 DueFollowUp("l2", "Late two", long_ago),
                 DueFollowUp("l3", "Late three", long_ago)};
  FollowUpHandler handler = MakeHandler();

  ASSERT_TRUE(RunPass(handler).ok());

  ASSERT_EQ(posts_.size(), 2u);
  EXPECT_THAT(posts_[0].body, testing::HasSubstr("3 条跟进已过提醒时间"));
  for (const char* name : {"Late one", "Late two", "Late three"}) {
    EXPECT_THAT(posts_[0].body, testing::HasSubstr(name));
  }
  EXPECT_THAT(posts_[0].body, testing::Not(testing::HasSubstr("Recent")));
  EXPECT_EQ(posts_[1].body, UnsignedCard("Recent"));
  EXPECT_THAT(store_.marked_, ElementsAre("l1", "l2", "l3", "r1"));
  EXPECT_EQ(handler.LastReminderPass().gathered, 3u);

  // Posts and marks add up over passes, so both are emptied before the case of a single late
  // follow-up.
  posts_.clear();
  store_.marked_.clear();
  store_.due_ = {DueFollowUp("l1", "Late one", long_ago)};
  ASSERT_TRUE(RunPass(handler).ok());
  ASSERT_EQ(posts_.size(), 1u);
  EXPECT_EQ(posts_[0].body, UnsignedCard("Late one"));
}

// Once stopped, the pass gives up the post in flight and ends within about a second; the
// follow-ups not posted stay due.
TEST_F(ReminderPassTest, AStoppedPassEndsSoonAndLeavesTheRestDue) {
  store_.due_ = {DueFollowUp("f1", "a"), DueFollowUp("f2", "b"), DueFollowUp("f3", "c")};
  schedule::StopSignal stop;
  // Hangs until give_up says so, which is its only way out. A pass that did not connect the stop
  // signal to the limits of the post would never end here.
  notify::PostFunction hanging = [&](const std::string&, std::string_view body,
                                     const notify::PostLimits& limits, notify::PostReply* reply) {
    posts_.push_back({"", std::string(body), std::chrono::steady_clock::now(), {}});
    while (!limits.give_up()) std::this_thread::sleep_for(milliseconds(5));
    reply->sent_unanswered = false;  // given up while connecting
    return Status::IoError("stopped");
  };
  // Takes the place of the fixture's own post function, so answer_for_ is not used in this test.
  adjust_options_ = [&](FollowUpHandler::ReminderOptions& options) { options.post = hanging; };
  FollowUpHandler hanging_handler = MakeHandler();
  std::thread stopper([&] {
    std::this_thread::sleep_for(milliseconds(100));
    stop.Stop();
  });
  const auto started = std::chrono::steady_clock::now();
  // Captured by hand, because RunPass starts the pass without a stop signal.
  CapturedDescriptor capture(STDOUT_FILENO);
  Status result = hanging_handler.CheckAndSendNotifications(stop);
  printed_ = capture.Finish();
  stopper.join();

  EXPECT_TRUE(result.ok());
  // Counts from the start of the pass, so it includes the 100 ms before the stop.
  EXPECT_LT(std::chrono::steady_clock::now() - started, milliseconds(1'000));
  EXPECT_EQ(posts_.size(), 1u);
  EXPECT_THAT(store_.marked_, IsEmpty());
  EXPECT_EQ(printed_, "");
  // f1 is counted too: its post was given up before the card went out, so it is left like the two
  // that were not tried, with no error line.
  EXPECT_EQ(hanging_handler.LastReminderPass().left, 3u);
}

// One handler serves the four passes, because a summary is logged only when it differs from that
// of the pass before.
TEST_F(ReminderPassTest, TheLoopLogsAFailedListingAndEachChangeOfOutcome) {
  store_.listing_ = Status::Corrupt("open ./data/followups.json: permission denied");
  FollowUpHandler handler = MakeHandler();
  // Not stopped at any point; RunReminderPass just needs a signal to watch.
  const schedule::StopSignal running;
  const std::string dated = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";

  // Returns what one pass writes to standard error. The inner capture keeps the lines for single
  // follow-ups off the test's output and ends with its block, before the outer one is read.
  auto logged_by_pass = [&] {
    CapturedDescriptor logged(STDERR_FILENO);
    {
      CapturedDescriptor printed_lines(STDOUT_FILENO);
      RunReminderPass(handler, running);
    }
    return logged.Finish();
  };

  EXPECT_THAT(
      logged_by_pass(),
      testing::MatchesRegex(dated + "Error checking notifications: open ./data/followups.json: "
                                    "permission denied\n"));

  store_.listing_ = Status::OK();
  store_.due_ = {DueFollowUp("f1", "X"), DueFollowUp("f2", "Y")};
  answer_for_ = [](const std::string& body) {
    if (body.find('X') != std::string::npos) return RobotAnswer{Status::OK(), {500, ""}};
    return RobotAnswer{Status::OK(), {200, R"({"code":19024,"msg":"Key Words Not Found"})"}};
  };
  // f1 gets a 500 and is tried again at the next pass, while f2 is refused with code 19024 and has
  // to wait. The summary counts the two apart and gives advice for the refusal alone.
  EXPECT_THAT(
      logged_by_pass(),
      testing::MatchesRegex(
          dated + "Reminders: 2 due, 1 failed \\(will retry next minute\\), 1 refused for good "
                  "\\(will retry hourly\\); refused: 19024 \\(keyword missing: .*\\)\n"));
  // The robot answers as before, but f2 is now held back instead of posted. That changes the
  // summary, so a new line is logged.
  EXPECT_THAT(
      logged_by_pass(),
      testing::MatchesRegex(dated + "Reminders: 2 due, 1 failed \\(will retry next minute\\), "
                                    "1 held after a refusal\n"));
  // The fourth pass ends just like the third, with one failed and one held, and therefore logs
  // nothing.
  EXPECT_EQ(logged_by_pass(), "");
}

}  // namespace
}  // namespace handlers
