// The customer import: the plain import, the import with choices and its preview, and the
// report and undo of an import with choices.

#include <algorithm>
#include <string_view>
#include <vector>

#include "internal/ascii/ascii.h"
#include "internal/charset/charset.h"
#include "internal/csv/csv.h"
#include "internal/handlers/customer_handler.h"
#include "internal/handlers/import_plan.h"
#include "internal/handlers/replies.h"
#include "internal/metrics/metrics.h"
#include "internal/multipart/multipart.h"
#include "internal/spreadsheet/workbook.h"
#include "internal/storage/change_journal.h"

namespace handlers {
namespace {

constexpr std::uint64_t kFormMemoryBudget = 10 << 20;

bool EndsWithXlsx(std::string_view name) { return ascii::Lowercase(name).ends_with(".xlsx"); }

// A workbook's reader may hold twice the upload in text (its shared strings and the row being
// read) and a little more, so that a file that inflates far beyond its size is refused before
// it costs much more than the upload itself.
constexpr std::uint64_t kWorkbookTextAllowance = 8 << 20;

// Reads the rows of the uploaded workbook's first sheet, up to max_columns texts of each, into
// sink; on failure *message is the reply text.
bool ReadWorkbookRows(const multipart::File& file, std::size_t max_columns,
                      const spreadsheet::RowSink& sink, const spreadsheet::RowCountHint& hint,
                      std::string* message) {
  std::unique_ptr<spreadsheet::Workbook> workbook;
  std::optional<std::string_view> memory = file.memory();
  Status opened = memory ? spreadsheet::Workbook::OpenFromMemory(*memory, &workbook)
                         : spreadsheet::Workbook::OpenFromFile(file.fd(), &workbook);
  if (!opened.ok()) {
    *message = "Unable to open Excel file";
    return false;
  }
  if (workbook->SheetNames().empty()) {
    *message = "No sheets found in Excel file";
    return false;
  }
  const spreadsheet::ReadLimits limits{
      .max_columns = max_columns,
      .max_bytes = 2 * file.size() + kWorkbookTextAllowance,
  };
  if (!workbook->ReadRows(workbook->SheetNames().front(), limits, sink, hint).ok()) {
    *message = "Unable to read Excel file";
    return false;
  }
  return true;
}

// Turns the upload's rows into the import's rows as they are read, so the rows are never all
// held: row 0 is the header, a row of fewer than two texts is too short, and the others fill the
// edition's import columns in order.
class Candidates {
 public:
  Candidates(storage::CustomerImport& rows, models::Edition edition)
      : rows_(rows), columns_(edition.import_columns) {}

  std::size_t columns() const { return columns_.size(); }
  void Expect(std::size_t rows) { rows_.Expect(rows); }

  // texts holds the first of the row's width texts.
  void Add(std::size_t index, std::vector<std::string>& texts, std::size_t width) {
    if (index == 0 || width < 2) return;
    models::Customer customer;
    const std::size_t filled = std::min(texts.size(), columns_.size());
    for (std::size_t column = 0; column < filled; ++column) {
      customer.*columns_[column] = std::move(texts[column]);
    }
    rows_.Add(std::move(customer));
  }

 private:
  storage::CustomerImport& rows_;
  const std::span<const models::CustomerText> columns_;
};

// Reads the uploaded file's rows into candidates; on failure *message is the reply text.
bool ReadUploadRows(const multipart::File& file, Candidates* candidates, std::string* message) {
  if (EndsWithXlsx(file.filename())) {
    return ReadWorkbookRows(
        file, candidates->columns(),
        [candidates](std::size_t index, spreadsheet::Row& texts, std::size_t width) {
          candidates->Add(index, texts, width);
          return Status::OK();
        },
        [candidates](std::size_t rows) { candidates->Expect(rows); }, message);
  }
  std::optional<std::string_view> content = file.Contents();
  if (!content) {
    *message = "Unable to read file";
    return false;
  }
  std::string converted;
  const std::string_view text = charset::PlainImportText(*content, &converted);
  candidates->Expect(std::count(text.begin(), text.end(), '\n') + 1);
  Status parsed = csv::Parse(text, [candidates](std::size_t index, csv::Record& record) {
    candidates->Add(index, record, record.size());
    return Status::OK();
  });
  if (!parsed.ok()) {
    *message = "Unable to parse CSV file";
    return false;
  }
  return true;
}

// How a CSV upload was read by the import with choices.
struct TextShape {
  charset::Detection detected;
  std::string charset;  // the one read in
  char separator = ',';
};

// Reads the uploaded file's rows into plan by the options; on failure *message is the reply
// text. *shape says how a CSV file was read; it is not set for a workbook.
bool ReadUploadByOptions(const multipart::File& file, const ImportOptions& options,
                         storage::CustomerImport& rows, ImportPlan* plan,
                         std::optional<TextShape>* shape, std::string* message) {
  if (EndsWithXlsx(file.filename())) {
    return ReadWorkbookRows(
        file, ImportPlan::kMaxColumns,
        [plan](std::size_t index, spreadsheet::Row& texts, std::size_t) {
          plan->AddRow(index + 1, texts);
          return Status::OK();
        },
        [&rows](std::size_t count) { rows.Expect(count); }, message);
  }
  std::optional<std::string_view> content = file.Contents();
  if (!content) {
    *message = "Unable to read file";
    return false;
  }
  TextShape& read = shape->emplace();
  read.detected = charset::Detect(*content);
  read.charset = options.charset.empty() ? read.detected.name : options.charset;
  if (read.charset.empty()) {
    *message = "Unable to read the file: its charset is not one this import reads";
    return false;
  }
  std::string converted;
  std::string_view text;
  if (Status s = charset::DecodeView(*content, read.charset, &converted, &text); !s.ok()) {
    *message = "Unable to read the file as " + read.charset + ": " + s.message();
    return false;
  }
  read.separator = options.separator != 0 ? options.separator : csv::DetectSeparator(text);
  rows.Expect(std::count(text.begin(), text.end(), '\n') + 1);
  csv::ReadTable(text, read.separator, [plan](csv::TableRow& row) {
    if (row.readable) {
      plan->AddRow(row.line, row.fields);
    } else {
      plan->AddUnreadable(row.line, row.error_line, row.error_column, std::move(row.cause));
    }
  });
  return true;
}

// The members that tell a row's fate: its number, the fate, and what the fate is of (the row or
// stored record it repeats; the line and column where it cannot be read; the cause in words).
void WriteFateMembers(json::Writer& writer, const RowFate& fate) {
  const RowFate::Details& detail = fate.detail();
  writer.Key("row");
  writer.Int(static_cast<std::int64_t>(fate.row));
  writer.Key("fate");
  writer.String(FateName(fate.kind));
  if (fate.kind == RowFate::Kind::kDuplicate) {
    if (fate.duplicate_of_row != 0) {
      writer.Key("duplicateOfRow");
      writer.Int(static_cast<std::int64_t>(fate.duplicate_of_row));
    } else if (!detail.duplicate_of_id.empty()) {
      writer.Key("duplicateOfId");
      writer.String(detail.duplicate_of_id);
    }
  }
  if (fate.kind == RowFate::Kind::kUnreadable) {
    writer.Key("line");
    writer.Int(static_cast<std::int64_t>(detail.line));
    writer.Key("column");
    writer.Int(static_cast<std::int64_t>(detail.column));
  }
  if (!detail.cause.empty()) {
    writer.Key("cause");
    writer.String(detail.cause);
  }
}

void WriteFate(json::Writer& writer, const RowFate& fate) {
  writer.BeginObject();
  WriteFateMembers(writer, fate);
  writer.EndObject();
}

void WritePreview(json::Writer& writer, const ImportOptions& options, const ImportPlan& plan,
                  const std::optional<TextShape>& shape) {
  writer.BeginObject();
  writer.Key("charset");
  if (shape) {
    writer.BeginObject();
    writer.Key("name");
    writer.String(shape->detected.name);
    writer.Key("certainty");
    writer.String(charset::CertaintyName(shape->detected.certainty));
    writer.Key("byteOrderMark");
    writer.Bool(shape->detected.byte_order_mark);
    writer.Key("candidates");
    writer.BeginArray();
    for (const std::string& candidate : shape->detected.candidates) writer.String(candidate);
    writer.EndArray();
    writer.Key("chosen");
    writer.String(shape->charset);
    writer.EndObject();
  } else {
    writer.Null();
  }
  writer.Key("separator");
  if (shape) {
    writer.String(std::string_view(&shape->separator, 1));
  } else {
    writer.Null();
  }
  writer.Key("headerRow");
  writer.Int(static_cast<std::int64_t>(plan.header_row()));
  writer.Key("columns");
  writer.BeginArray();
  for (const ColumnPlan& column : plan.columns()) {
    writer.BeginObject();
    writer.Key("index");
    writer.Int(static_cast<std::int64_t>(column.index));
    writer.Key("header");
    writer.String(column.header);
    writer.Key("field");
    writer.String(column.field);
    writer.Key("match");
    writer.String(column.match);
    writer.EndObject();
  }
  writer.EndArray();
  writer.Key("duplicateRule");
  writer.String(options.duplicate_rule);
  writer.Key("sample");
  writer.BeginArray();
  for (const auto& [row, fields] : plan.samples()) {
    writer.BeginObject();
    writer.Key("row");
    writer.Int(static_cast<std::int64_t>(row));
    writer.Key("fields");
    writer.Raw(fields);
    writer.EndObject();
  }
  writer.EndArray();
  writer.Key("rows");
  writer.BeginArray();
  for (const RowFate& fate : plan.fates()) WriteFate(writer, fate);
  writer.EndArray();
  writer.Key("counts");
  writer.BeginObject();
  writer.Key("rows");
  writer.Int(static_cast<std::int64_t>(plan.fates().size()));
  for (const RowFate::Kind kind :
       {RowFate::Kind::kStored, RowFate::Kind::kDuplicate, RowFate::Kind::kTooShort,
        RowFate::Kind::kEmpty, RowFate::Kind::kUnreadable}) {
    writer.Key(FateName(kind));
    writer.Int(static_cast<std::int64_t>(plan.Count(kind)));
  }
  writer.EndObject();
  writer.EndObject();
}

// The records an import stores, as a JSON array of [identifier, digest of the record as stored].
std::string StoredListText(const storage::RecordBatch& stored) {
  std::string text;
  json::Writer writer(text);
  writer.BeginArray();
  for (std::size_t i = 0; i < stored.size(); ++i) {
    writer.BeginArray();
    writer.String(stored.Id(i));
    writer.String(storage::ImportLogs::RecordDigest(stored.Encoded(i)));
    writer.EndArray();
  }
  writer.EndArray();
  return text;
}

// The log of an import with choices: the records it stored (stored_list, see StoredListText)
// and the rows it skipped with their fates and fields.
std::string ImportLogText(std::string_view id, std::string_view file_name,
                          std::string_view stored_list, const ImportPlan& plan) {
  std::string text;
  json::Writer writer(text);
  writer.BeginObject();
  writer.Key("id");
  writer.String(id);
  writer.Key("createdAt");
  writer.String(clock_time::Now().Format());
  writer.Key("file");
  writer.String(file_name);
  writer.Key("stored");
  writer.Raw(stored_list);
  writer.Key("skipped");
  writer.BeginArray();
  for (const RowFate& fate : plan.fates()) {
    if (fate.kind == RowFate::Kind::kStored) continue;
    writer.BeginObject();
    WriteFateMembers(writer, fate);
    writer.Key("fields");
    writer.Raw(fate.detail().record.empty() ? "{}" : fate.detail().record);
    writer.EndObject();
  }
  writer.EndArray();
  writer.EndObject();
  return text;
}

// The failed save of an import's rows: the duplicate test reads the stored records; everything
// after it is the save.
void ReplyImportFailure(web::ResponseWriter& w, const Status& failure) {
  web::Error(w,
             failure.code() == StatusCode::kCorrupt ? "Error checking for duplicate customer"
                                                    : "Error saving customer",
             500);
}

// An import that stored its rows, counted for the metrics.
void CountImport(const storage::CustomerStorage::ImportResult& result) {
  metrics::ProgramMetrics& program = metrics::Program();
  program.imports.Add();
  program.import_rows_stored.Add(static_cast<std::uint64_t>(result.imported));
  program.import_rows_duplicate.Add(static_cast<std::uint64_t>(result.duplicates));
}

// The members every import reply starts with, in this order.
void WriteImportCounts(json::Writer& writer, const storage::CustomerStorage::ImportResult& result) {
  writer.Key("duplicateCount");
  writer.Int(result.duplicates);
  writer.Key("importedCount");
  writer.Int(result.imported);
  writer.Key("message");
  writer.String("Customers imported successfully");
}

// The report is in Chinese when its address asks for lang=zh-CN (as the screen does in Chinese),
// else in English with the field keys as headings.
bool ReportInChinese(const web::Request& r) { return r.QueryValue("lang") == "zh-CN"; }

// A text or number member of a skipped row of the log, as text; "" when it has none.
std::string LoggedText(const json::Value& row, std::string_view key) {
  const json::Value* v = json::FindLastMember(row, key);
  if (v == nullptr) return "";
  if (v->kind() == json::Value::Kind::kNumber) return v->number_text();
  return v->kind() == json::Value::Kind::kString ? v->string() : "";
}

std::string_view FateWord(std::string_view fate, bool chinese) {
  if (!chinese) return fate;
  if (fate == "duplicate") return "重复";
  if (fate == "tooShort") return "过短";
  if (fate == "empty") return "空行";
  if (fate == "unreadable") return "无法读取";
  return fate;
}

// Why a skipped row of the log was skipped, in words. A cause the reader gave stays in its words.
std::string DetailWords(const json::Value& row, bool chinese) {
  const std::string fate = LoggedText(row, "fate");
  const std::string cause = LoggedText(row, "cause");
  if (fate == "duplicate") {
    if (!cause.empty()) return chinese ? "与同时由另一请求保存的客户重复" : cause;
    if (const std::string of_row = LoggedText(row, "duplicateOfRow"); !of_row.empty()) {
      return chinese ? "与第 " + of_row + " 行重复" : "the same customer as row " + of_row;
    }
    const std::string id = LoggedText(row, "duplicateOfId");
    return chinese ? "与已有客户 " + id + " 重复" : "the same customer as the stored record " + id;
  }
  if (fate == "tooShort") return chinese ? "少于两列" : "fewer than two cells";
  if (fate == "empty") return chinese ? "所取的列中没有文字" : "no text in any column taken";
  if (fate == "unreadable") {
    const std::string line = LoggedText(row, "line");
    const std::string column = LoggedText(row, "column");
    return chinese ? "第 " + line + " 行第 " + column + " 列：" + cause
                   : "line " + line + ", column " + column + ": " + cause;
  }
  return "";
}

// A cell of the report: quoted, and after a single quote when a spreadsheet would read it as a
// formula.
void AppendReportCell(std::string_view text, std::string* out) {
  out->push_back('"');
  if (!text.empty() && std::string_view("=+-@\t\r").find(text.front()) != std::string_view::npos) {
    out->push_back('\'');
  }
  for (const char c : text) {
    if (c == '"') out->push_back('"');
    out->push_back(c);
  }
  out->push_back('"');
}

// The import log of the request's path ("/api/imports/<id>/..."), parsed; false after
// answering 404 when there is none, 500 when it cannot be read.
bool TakeImportLog(web::ResponseWriter& w, const web::Request& r, const storage::ImportLogs& logs,
                   json::Value* log) {
  constexpr std::string_view kPrefix = "/api/imports/";
  std::string_view rest = std::string_view(r.path).substr(kPrefix.size());
  const std::string_view id = rest.substr(0, rest.find('/'));
  std::string text;
  Status read = storage::ImportLogs::IsId(id) ? logs.Read(id, &text)
                                              : Status::NotFound("not an import identifier");
  if (read.code() == StatusCode::kNotFound) {
    web::Error(w, "Import not found", 404);
    return false;
  }
  if (!read.ok() || !json::ParseWhole(text, log).ok() ||
      log->kind() != json::Value::Kind::kObject) {
    web::Error(w, read.ok() ? "Import log cannot be read" : read.message(), 500);
    return false;
  }
  return true;
}

}  // namespace

void CustomerHandler::ImportCustomers(web::ResponseWriter& w, const web::Request& r) const {
  std::unique_ptr<multipart::Form> form;
  if (!multipart::ParseForm(r, kFormMemoryBudget, &form).ok()) {
    web::Error(w, "Unable to parse form", 400);
    return;
  }
  if (form->FirstValue("options") != nullptr) {
    ImportWithChoices(w, std::move(form), true);
    return;
  }
  const multipart::File* file = form->FirstFile("file");
  if (file == nullptr) {
    web::Error(w, "Unable to get file", 400);
    return;
  }
  storage::CustomerImport rows = customers_.NewImport();
  Candidates candidates(rows, edition_);
  std::string message;
  if (!ReadUploadRows(*file, &candidates, &message)) {
    web::Error(w, message, 400);
    return;
  }
  form.reset();

  storage::CustomerStorage::ImportResult result{.duplicates = rows.duplicates(), .dropped = {}};
  const storage::ScopedChangeContext as_import({.user = "", .action = "import", .group = ""});
  // The store is changed for kept rows only: a file without any leaves it as it is, even one
  // that cannot be read.
  if (Status s =
          rows.size() == 0 ? Status::OK() : customers_.ImportCustomers(std::move(rows), &result);
      !s.ok()) {
    ReplyImportFailure(w, s);
    return;
  }
  CountImport(result);
  std::string text;
  json::Writer writer(text);
  writer.BeginObject();
  WriteImportCounts(writer, result);
  writer.EndObject();
  WriteJSON(w, 200, text);
}

void CustomerHandler::PreviewImport(web::ResponseWriter& w, const web::Request& r) const {
  std::unique_ptr<multipart::Form> form;
  if (!multipart::ParseForm(r, kFormMemoryBudget, &form).ok()) {
    web::Error(w, "Unable to parse form", 400);
    return;
  }
  ImportWithChoices(w, std::move(form), false);
}

void CustomerHandler::ImportWithChoices(web::ResponseWriter& w,
                                        std::unique_ptr<multipart::Form> form, bool store) const {
  const multipart::File* file = form->FirstFile("file");
  if (file == nullptr) {
    web::Error(w, "Unable to get file", 400);
    return;
  }
  ImportOptions options;
  if (const std::string* text = form->FirstValue("options"); text != nullptr) {
    if (Status s = DecodeImportOptions(*text, &options); !s.ok()) {
      web::Error(w, s.message(), 400);
      return;
    }
  }
  storage::CustomerImport rows = customers_.NewImport();
  ImportPlan plan(options, edition_, rows);
  std::optional<TextShape> shape;
  std::string message;
  if (!ReadUploadByOptions(*file, options, rows, &plan, &shape, &message)) {
    web::Error(w, message, 400);
    return;
  }
  plan.Finish();
  const std::string file_name = file->filename();
  form.reset();  // the upload is read: its memory is not held through the save

  if (!store) {
    std::string text;
    json::Writer writer(text);
    WritePreview(writer, options, plan, shape);
    WriteJSON(w, 200, text);
    return;
  }

  // The log is written before the save, so that every record the import stores is in it; a
  // failed save removes it again.
  const std::string import_id = storage::ImportLogs::NewId();
  const std::string stored_list = StoredListText(rows.records());
  if (!import_logs_.Write(import_id, ImportLogText(import_id, file_name, stored_list, plan)).ok()) {
    web::Error(w, "Error saving customer", 500);
    return;
  }
  storage::CustomerStorage::ImportResult result{.duplicates = rows.duplicates(), .dropped = {}};
  // The import's history entries are its change group, so that undoing the group undoes it.
  const storage::ScopedChangeContext as_import(
      {.user = "", .action = "import", .group = import_id});
  if (Status s =
          rows.size() == 0 ? Status::OK() : customers_.ImportCustomers(std::move(rows), &result);
      !s.ok()) {
    import_logs_.Remove(import_id).IgnoreError();  // a log of nothing stored undoes nothing
    ReplyImportFailure(w, s);
    return;
  }
  CountImport(result);
  if (!result.dropped.empty()) {
    // Rows found stored at the save are skipped rows too; undoing counts their records gone.
    plan.MarkStoredMeanwhile(result.dropped);
    import_logs_.Write(import_id, ImportLogText(import_id, file_name, stored_list, plan))
        .IgnoreError();  // the first log still undoes the import; only its report is short
  }

  std::string text;
  json::Writer writer(text);
  writer.BeginObject();
  WriteImportCounts(writer, result);
  writer.Key("importId");
  writer.String(import_id);
  writer.Key("skipped");
  writer.BeginObject();
  for (const RowFate::Kind kind : {RowFate::Kind::kDuplicate, RowFate::Kind::kTooShort,
                                   RowFate::Kind::kEmpty, RowFate::Kind::kUnreadable}) {
    writer.Key(FateName(kind));
    writer.Int(static_cast<std::int64_t>(plan.Count(kind)));
  }
  writer.EndObject();
  writer.EndObject();
  WriteJSON(w, 200, text);
}

void CustomerHandler::ImportReport(web::ResponseWriter& w, const web::Request& r) const {
  if (!web::MayWait()) {
    w.RunWhereWaitingIsAllowed();
    return;
  }
  json::Value log;
  if (!TakeImportLog(w, r, import_logs_, &log)) return;
  const json::Value* skipped = json::FindLastMember(log, "skipped");
  if (skipped != nullptr && skipped->kind() != json::Value::Kind::kArray) skipped = nullptr;
  const bool chinese = ReportInChinese(r);
  // The fields: every original text, and an extension that a skipped row holds.
  std::vector<const models::Member<models::Customer, models::UpdateCustomerRequest>*> columns;
  for (const models::CustomerText text : models::kCustomerTexts) {
    const auto& member = *models::MemberOf(models::kCustomerMembers, text);
    const bool held =
        !member.extension() ||
        (skipped != nullptr &&
         std::any_of(skipped->array().begin(), skipped->array().end(), [&](const json::Value& row) {
           const json::Value* fields = json::FindLastMember(row, "fields");
           return fields != nullptr && json::FindLastMember(*fields, member.key) != nullptr;
         }));
    if (held) columns.push_back(&member);
  }
  std::string csv = "\xEF\xBB\xBF";
  AppendReportCell(chinese ? "行" : "row", &csv);
  csv += ',';
  AppendReportCell(chinese ? "结果" : "fate", &csv);
  csv += ',';
  AppendReportCell(chinese ? "原因" : "detail", &csv);
  for (const auto* member : columns) {
    csv += ',';
    AppendReportCell(chinese ? member->shown.chinese : member->key, &csv);
  }
  csv += "\r\n";
  if (skipped != nullptr) {
    for (const json::Value& row : skipped->array()) {
      AppendReportCell(LoggedText(row, "row"), &csv);
      csv += ',';
      AppendReportCell(FateWord(LoggedText(row, "fate"), chinese), &csv);
      csv += ',';
      AppendReportCell(DetailWords(row, chinese), &csv);
      const json::Value* fields = json::FindLastMember(row, "fields");
      for (const auto* member : columns) {
        csv += ',';
        AppendReportCell(fields == nullptr ? "" : LoggedText(*fields, member->key), &csv);
      }
      csv += "\r\n";
    }
  }
  w.header().Set("Content-Type", "text/csv; charset=utf-8");
  w.header().Set("Content-Disposition", "attachment; filename=\"import-report.csv\"");
  w.header().Set("X-Content-Type-Options", "nosniff");
  w.WriteStatus(200);
  w.Write(csv);
}

void CustomerHandler::UndoImport(web::ResponseWriter& w, const web::Request& r) const {
  json::Value log;
  if (!TakeImportLog(w, r, import_logs_, &log)) return;
  std::vector<std::pair<std::string, std::string>> records;
  if (const json::Value* stored = json::FindLastMember(log, "stored");
      stored != nullptr && stored->kind() == json::Value::Kind::kArray) {
    for (const json::Value& record : stored->array()) {
      if (record.kind() != json::Value::Kind::kArray || record.array().size() != 2) continue;
      records.emplace_back(record.array()[0].string(), record.array()[1].string());
    }
  }
  storage::CustomerStorage::RemovalResult result;
  const storage::ScopedChangeContext as_undo({.user = "", .action = "undo", .group = ""});
  if (!StoreSucceeded(w, customers_.RemoveUnchanged(records, &result))) return;
  std::string text;
  json::Writer writer(text);
  writer.BeginObject();
  writer.Key("removed");
  writer.Int(result.removed);
  writer.Key("kept");
  writer.Int(result.changed);
  writer.Key("gone");
  writer.Int(result.gone);
  writer.EndObject();
  WriteJSON(w, 200, text);
}

}  // namespace handlers
