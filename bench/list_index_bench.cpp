// Measures the list index at a million customers without the server around it: making an index
// from the records, deriving the next snapshot's index after one customer changed (with the
// orders a screen asks for made before: by name, by time, and its filter menus' values), and the
// searches the screen makes as a person types; and the first order by a text member of a fresh
// index, for the seeded customers and for as many distinct names. LIST_INDEX_RECORDS sets another
// number of customers.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdlib>
#include <random>

#include "internal/handlers/list_views.h"
#include "internal/json/json.h"
#include "internal/listing/index.h"
#include "internal/listing/query.h"
#include "models/customer.h"

namespace {

std::string Pick(std::mt19937& random, std::initializer_list<std::string_view> choices) {
  return std::string(
      choices.begin()[std::uniform_int_distribution<std::size_t>(0, choices.size() - 1)(random)]);
}

// A customer as the list bench seeds them, in compact JSON.
std::string Customer(std::mt19937& random, std::size_t i, std::string_view reporter = "") {
  std::string text;
  json::Writer w(text);
  w.BeginObject();
  char id[40];
  std::snprintf(id, sizeof id, "b%031zx", i);
  w.Key("id");
  w.String(id);
  w.Key("createdAt");
  w.String("2024-01-01T08:00:00+08:00");
  w.Key("customerName");
  w.String(Pick(random, {"北京", "上海", "广州", "深圳", "杭州", "成都", "武汉", "西安", "南京",
                         "苏州", "重庆", "天津", "长沙", "郑州", "青岛", "厦门"}) +
           Pick(random, {"鎏阳", "华信", "远航", "星河", "宏达", "金桥", "瑞丰", "恒通",
                         "博雅", "新元", "东方", "海岳", "天成", "嘉禾", "云帆", "中科",
                         "国泰", "明德", "永安", "智汇", "润泽", "鼎盛", "银河", "长城"}) +
           Pick(random,
                {"电子", "科技", "贸易", "物流", "医疗", "教育", "传媒", "建设", "食品", "能源"}) +
           Pick(random, {"股份有限公司", "有限公司", "集团", "商贸行", "工作室"}) +
           (random() % 10 < 3 ? " " + std::to_string(i) : ""));
  w.Key("intendedProduct");
  w.String(Pick(random, {"云帆 ERP", "打印机", "CRM Pro", "财务软件", "门禁系统", "OA 平台"}));
  w.Key("version");
  w.String(std::to_string(random() % 9 + 1) + "." + std::to_string(random() % 21));
  w.Key("description");
  w.String(
      Pick(random, {"卡纸问题，需要更换搓纸轮", "登录后报表导出失败", "月底结账速度慢",
                    "需要增加审批流程", "客户要求上门培训", "接口对接返回超时", "权限设置不生效"}) +
      "，工单 " + std::to_string(random() % 99999 + 1));
  w.Key("solution");
  w.String(Pick(random, {"远程处理", "上门服务", "升级版本", ""}));
  w.Key("type");
  w.String(Pick(random, {"硬件", "软件", "服务", "咨询", "培训"}));
  w.Key("module");
  w.String(Pick(random, {"报表", "进纸器", "登录", "审批", "接口"}));
  w.Key("statusProgress");
  w.String(Pick(random, {"待处理", "处理中", "已解决", "已关闭"}));
  w.Key("reporter");
  w.String(reporter.empty() ? Pick(random, {"张伟", "王芳", "李娜", "刘洋", "陈静", "杨磊", "赵敏",
                                            "黄强", "周杰", "吴婷"})
                            : std::string(reporter));
  w.EndObject();
  return text;
}

struct Customers {
  Customers() {
    const char* wanted = std::getenv("LIST_INDEX_RECORDS");
    const std::size_t n = wanted != nullptr ? std::strtoull(wanted, nullptr, 10) : 1000000;
    std::mt19937 random(27);
    std::vector<std::string> texts;
    for (std::size_t i = 0; i < n; ++i) texts.push_back(Customer(random, i));
    std::vector<storage::Snapshot::Entry> entries;
    for (const std::string& text : texts) entries.push_back({text, "", {}});
    first = std::make_unique<storage::Snapshot>(entries, false);
    // The next snapshot: one customer changed, the rest passed on as a store passes them.
    entries.clear();
    const std::string changed = Customer(random, n / 2, "同事");
    for (std::size_t k = 0; k < n; ++k) {
      entries.push_back({first->Encoded(k), "", {}, k});
    }
    entries[n / 2] = {changed, "", {}};
    second = std::make_unique<storage::Snapshot>(entries, false, nullptr, first.get());
    if (!listing::ListIndex::Build(*first, handlers::ColumnsOf(models::kCustomerMembers), &index)
             .ok()) {
      std::abort();
    }
  }
  std::unique_ptr<storage::Snapshot> first;
  std::unique_ptr<storage::Snapshot> second;
  std::shared_ptr<const listing::ListIndex> index;
};

Customers& Records() {
  static Customers customers;
  return customers;
}

// The bytes the process has allocated, in MiB.
double AllocatedMiB() {
  const struct mallinfo2 info = mallinfo2();
  return static_cast<double>(info.uordblks + info.hblkhd) / (1 << 20);
}

// Also gives the memory an index holds once made (index_MiB).
void Build(benchmark::State& state) {
  const Customers& records = Records();
  for (auto _ : state) {
    const double before = AllocatedMiB();
    std::shared_ptr<const listing::ListIndex> index;
    if (!listing::ListIndex::Build(*records.first, handlers::ColumnsOf(models::kCustomerMembers),
                                   &index)
             .ok()) {
      state.SkipWithError("build failed");
    }
    state.counters["index_MiB"] = AllocatedMiB() - before;
  }
}
BENCHMARK(Build)->Unit(benchmark::kMillisecond)->Iterations(2);

void DeriveAfterOneChange(benchmark::State& state) {
  // The orders a screen has asked for: by name and time, and the filter menus' values.
  for (const std::string_view key :
       {"customerName", "createdAt", "reporter", "type", "statusProgress"}) {
    Records().index->OrderOf(Records().index->ColumnOf(key));
  }
  for (auto _ : state) {
    std::shared_ptr<const listing::ListIndex> index;
    if (!listing::ListIndex::Derive(*Records().index, *Records().second, &index).ok()) {
      state.SkipWithError("derive failed");
    }
  }
}
BENCHMARK(DeriveAfterOneChange)->Unit(benchmark::kMillisecond);

// The first order by key of a fresh index of records (the index made outside the timing).
void FirstOrder(benchmark::State& state, const storage::Snapshot& records, std::string_view key) {
  for (auto _ : state) {
    state.PauseTiming();
    std::shared_ptr<const listing::ListIndex> index;
    if (!listing::ListIndex::Build(records, handlers::ColumnsOf(models::kCustomerMembers), &index)
             .ok()) {
      state.SkipWithError("build failed");
    }
    state.ResumeTiming();
    benchmark::DoNotOptimize(index->OrderOf(index->ColumnOf(key)).positions.data());
    state.PauseTiming();
    index.reset();
    state.ResumeTiming();
  }
}

void FirstOrderByName(benchmark::State& state) {
  FirstOrder(state, *Records().first, "customerName");
}
BENCHMARK(FirstOrderByName)->Unit(benchmark::kMillisecond)->Iterations(3);

void FirstOrderByDescription(benchmark::State& state) {
  FirstOrder(state, *Records().first, "description");
}
BENCHMARK(FirstOrderByDescription)->Unit(benchmark::kMillisecond)->Iterations(3);

// As many customers as the others, each with a name of its own and nothing else.
const storage::Snapshot& DistinctNames() {
  static const std::unique_ptr<storage::Snapshot> snapshot = [] {
    std::mt19937 random(28);
    std::vector<std::string> texts;
    for (std::size_t i = 0; i < Records().first->size(); ++i) {
      texts.push_back(R"({"customerName":")" +
                      Pick(random, {"北京", "上海", "Acme", "深圳", "杭州", "成都", "武汉"}) +
                      Pick(random, {"鎏阳", "华信", "远航", "Star", "宏达", "金桥", "瑞丰"}) + " " +
                      std::to_string(random() % 1000) + "-" + std::to_string(i) + R"("})");
    }
    std::vector<storage::Snapshot::Entry> entries;
    for (const std::string& text : texts) entries.push_back({text, "", {}});
    return std::make_unique<storage::Snapshot>(entries, false);
  }();
  return *snapshot;
}

void FirstOrderByDistinctNames(benchmark::State& state) {
  FirstOrder(state, DistinctNames(), "customerName");
}
BENCHMARK(FirstOrderByDistinctNames)->Unit(benchmark::kMillisecond)->Iterations(3);

void Select(benchmark::State& state, std::string_view raw_query) {
  listing::ListQuery query;
  if (!listing::ParseListQuery(raw_query, &query).ok()) state.SkipWithError("query");
  const listing::ListIndex& index = *Records().index;
  for (auto _ : state) {
    listing::Selection selection;
    if (!listing::Select(index, query, 0, 10, &selection).ok()) state.SkipWithError("select");
    benchmark::DoNotOptimize(selection.total);
  }
}
BENCHMARK_CAPTURE(Select, one_word, "q=%E6%9D%AD%E5%B7%9E")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Select, two_words, "q=%E9%8E%8F%E9%98%B3+%E7%94%B5%E5%AD%90")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Select, one_key, "q=%E6%9D%AD")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Select, three_keys, "q=%E6%9D%AD%E5%B7%9E%E9%8E%8F")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Select, latin_word, "q=erp")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Select, no_match, "q=%E6%B2%A1%E6%9C%89%E8%BF%99%E4%B8%AA")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Select, names_only, "q=12345&in=customerName")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
