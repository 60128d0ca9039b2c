/*
 * Turns the rows of an upload into customers and notes the fate of each data row.
 * DecodeImportOptions checks the user's choices first; the plan then keeps a reference to them, so
 * they must outlive it. AddRow and AddUnreadable hold rows in waiting_ until DecideHeader has
 * settled the header, had PlanColumns tie columns to customer members, and sent the held rows on
 * to Process. From then on rows go straight to Process, which offers each usable one to the shared
 * rows_ and appends its fate. Finish must follow the last row, and MarkStoredMeanwhile has work
 * only after that.
 */
#include "internal/handlers/import_plan.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "internal/ascii/ascii.h"
#include "internal/charset/charset.h"
#include "internal/csv/csv.h"

namespace handlers {
namespace {

// A header text as it is compared: ASCII letters in lower case, without blanks, "_", "-" and a
// byte-order mark.
std::string Folded(std::string_view text) {
  // The mark can cling to the first header of a file; left in place, it would keep that header
  // from matching a field.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  std::string folded;
  for (const char c : text) {
    if (c == ' ' || c == '\t' || c == '_' || c == '-' || c == '\r' || c == '\n') continue;
    folded.push_back(ascii::ToLower(c));
  }
  return folded;
}

// Callers take a null result as "no such member"; PlanColumns relies on this for "" as well, to
// leave a column out.
models::CustomerText MemberOfKey(std::string_view key) {
  return models::TextOfKey(models::kCustomerMembers, key);
}

std::string_view KeyOfMember(models::CustomerText text) {
  return models::KeyOf(models::kCustomerMembers, text);
}

// Whether key names a text a person enters.
bool IsFieldKey(std::string_view key) {
  // Being a member is not enough: the key must also be in kCustomerTexts, so a mapping or a rule
  // cannot name some other member.
  const models::CustomerText text = MemberOfKey(key);
  return text != nullptr && std::find(models::kCustomerTexts.begin(), models::kCustomerTexts.end(),
                                      text) != models::kCustomerTexts.end();
}

std::size_t NonEmptyCells(const std::vector<std::string>& cells) {
  return static_cast<std::size_t>(
      std::count_if(cells.begin(), cells.end(), [](const std::string& c) { return !c.empty(); }));
}

// The number of cells up to the last one holding text.
std::size_t UsedWidth(const std::vector<std::string>& cells) {
  // Empty cells between texts still count: {"a", "", "b", ""} has width 3, while NonEmptyCells
  // gives 2.
  std::size_t width = cells.size();
  while (width > 0 && cells[width - 1].empty()) --width;
  return width;
}

// The fields of a customer as a compact JSON object: every original text, and an extension only
// when it holds text.
std::string FieldsText(const models::Customer& customer) {
  std::string record;
  json::Writer writer(record);
  writer.BeginObject();
  for (const models::CustomerText text : models::kCustomerTexts) {
    // Dereferenced without a test, so each entry of kCustomerTexts must also stand in
    // kCustomerMembers.
    const auto& member = *models::MemberOf(models::kCustomerMembers, text);
    if (member.extension() && (customer.*text).empty()) continue;
    writer.Key(member.key);
    writer.String(customer.*text);
  }
  writer.EndObject();
  return record;
}

Status OptionError(std::string_view member, std::string_view why) {
  return Status::Invalid("Invalid import options: " + std::string(member) + ": " +
                         std::string(why));
}

// More rows than a sheet holds.
constexpr std::size_t kMaxForcedRows = 1 << 20;

// A row number: a whole number from 0 up.
bool ReadRowNumber(const json::Value& v, std::size_t* row) {
  if (v.kind() != json::Value::Kind::kNumber) return false;
  const double number = v.number();
  // The range is tested before the cast, since converting a double that does not fit an integer
  // type is undefined. 3.0 passes and 2.5 does not; a NaN fails the floor comparison, as it
  // differs from itself.
  if (number < 0 || number > 1e9 || std::floor(number) != number) return false;
  *row = static_cast<std::size_t>(number);
  return true;
}

}  // namespace

std::string_view FieldOfHeader(std::string_view header) {
  const std::string folded = Folded(header);
  // A blank header ends here, so it cannot match a label that might itself fold to nothing.
  if (folded.empty()) return "";
  for (const models::CustomerText text : models::kCustomerTexts) {
    const auto& member = *models::MemberOf(models::kCustomerMembers, text);
    // Both sides are folded, so "customer_name" and "Customer Name" each become "customername" and
    // match the key customerName. The first match in the order of kCustomerTexts wins.
    if (folded == Folded(member.key) || folded == Folded(member.shown.chinese) ||
        folded == Folded(member.shown.english)) {
      return member.key;
    }
  }
  return "";
}

// Clears the key before reading the rule, so a false return leaves it with no member set, not with
// its former content. "name+version" sets two flags, "name+customerName" sets the same one twice
// and so equals "name", and "none" succeeds with no flag set.
bool DuplicateKeyOf(std::string_view rule, const models::Edition& edition,
                    storage::DuplicateKey* key) {
  auto set = [key](std::string_view field) {
    for (std::size_t k = 0; k < models::kCustomerMembers.size(); ++k) {
      if (models::kCustomerMembers[k].key == field) (*key)[k] = true;
    }
  };
  *key = storage::DuplicateKey{};
  if (rule == "edition") {
    *key = storage::EditionDuplicateKey(edition);
  } else if (rule == "name") {
    set("customerName");
  } else if (rule.starts_with("name+") && IsFieldKey(rule.substr(5))) {
    set("customerName");
    set(rule.substr(5));
  } else if (rule != "none") {
    return false;
  }
  return true;
}

// Writes each member into options as soon as it passes, so after a fault the earlier members are
// already changed and the result should be dropped. Members with other names are skipped without
// an error.
Status DecodeImportOptions(std::string_view text, ImportOptions* options) {
  json::Value value;
  if (Status s = json::ParseWhole(text, &value); !s.ok()) {
    return Status::Invalid("Invalid import options: " + s.message());
  }
  if (value.kind() != json::Value::Kind::kObject) {
    return Status::Invalid("Invalid import options: expected a JSON object");
  }
  for (const auto& [name, v] : value.object()) {
    const bool is_text = v.kind() == json::Value::Kind::kString;
    if (name == "charset") {
      if (!is_text) return OptionError(name, "expected a text");
      // An empty text leaves the option as it was, which for fresh options means detection; the
      // separator below does the same.
      if (v.string().empty()) continue;
      options->charset = charset::Canonical(v.string());
      if (options->charset.empty()) {
        return OptionError(name, "\"" + v.string() + "\" is not a charset this import reads");
      }
    } else if (name == "separator") {
      if (!is_text) return OptionError(name, "expected a text");
      if (v.string().empty()) continue;
      if (v.string().size() != 1 || csv::kSeparators.find(v.string()[0]) == std::string::npos) {
        return OptionError(name, "expected one of \",\", \";\", \"\\t\" and \":\"");
      }
      options->separator = v.string()[0];
    } else if (name == "headerRow") {
      std::size_t row = 0;
      if (!ReadRowNumber(v, &row)) return OptionError(name, "expected a row number");
      // 0 is stored as a value, which differs from a missing member: it says there is no header
      // row, while an unset option starts the search.
      options->header_row = row;
    } else if (name == "mapping") {
      if (v.kind() != json::Value::Kind::kArray) return OptionError(name, "expected an array");
      if (v.array().size() > ImportPlan::kMaxColumns) {
        return OptionError(name, "more columns than the " +
                                     std::to_string(ImportPlan::kMaxColumns) + " an import takes");
      }
      std::vector<std::string> mapping;
      for (const json::Value& field : v.array()) {
        if (field.kind() != json::Value::Kind::kString) {
          return OptionError(name, "expected texts (field keys, or \"\" to leave a column out)");
        }
        const std::string& key = field.string();
        if (!key.empty() && !IsFieldKey(key)) {
          return OptionError(name, "\"" + key + "\" is not a customer field");
        }
        // Two columns with one key would write the same member, the later cell replacing the
        // earlier. "" may repeat, since it takes no column.
        if (!key.empty() && std::find(mapping.begin(), mapping.end(), key) != mapping.end()) {
          return OptionError(name, "\"" + key + "\" is given to two columns");
        }
        mapping.push_back(key);
      }
      // Set even for an empty array, which then means that every column is left out, not that
      // headers are matched.
      options->mapping = std::move(mapping);
    } else if (name == "duplicateRule") {
      storage::DuplicateKey ignored;
      // Only the validity of the rule matters here. It does not depend on the edition, so any
      // edition serves; the constructor builds the real key with its own.
      if (!is_text || !DuplicateKeyOf(v.string(), models::Edition::kServer, &ignored)) {
        return OptionError(name,
                           "expected \"edition\", \"name\", \"name+<field key>\" or \"none\"");
      }
      options->duplicate_rule = v.string();
    } else if (name == "force") {
      if (v.kind() != json::Value::Kind::kArray) return OptionError(name, "expected an array");
      // The limit counts the entries as sent, before the set merges repeated numbers.
      if (v.array().size() > kMaxForcedRows) return OptionError(name, "too many rows");
      for (const json::Value& row : v.array()) {
        std::size_t number = 0;
        if (!ReadRowNumber(row, &number)) return OptionError(name, "expected row numbers");
        options->force.insert(number);
      }
    }
  }
  return Status::OK();
}

std::string_view FateName(RowFate::Kind kind) {
  switch (kind) {
    case RowFate::Kind::kStored:
      return "stored";
    case RowFate::Kind::kDuplicate:
      return "duplicate";
    case RowFate::Kind::kTooShort:
      return "tooShort";
    case RowFate::Kind::kEmpty:
      return "empty";
    case RowFate::Kind::kUnreadable:
      break;
  }
  return "unreadable";
}

ImportPlan::ImportPlan(const ImportOptions& options, const models::Edition& edition,
                       storage::CustomerImport& rows)
    : options_(options), edition_(edition), rows_(rows) {
  storage::DuplicateKey key;
  // When the rule is not a known one, rows_ keeps the key it already had.
  if (DuplicateKeyOf(options.duplicate_rule, edition, &key)) rows_.UseKey(key);
}

// With a given header row, the first row at or past that number settles the header at once;
// otherwise the 20th waiting row does. Cells are moved out in both paths, so the caller must not
// count on their content afterwards.
void ImportPlan::AddRow(std::size_t row, std::vector<std::string>& cells) {
  if (header_known_) {
    Process(row, cells);
    return;
  }
  if (options_.header_row && row < *options_.header_row) return;
  waiting_.push_back({row, std::move(cells), std::nullopt});
  if (options_.header_row || waiting_.size() >= kHeaderSearchRows) DecideHeader();
}

// The finished fate waits in line with the readable rows, so that fates_ keeps the upload's order.
// An unreadable record also counts toward the 20 rows searched, but with no cells it cannot name a
// field.
void ImportPlan::AddUnreadable(std::size_t row, std::size_t line, std::size_t column,
                               std::string cause) {
  RowFate fate;
  fate.row = row;
  fate.kind = RowFate::Kind::kUnreadable;
  RowFate::Details& detail = fate.mutable_detail();
  detail.line = line;
  detail.column = column;
  detail.cause = std::move(cause);
  if (header_known_) {
    fates_.push_back(std::move(fate));
    return;
  }
  if (options_.header_row && row < *options_.header_row) return;
  waiting_.push_back({row, {}, std::move(fate)});
  if (options_.header_row || waiting_.size() >= kHeaderSearchRows) DecideHeader();
}

// An upload with fewer than 20 rows and no given header is still waiting here in full; without
// this call its rows would get no fate. An empty upload still gets its columns planned.
void ImportPlan::Finish() {
  if (!header_known_) DecideHeader();
}

// Runs once per plan, guarded by header_known_ in its callers. The header pointer leads into
// waiting_, so that vector must stay unchanged until PlanColumns has returned.
void ImportPlan::DecideHeader() {
  header_known_ = true;
  const Waiting* header = nullptr;
  if (options_.header_row) {
    for (const Waiting& w : waiting_) {
      // If the given row is unreadable or absent, as with 0, there is no header. Data then starts
      // at the given number, so an unreadable header row still shows up among the fates.
      if (w.row == *options_.header_row && !w.unreadable) header = &w;
    }
  } else {
    // The first row naming two fields; else the first holding text in two cells and in at least
    // half as many as the fullest row (title and note lines above a table hold one); else the
    // first row, as the plain import takes it.
    std::size_t fullest = 0;
    for (const Waiting& w : waiting_) fullest = std::max(fullest, NonEmptyCells(w.cells));
    for (const Waiting& w : waiting_) {
      const auto named = std::count_if(w.cells.begin(), w.cells.end(), [](const std::string& c) {
        return !FieldOfHeader(c).empty();
      });
      if (named >= 2) {
        header = &w;
        break;
      }
    }
    for (const Waiting& w : waiting_) {
      if (header != nullptr) break;
      const std::size_t filled = NonEmptyCells(w.cells);
      // With a fullest row of 8 cells, a row needs 4: a title with one cell is passed over, and a
      // row with 5 is taken since 10 >= 8.
      if (filled >= 2 && 2 * filled >= fullest) header = &w;
    }
    if (header == nullptr && !waiting_.empty() && !waiting_.front().unreadable) {
      header = &waiting_.front();
    }
  }
  header_row_ = header != nullptr ? header->row : 0;
  // A header on row 3 puts the first data on row 4, and the rows above it get no fate. The
  // fallback to 1 lets in every row, as numbers count from 1.
  const std::size_t first_data_row =
      header != nullptr ? header->row + 1 : options_.header_row.value_or(1);

  // The columns: up to the last one holding text in the header or a waiting data row.
  std::size_t width = header != nullptr ? UsedWidth(header->cells) : 0;
  for (const Waiting& w : waiting_) width = std::max(width, UsedWidth(w.cells));
  width = std::min(width, kMaxColumns);
  columns_.resize(width);
  for (std::size_t i = 0; i < width; ++i) {
    columns_[i].index = i;
    // The header may be narrower than the data; columns past its end keep an empty header text.
    if (header != nullptr && i < header->cells.size()) columns_[i].header = header->cells[i];
  }
  PlanColumns(header != nullptr ? &header->cells : nullptr);

  std::vector<Waiting> waiting = std::move(waiting_);
  waiting_.clear();
  for (Waiting& w : waiting) {
    // Drops the header itself and any title lines above it, which had to wait with the rest during
    // the search.
    if (w.row < first_data_row) continue;
    if (w.unreadable) {
      fates_.push_back(std::move(*w.unreadable));
    } else {
      Process(w.row, w.cells);
    }
  }
}

// Tries three sources in turn: the mapping option, the header texts, the edition's order.
// Throughout, member_of_column_ must stay as long as columns_ and in step with it, because Process
// reads cells through it by position.
void ImportPlan::PlanColumns(const std::vector<std::string>* header) {
  member_of_column_.assign(columns_.size(), nullptr);
  if (options_.mapping) {
    const std::vector<std::string>& mapping = *options_.mapping;
    // The mapping may reach past the columns seen so far. Growing to its length means a mapped
    // column that is first filled in a later row is still read.
    if (columns_.size() < mapping.size()) {
      const std::size_t from = columns_.size();
      columns_.resize(mapping.size());
      member_of_column_.resize(mapping.size(), nullptr);
      for (std::size_t i = from; i < columns_.size(); ++i) columns_[i].index = i;
    }
    for (std::size_t i = 0; i < columns_.size(); ++i) {
      columns_[i].field = i < mapping.size() ? mapping[i] : "";
      columns_[i].match = columns_[i].field.empty() ? "" : "chosen";
      member_of_column_[i] = MemberOfKey(columns_[i].field);
    }
    return;
  }
  bool any_named = false;
  if (header != nullptr) {
    for (ColumnPlan& column : columns_) {
      const std::string_view field = FieldOfHeader(column.header);
      // A field is taken by its first column.
      if (field.empty() || MemberOfKey(field) == nullptr ||
          std::find(member_of_column_.begin(), member_of_column_.end(), MemberOfKey(field)) !=
              member_of_column_.end()) {
        continue;
      }
      column.field = field;
      column.match = "header";
      member_of_column_[column.index] = MemberOfKey(field);
      any_named = true;
    }
  }
  // One recognised header is enough to rule out the edition's order; the columns whose headers
  // name nothing are then left out.
  if (any_named) return;
  // No header names a field: the edition's column order, over every column it has.
  const auto order = edition_.import_columns;
  if (columns_.size() < order.size()) {
    const std::size_t from = columns_.size();
    columns_.resize(order.size());
    for (std::size_t i = from; i < columns_.size(); ++i) columns_[i].index = i;
  }
  member_of_column_.assign(columns_.size(), nullptr);
  // Columns past the edition's order keep an empty field and a null member, and so are left out.
  for (std::size_t i = 0; i < order.size(); ++i) {
    columns_[i].field = KeyOfMember(order[i]);
    columns_[i].match = "position";
    member_of_column_[i] = order[i];
  }
}

void ImportPlan::Process(std::size_t row, std::vector<std::string>& cells) {
  RowFate fate;
  fate.row = row;
  models::Customer customer;
  bool any_text = false;
  // Rows may be shorter or longer than the plan: missing cells leave their members empty, and
  // extra cells are ignored.
  const std::size_t mapped = std::min(cells.size(), member_of_column_.size());
  for (std::size_t i = 0; i < mapped; ++i) {
    if (member_of_column_[i] == nullptr) continue;
    // Must come before the move on the next step, which may leave the cell empty. Text in a column
    // that is left out does not count.
    any_text = any_text || !cells[i].empty();
    customer.*member_of_column_[i] = std::move(cells[i]);
  }
  // Counts cells, not texts: {"a"} is too short, while {"", ""} is empty. A row that is both is
  // reported as too short.
  const bool too_short = cells.size() < 2;
  // Taken before Take and before any test, so the preview also shows short, empty and repeated
  // rows.
  if (samples_.size() < kSampleRows) samples_.emplace_back(row, FieldsText(customer));
  if (too_short || !any_text) {
    fate.mutable_detail().record = FieldsText(customer);
    fate.kind = too_short ? RowFate::Kind::kTooShort : RowFate::Kind::kEmpty;
    fates_.push_back(std::move(fate));
    return;
  }
  const storage::CustomerImport::Added added = rows_.Take(customer, options_.force.contains(row));
  using Kind = storage::CustomerImport::Added::Kind;
  switch (added.kind) {
    case Kind::kKept:
      fate.kind = RowFate::Kind::kStored;
      kept_rows_.push_back(row);
      // The fate is appended at the end of this method, so the present size is the index it will
      // get. kept_rows_ and kept_fate_ grow together and share one numbering.
      kept_fate_.push_back(fates_.size());
      break;
    case Kind::kRepeatsKept:
      fate.kind = RowFate::Kind::kDuplicate;
      // added.of counts kept rows from 0, not sheet rows: with rows 2 and 3 kept, a value of 1
      // gives row 3.
      fate.duplicate_of_row = kept_rows_[added.of];
      break;
    case Kind::kRepeatsStored:
      fate.kind = RowFate::Kind::kDuplicate;
      fate.mutable_detail().duplicate_of_id = rows_.StoredId(added.of);
      break;
  }
  // The report shows what a skipped row held; a repeat is left as it was by Take.
  if (fate.kind == RowFate::Kind::kDuplicate) fate.mutable_detail().record = FieldsText(customer);
  fates_.push_back(std::move(fate));
}

// Takes indexes into kept_fate_, not row numbers, and rewrites the fates in place. Count gives
// different totals afterwards, while kept_rows_ still lists these rows. No record identifier is
// filled in; the cause explains the repeat instead.
void ImportPlan::MarkStoredMeanwhile(const std::vector<std::size_t>& kept_rows) {
  for (const std::size_t kept : kept_rows) {
    RowFate& fate = fates_[kept_fate_[kept]];
    fate.kind = RowFate::Kind::kDuplicate;
    fate.mutable_detail().cause = "the same customer was stored by another request meanwhile";
  }
}

// Goes through all fates on each call, so it reflects later changes by MarkStoredMeanwhile.
std::size_t ImportPlan::Count(RowFate::Kind kind) const {
  return static_cast<std::size_t>(std::count_if(
      fates_.begin(), fates_.end(), [kind](const RowFate& f) { return f.kind == kind; }));
}

}  // namespace handlers
