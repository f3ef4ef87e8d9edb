/*
 * Runs normalize_translation over a table of English sources and Chinese translations. A
 * correction is expected only where the source gives grounds for it, so many rows are counterparts
 * that must come back unchanged.
 */
#include <gtest/gtest.h>

#include "code/marian_runner/marian_runner.h"

namespace rovuqx::marian_runner {
namespace {

struct NormalizeCase {
  std::string source, target, expected;
  // Empty for the rows that do not name a glossary.
  Json glossary = Json::array();
};

TEST(MarianNormalize, CorrectsOnlyWhatTheSourceSupports) {
  // Some rows work in pairs: 市场出清项程序 is corrected when the source speaks of market clearing and
  // kept for "a procedure", and 线性规划项 becomes 线性规划问题 but 线性规划项目, a different word, stays. Digits
  // follow the source: "three" turns 3 into 三, while "3 scenarios" keeps it. For "13 constraints",
  // 十三 is replaced as a whole by 13. In "3 and 3 items" the source has two numerals and the target
  // one, so nothing is changed.
  const NormalizeCase cases[] = {
      {"we study it", "我们研究它", "我们研究它"},
      {"the spinning reserve is a type of reserve", "一种类型的金融储备金", "一种备用"},
      {"spinning reserves", "向上旋转备用项准备金", "向上旋转备用"},
      {"Market clearing procedure", "市场出清项程序", "市场出清程序"},
      {"market-clearing procedure", "市场出清项程序", "市场出清程序"},
      {"a procedure", "市场出清项程序", "市场出清项程序"},
      {"an instance of linear programming", "线性规划项。", "线性规划问题。"},
      {"an instance of linear programming", "是线性规划项", "是线性规划问题"},
      {"an instance of linear programming", "线性规划项目", "线性规划项目"},
      {"the demand is observed", "遵守需求", "观察到需求"},
      {"we observe the demand", "遵守需求", "观察到需求"},
      {"the costs are observed", "遵守成本", "观察到成本"},
      {"order quantities $q$", "$q$号订单数量", "订货量 $q$"},
      {"order quantities $q$", "$q$号订单数量和$q$", "$q$号订单数量和$q$"},
      {"September 2021", "2021年九月月", "2021年九月"},
      {"September 2021", "2021年九月年", "2021年九月"},
      {"Sept. 2021", "2021年九月月", "2021年九月月"},
      {"a nonconvex problem", "一个nonconvex问题", "一个非凸问题"},
      {"convex", "Convex集", "凸集"},
      {"nonconvex", "nonconvex", "非凸"},
      {"a set", "convex集", "convex集"},
      {"the makespan", "makespan最小", "最大完工时间最小", Json::array({{{"source", "Makespan"}, {"target", "最大完工时间"}}})},
      {"the first stage", "第1阶段", "第一阶段"},
      {"first and 1", "第1和1", "第一和1"},
      {"three scenarios", "3个场景", "三个场景"},
      {"3 scenarios", "3个场景", "3个场景"},
      {"triplets", "3元组", "三元组"},
      {"twenty-one", "21", "21"},
      {"two", "2.5", "2.5"},
      {"3 constraints", "三个约束", "3个约束"},
      {"13 constraints", "十三个约束", "13个约束"},
      {"3 and 3 items", "三个", "三个"},
      {"$x_3$ holds", "$x_3$ 成立", "$x_3$ 成立"},
      // A numeral that counts nothing is no lost digit: words stay whole and the acceptance
      // check sees the missing number.
      {"0 errors", "零错误", "零错误"},
      {"1 unified method", "一种统一方法", "一种统一方法"},
      {"part 0 and 1", "唯一零件", "唯一零件"},
  };
  for (const NormalizeCase& c : cases) {
    EXPECT_EQ(normalize_translation(c.source, c.target, c.glossary), c.expected) << c.source << " | " << c.target;
  }
}

}  // namespace
}  // namespace rovuqx::marian_runner
