#pragma once

// The customer the store benchmarks fill their stores with: every text set, as a real record
// has, with a name and description that differ by i.

#include <string>

#include "models/customer.h"

namespace bench {

inline models::Customer SampleCustomer(int i) {
  models::Customer row;
  row.CustomerName = "北京某某科技有限公司 " + std::to_string(i);
  row.IntendedProduct = "打印机";
  row.Version = "3.10";
  row.Description = "卡纸问题，需要更换搓纸轮 " + std::to_string(i);
  row.Solution = "更换搓纸轮";
  row.Type = "硬件";
  row.Module = "进纸器";
  row.StatusProgress = "已解决";
  row.Reporter = "张伟";
  return row;
}

}  // namespace bench
