// The acceptance checks: one row per check with its exact message, rows with two faults showing
// which check wins, and correct translations that must pass.
#include <gtest/gtest.h>

#include "base/errors.h"
#include "code/paper_translation_units/paper_translation_units.h"

namespace rovuqx::paper_translation {
namespace {

// One row of a table, filled in the order source, target, reason, glossary. An empty reason stands
// for acceptance, and a row that leaves out the glossary runs with an empty list.
struct Case {
  std::string source, target, reason;
  Json glossary = Json::array();
};

// The reason of the rejection, or "" when the translation is accepted.
std::string verdict(const Case& c) {
  // Only ValueError becomes text. An exception of another type leaves this function and fails the
  // test instead of passing for a verdict.
  try {
    validate_translation(c.source, c.target, c.glossary);
    return "";
  } catch (const ValueError& error) {
    return error.what();
  }
}

// The source is in lower case, yet the rows that use it write "Risk Measure" in the text, so they
// also cover matching without regard to case.
const Json kRiskMeasure = Json::parse(R"([{"source": "risk measure", "target": "风险度量"}])");

// The whole message is compared, so its wording is part of what these rows fix. In the number rows
// the difference is given by normalised value: 1,000 and 1000.0 are both 1E+3, and only the 7 is
// reported as added. 三 is no decimal digit, so writing 3 that way loses the number.
TEST(ValidateTranslation, EachCheckRejectsWithItsOwnReason) {
  // The row with "Intro." has the same heading level on both sides and still fails: the match of
  // check.headings takes in the blank lines before the marks, two line breaks in the source
  // against one in the target. The reason for the lost qualifier spells out the pattern text of
  // check.qualifier.fixed, so a change to that pattern has to be weighed against this row.
  const Case cases[] = {
      {"We study cost.", "  \n", "模型返回空译文"},
      {"H<sub>2</sub>O is water.", "H<sub>3</sub>O 是水。", "数学上下标或脚注身份标识发生变化"},
      {"We study cost.", "{\\an8}我们研究成本。", "译文增写了原文没有的字幕格式代码"},
      {"Let $x$ be given.", "设 $X$ 给定。", "公式内容、数量或编号发生变化"},
      {"We have a ≤ b here.", "我们有 a 小于等于 b。", "数学环境之外的关系或运算符发生变化"},
      {"$$a\\tag{1}$$\n$$b\\tag{2}$$\nWe see both.", "$$b\\tag{2}$$\n$$a\\tag{1}$$\n我们看到两者。",
       "公式编号次序发生变化"},
      {"We use 3 items.", "我们使用三个项目。", "正文数字、引用号或表格数值发生变化（遗漏 {'3': 1}；新增 {}）"},
      {"We use 1,000 items, not 12.", "我们使用 1000.0 个项目，而非 12 或 7。",
       "正文数字、引用号或表格数值发生变化（遗漏 {}；新增 {'7': 1}）"},
      {"See https://x.org/a for data.", "数据见 https://x.org/b。", "图片路径、邮件或链接发生变化"},
      {"[fig]: images/a.png\nWe show it.", "[fig]: images/b.png\n我们展示它。", "图像或链接引用定义发生变化"},
      {"We use <b>bold</b> text.", "我们使用 <i>粗体</i> 文本。", "HTML 结构发生变化"},
      {"## Results\n\nWe show cost.", "### 结果\n\n我们展示成本。", "标题结构发生变化"},
      {"Intro.\n\n\n## Results", "引言。\n\n## 结果", "标题结构发生变化"},
      {"| a | b |\n|---|---|\n| cost | demand |", "| 甲 | 乙\n|---|---|\n| 成本 | 需求 |", "表格行列结构发生变化"},
      {"1. We study cost.", "1、我们研究成本。", "列表或引用结构发生变化"},
      {"> We study cost.", "我们研究成本。", "列表或引用结构发生变化"},
      {"We study cost [*].", "我们研究成本。", "脚注或引用标记发生变化"},
      {"The vector 𝐱 is optimal.", "向量是最优的。𝐱", "变量被孤立到句号后，需重译"},
      {"The vector 𝐱 is optimal.", "向量 𝐲 是最优的。", "原文数学字形发生变化"},
      {"| Method | Exact |\n|---|---|\n| A | ✓ |", "| 方法 | 精确 |\n|---|---|\n| A | ✗ |", "表格勾选符号发生变化"},
      {"We study cost.", "\"previous_source\": 我们研究成本。", "模型把内部上下文复制到译文，已拒绝"},
      {"See [the code](http://x.org) now.", "见代码 http://x.org 。", "链接结构发生变化"},
      {"We **study** cost.", "我们**研究成本。", "Markdown 强调标记不配对"},
      {"For a fixed x we study cost.", "对于 x，我们研究成本。", "译文可能漏译关键限定：\\bfixed\\b"},
      {"Supply chains often react slowly when markets change quickly during holidays and other unusual periods each "
       "year.",
       "供应链反应慢。", "译文中文覆盖不足，可能遗漏正文或未翻译"},
      {"Supply chains react slowly.", "供应链 react 缓慢。", "译文仍有未翻译的普通英文词：react"},
      {"The cost is high.", "成本 The 很高。", "译文仍保留未翻译的英文冠词 the，需按完整原句重译"},
      {"We study cost.", "We 研究成本。", "译文段首仍保留未翻译的英文句子"},
      {"The demand and cost of inventory rise.", "需求 Demand、成本 Cost 和库存 Inventory 上升。",
       "译文仍残留连续英文正文"},
      // A marker's digits read as a number too; here the counts stay even, so the placeholder check
      // is the one that names it.
      {"We study `x` with 0 errors.", "我们研究 ROVUKEEP000000END，没有错误。", "译文仍含失败占位或未还原的保护标记"},
      {"We study cost.", "此段翻译未完成，保留英文供重试。", "译文仍含失败占位或未还原的保护标记"},
      {"We study cost.", "我们研究成本\xEF\xBF\xBD。", "译文包含乱码或异常粘连"},
      {"The Risk Measure is convex.", "该风险测度是凸的。", "译文未采用指定术语：risk measure → 风险度量",
       kRiskMeasure},
  };
  // The source and target are printed on failure because all rows share this one assertion.
  for (const Case& c : cases) EXPECT_EQ(verdict(c), c.reason) << c.source << " → " << c.target;
}

// These rows fix the order of the checks. An empty target comes first, formulas precede numbers,
// numbers precede links, and relations outside math precede the order of tags. Headings precede
// tables, tables precede list marks, and a lost qualifier precedes a leftover article. Moving a
// check changes the message that a text with two faults gets.
TEST(ValidateTranslation, TheEarlierCheckWinsWhenTwoFail) {
  const Case cases[] = {
      {"Let $x=1$ and 3 items.", "", "模型返回空译文"},
      {"Let $x=1$ and 3 items.", "设 $x=2$ 和四个项目。", "公式内容、数量或编号发生变化"},
      {"$$a\\tag{1}$$ $$b\\tag{2}$$ so a ≤ b.", "$$b\\tag{2}$$ $$a\\tag{1}$$ 所以 a 小于 b。",
       "数学环境之外的关系或运算符发生变化"},
      {"See 3 at https://x.org/a.", "见 https://x.org/b。",
       "正文数字、引用号或表格数值发生变化（遗漏 {'3': 1}；新增 {}）"},
      {"## Cost\n\n| a | b |", "### 成本\n\n| 甲 |", "标题结构发生变化"},
      {"| a | b |\n- We study cost.", "| 甲 |\n* 我们研究成本。", "表格行列结构发生变化"},
      {"H<sub>2</sub>O is water.", "", "模型返回空译文"},
      {"For a fixed x, the cost.", "对于 x，The 成本。", "译文可能漏译关键限定：\\bfixed\\b"},
  };
  for (const Case& c : cases) EXPECT_EQ(verdict(c), c.reason) << c.source << " → " << c.target;
}

// These rows mark how far a translation may move from its source. Display math may change its
// delimiters, 1,200 may lose its comma, and tagged formulas may sit elsewhere in the sentence as
// long as their order holds.
TEST(ValidateTranslation, AcceptsCorrectTranslations) {
  // Two rows guard the exceptions to the qualifier checks: "fixed time limit" may become 限定时间 and
  // "inner loop" may become 内循环. The dollar signs of $5 and $6 are prices and must not pair up
  // into a formula, and an affiliation line may stay in English.
  const Case cases[] = {
      // Relations inside math are no HTML tags, however the text between the formulas reads.
      {"For $0<t<T$ and $s>0$ we study cost.", "对于 $0<t<T$ 和 $s>0$，我们研究成本。", ""},
      {"$$\nE = mc^2\n$$\nWe see energy.", "\\[ E = mc^2 \\]\n我们看到能量。", ""},
      {"It costs $5 and $6 per unit.", "每单位花费 $5 和 $6。", ""},
      {"As shown by Smith (2020) and in [12], cost rises.", "如 Smith (2020) 和 [12] 所示，成本上升。", ""},
      {"| Method | Cost |\n|---|---|\n| Ours | 1,200 |", "| 方法 | 成本 |\n|---|---|\n| 我们的 | 1200 |", ""},
      {"$$a\\tag{1}$$ and $$b\\tag{2}$$ We compare them.", "我们比较 $$a\\tag{1}$$ 与 $$b\\tag{2}$$。", ""},
      {"<sup>a</sup> Department of Physics, University of X, School of Y, Beijing 100084",
       "<sup>a</sup> Department of Physics, University of X, School of Y, Beijing 100084", ""},
      {"**Contact:** jane@x.org", "**联系方式:** jane@x.org", ""},
      {"The risk measure is convex.", "该风险度量是凸的。", "", kRiskMeasure},
      {"The Risk Measures are convex.", "这些风险测度是凸的。", "", kRiskMeasure},  // the term's end must not run on
      {"We run with a fixed time limit.", "我们在限定时间内运行。", ""},
      {"We call it the inner loop.", "我们称之为内循环。", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(verdict(c), "") << c.source << " → " << c.target;
  // The glossary holds a string where an object is required, and this is reported with the same
  // exception type as a rejected translation.
  EXPECT_THROW(validate_translation("a", "甲", Json::array({"not an entry"})), ValueError);
}

// What a careful translator writes must pass and the half translations beside it must fail: names
// of any alphabet, code kept as written and links before Chinese text are no English residue;
// English headings and labels, and markers moved off their line or into another cell, are.
TEST(ValidateTranslation, NamesCodeAndLinksPassWhileHalfEnglishAndMovedMarkersFail) {
  const Case cases[] = {
      {"Erdős and Rényi introduced random graphs in 1959.", "Erdős 和 Rényi 于 1959 年提出了随机图。", ""},
      {"The inequality of Hölder is used, as Schrödinger did.", "这里使用 Hölder 不等式，正如 Schrödinger 所做的那样。",
       ""},
      {"Sébastien Gouëzel and Thørväld proved the claim.", "Sébastien Gouëzel 与 Thørväld 证明了该论断。", ""},
      {"Tables are typeset with ‘booktabs’ and converted with ‘dvips’.", "表格用 ‘booktabs’ 排版，并用 ‘dvips’ 转换。", ""},
      {"Enable the “acks” option and run <code>bibtex</code>.", "启用 “acks” 选项并运行 <code>bibtex</code>。", ""},
      {"We refer to &#92;eqref{eq:myequation} for the bound.", "关于该界，参见 &#92;eqref{eq:myequation}。", ""},
      {"The code is available at https://github.com/a/b for everyone.", "代码可在 https://github.com/a/b获取。", ""},
      {"The method (see https://x.org/y) works well.", "该方法（见 https://x.org/y）效果很好。", ""},
      {"[17] A. Author. A study of graphs. J. Graphs, 2020.", "[17] A. Author. 图的研究. J. Graphs, 2020.", ""},
      {"As shown in [12], the bound holds.", "[12] 表明该界成立。", ""},
      {"| Method | Figure |\n|---|---|\n| Ours | ![crop](c.png) |", "| 方法 | 图 |\n|---|---|\n| 我们的 | ![crop](c.png) |",
       ""},
      {"## Limitations of the Proposed Model", "## Limitations 与模型", "译文仍有未翻译的普通英文词：Limitations"},
      {"## Training Details and Hyperparameters", "## Training 细节", "译文仍有未翻译的普通英文词：Training"},
      {"Proof. This is the body of the argument.", "Proof. 这是论证的主体。", "译文仍有未翻译的普通英文词：Proof"},
      {"TABLE IV. Results on the test set.", "TABLE IV. 测试集上的结果。", "译文仍有未翻译的普通英文词：TABLE"},
      {"[17] A. Author. A study of graphs. J. Graphs, 2020.", "A. Author. 图的研究. J. Graphs, 2020. [17]",
       "参考文献条目编号离开了行首"},
      {"![crop](c.png)\n\n| Method | Cost |\n|---|---|\n| Ours | low |",
       "\n\n| 方法 | 成本 |\n|---|---|\n| 我们的 ![crop](c.png) | 低 |", "图片或引用标记移到了另一个表格单元格"},
      {"| Method | Cost |\n|---|---|\n| Ours [3] | low |", "| 方法 | 成本 |\n|---|---|\n| 我们的 | 低 [3] |",
       "图片或引用标记移到了另一个表格单元格"},
  };
  // Accepted and rejected rows share this comparison, since verdict returns an empty string for a
  // pass.
  for (const Case& c : cases) EXPECT_EQ(verdict(c), c.reason) << c.source << " → " << c.target;
}

}  // namespace
}  // namespace rovuqx::paper_translation
