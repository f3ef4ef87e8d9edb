#include <gtest/gtest.h>

#include "platform/outside/quality/quality.h"

using rovuqx::quality::english_residue;
using rovuqx::quality::without_name_joiners;
using Words = std::vector<std::string>;

TEST(EnglishResidue, NamesLowerCaseEnglishWordsTheTranslationKept) {
  EXPECT_EQ(english_residue("We minimize the expected cost.", "我们最小化 the 期望 cost，cost。"),
            (Words{"the", "cost", "cost"}));
  // Names and acronyms stay English on purpose; words the source does not use are no residue.
  EXPECT_EQ(english_residue("Smith uses CVaR and MILP.", "Smith 使用 CVaR 与 MILP，见 appendix。"), Words{});
  EXPECT_EQ(english_residue("", "中文"), Words{});
}

TEST(EnglishResidue, WhatATranslationKeepsOnPurposeIsNoResidue) {
  const struct {
    const char* source;
    const char* translation;
  } cases[] = {
      {"Smith et al. [3] proposed a new method.", "Smith et al. [3] 提出了一种新方法。"},
      {"As Smith et al., 2020 showed, the bound holds.", "正如 Smith et al., 2020 所示，该界成立。"},
      {"Smith and Lee [4] and Wang and Li [5] showed it.", "Smith and Lee [4] 与 Wang and Li [5] 证明了这一点。"},
      {"The work of de Finetti and van der Waals.", "de Finetti 与 van der Waals 的工作。"},
      {"It appeared at the Conference on Neural Information Processing Systems.",
       "该文发表于 Conference on Neural Information Processing Systems。"},
      {"We cluster the points with k-means.", "我们用 k-means 对这些点聚类。"},
      {"The top-1 accuracy of ResNet-50 is high.", "ResNet-50 的 top-1 准确率很高。"},
      {"The output passes through a softmax layer.", "输出经过 softmax 层。"},
      {"Results are reported as mean ± std.", "结果以 mean ± std 表示。"},
      {"Each step takes 3 ms and uses 24 GB.", "每步耗时 3 ms，占用 24 GB。"},
      {"Times are in ms; a key has 128 bits.", "时间以 ms 为单位；密钥有 128 bits。"},
      {"The activation is defined as max(0, x).", "激活定义为 max(0, x)。"},
      {"The state-of-the-art method uses max_flow.", "最先进的方法使用 max_flow。"},
      {"Our method vs the baseline, cf. Table 2.", "我们的方法 vs 基线，cf. Table 2。"},
      // Names of any alphabet stay whole, precomposed or with combining marks.
      {"Erdős and Rényi proposed random graphs in 1959.", "Erdős 和 Rényi 于 1959 年提出了随机图。"},
      {"Gödel, Fréchet and Schrödinger, and later Hölder.", "Gödel、Fréchet 与 Schrödinger，以及后来的 Hölder。"},
      {"Sébastien Gouëzel and Thørväld extended it.", "Sébastien Gouëzel 与 Thørväld 推广了它。"},
      {"The work of Rene\u0301 Thom.", "Rene\u0301 Thom 的工作。"},
      // A capitalised name in a heading or a label is still a name.
      {"## The Erdős–Rényi Model", "## Erdős–Rényi 模型"},
      {"Lemma 2 (Hölder). The bound holds.", "引理 2（Hölder）。该界成立。"},
  };
  for (const auto& c : cases) EXPECT_EQ(english_residue(c.source, c.translation), Words{}) << c.translation;
}

TEST(EnglishResidue, EnglishLeftInPlaceOfChineseIsStillResidue) {
  const struct {
    const char* source;
    const char* translation;
    Words residue;
  } cases[] = {
      // A sentence left in English, also behind a citation or a kept term.
      {"We propose a method. The retailer orders stock early.",
       "我们提出一种方法。The retailer orders stock early.",
       {"retailer", "orders", "stock", "early"}},
      {"Smith et al. [3] proposed a new method.",
       "Smith et al. [3] proposed a new method。",
       {"proposed", "new", "method"}},
      {"We cluster with k-means and then compare.", "我们用 k-means and then compare。", {"and", "then", "compare"}},
      // Single prose words, connectors that join no name.
      {"Supply chains react slowly.", "供应链 react 缓慢。", {"react"}},
      {"Smith and the retailer agree.", "Smith and the 零售商一致。", {"and", "the"}},
      // A unit word without a number, a connector at the end of a name.
      {"Keys have many bits.", "密钥有很多 bits。", {"bits"}},
      {"The plan of Smith of the firm.", "Smith of 公司的计划。", {"of"}},
      // An accented English word is a word, not two fragments.
      {"A naïve bound is loose.", "naïve 界是松的。", {"naïve"}},
      // Title Case headings and leading labels left in English.
      {"## Limitations of the Proposed Model", "## Limitations 与模型", {"Limitations"}},
      {"## Training Details and Hyperparameters", "## Training 细节", {"Training"}},
      {"Proof. This is the body of the proof.", "Proof. 这是证明的主体。", {"Proof"}},
      {"TABLE IV. Results on the test set.", "TABLE IV. 测试集上的结果。", {"TABLE"}},
      {"# Ablation of the Kernel\n\nThe kernel is small.", "# Kernel 消融\n\n核很小。", {"Kernel"}},
  };
  for (const auto& c : cases) EXPECT_EQ(english_residue(c.source, c.translation), c.residue) << c.translation;
}

TEST(EnglishResidue, WordsTheSourceWritesAsCodeAreKept) {
  const struct {
    const char* source;
    const char* translation;
  } cases[] = {
      {"Tables use the ‘booktabs’ package and ‘dvips’.", "表格使用 ‘booktabs’ 宏包和 ‘dvips’。"},
      {"Set the “acks” option.", "设置 “acks” 选项。"},
      {"We use <code>pandas</code>, ``nvcc`` and <code>matplotlib</code>.", "我们使用 pandas、nvcc 和 matplotlib。"},
      {"Run \\bibtex first.", "先运行 \\bibtex。"},
      {"See &#92;eqref{eq:myequation} above.", "见上文 &#92;eqref{eq:myequation}。"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(english_residue(c.source, c.translation, rovuqx::quality::code_words(c.source)), Words{})
        << c.translation;
  }
  // A quoted phrase is prose, not a name; a word outside the code stays residue.
  const char* phrase = "The “cost falls” case.";
  EXPECT_EQ(english_residue(phrase, "“cost falls” 的情形。", rovuqx::quality::code_words(phrase)),
            (Words{"cost", "falls"}));
  EXPECT_EQ(rovuqx::quality::code_words("See &#92;eqref{eq:main} and `torch.nn`."),
            (Words{"eqref", "eq", "main", "torch.nn", "torch", "nn"}));
}

TEST(WithoutNameJoiners, BlanksOnlyTheLowerCaseWordsOfNamesAndCitations) {
  EXPECT_EQ(without_name_joiners("Smith and Lee [4]、de Finetti 与 Smith et al. 及 Cost and the cost"),
            "Smith   Lee [4]、  Finetti 与 Smith    . 及 Cost and the cost");
  EXPECT_EQ(without_name_joiners("中文"), "中文");
}
