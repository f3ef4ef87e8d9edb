/*
 * Holds the regular expressions that classify questions, pick search terms and cut sentences, in
 * one table looked up by name through detail::pattern. The scope and direct-request functions,
 * retrieve and the reply builders depend on these names and on how each caller applies its
 * pattern, by search, fullmatch, sub, split or findall.
 */
#include "code/dialogue_worker_evidence/dialogue_worker_evidence_internal.h"

namespace rovuqx::dialogue_worker::detail {

// The function-local static is built on the first call, with thread-safe initialisation, and the
// same table is returned afterwards.
const rx::PatternTable& pattern_table() {
  static const rx::PatternTable table([] {
    // Spliced twice into METADATA: one field is required, then more may follow after separators,
    // up to the end of the question. "只列出标题、作者和DOI" matches; a field outside this list breaks the
    // match.
    const std::string field = "(?:标题|题名|DOI|书目信息|年份|作者|链接)";
    // ENGLISH_TERM and KEY_SECTION match lower case only, so their callers lower the text first.
    // FIRST_SENTENCE needs white space after a Latin stop, so "3.5" stays whole, but none after a
    // Chinese one.
    return std::vector<rx::NamedPattern>{
        // Questions about more than the quoted passages.
        {"WHOLE_CONTEXT", R"re(全文|整篇|全篇|整章|上下文|上文|下文|上(?:一|个|次|轮)|刚才|刚刚|之前|前面|前文|前几|前两|附件|其他文献|其他论文|(?:本文|论文|文章)(?:的)?(?:结论|摘要|方法|作者)|(?:结合|对照|比较|联系|参照|参考).*(?:本文|文章|论文|全书|章节|结论|摘要|第.{1,6}节)|\b(?:previous|earlier|above answer|other paper|context|entire|whole|attachments?|the paper.s conclusion)\b|\b(?:compare|contrast|relate|in light of|in relation to)\b.*\b(?:paper|section|chapter|abstract|conclusion)\b)re", rx::IGNORECASE},
        {"TRANSLATION", R"re((?:^|[，。,:：\s]|请|帮我|给我|逐句|逐段|完整|直接|全文|重新|选区|原文|这段话?|这句话)翻译|翻译(?:成|为|一下|这[段句]|选区|原文)|译为|译成|英译中|中译英|英译汉|汉译英|\btranslate\b|\b(?:give|provide|want|need)\b.{0,24}\btranslation\b|^translation[.!? ]*$)re", rx::IGNORECASE},
        {"FURTHER_TASK", R"re(解释|分析|概括|总结|举例|评价|比较|为何|为什么|是什么|什么意思|含义|是否|准确吗|错在哪|翻译(?:得|的)?(?:对[吗不]|准不准|错误|有误)|\b(?:explain|analy[sz]e|compare|summari[sz]e|why|assess|evaluate|critique|error|accurate)\b)re", rx::IGNORECASE},
        {"SELECTION", R"re(选区|所选|划选|选中|这[几两一]?[段句话行处]|这(?:个)?公式|这(?:一)?部分|^(?:请|帮我|麻烦)?(?:逐句|逐段)?(?:解释|总结|润色|改写|概括|释义|什么意思)(?:一下)?[。！?？\s]*$|\b(?:this|these|selected|quoted)\s+(?:passages?|texts?|paragraphs?|sentences?|selections?|equations?|lines?)\b|^(?:please\s+)?(?:explain|summari[sz]e|rewrite|paraphrase)[.!?\s]*$)re", rx::IGNORECASE},
        // Direct requests that a public lookup alone may answer.
        {"CITE_REQUEST", R"re([,，；;]\s*(?:并|请)?(?:附上|标注|引用)(?:资料|来源|检索|证据|引用)*(?:编号|链接)?\s*[。.!！?？]?$)re", rx::NONE},
        {"NOT_DIRECT", R"re(若|如果|为什么|为何|如何|对比|比较|有何|区别|举例|例子|原因|归纳|分析|概括|总结|评价|意味着|说明理由|分别|场景|能否|能不能|以及|\b(?:why|how|and|compare|explain|summari[sz]e|example)\b)re", rx::IGNORECASE},
        {"DEFINITION", R"re((?:请)?(?:用一句话)?(?:说明|解释)?\s*(?:什么是[^，、,；;。?？]{1,90}|[^，、,；;。?？]{1,90}是什么)[。！?？ ]*|(?:what is|define)\s+[^,;?]{1,90}[? ]*)re", rx::IGNORECASE},
        {"METADATA", R"re((?:只(?:给出|列出|要|返回)|请列出)\s*(?:论文的?|文献的?|文章的?)?\s*)re" + field + R"re((?:[\s，、,和及与/]*)re" + field + R"re()*[\s。.!！?？]*$)re", rx::IGNORECASE},
        // Retrieval.
        {"ENGLISH_TERM", R"re([a-z]{3,})re", rx::NONE},
        {"CJK_RUN", R"re([\u4e00-\u9fff]+)re", rx::NONE},
        {"KEY_SECTION", R"re(abstract|摘要|conclusion|结论)re", rx::NONE},
        // Replies without a model.
        {"FIRST_SENTENCE", R"re((?<=[。！？])|(?<=[.!?])\s+)re", rx::NONE},
        {"LOCAL_MATERIAL", R"re(本文|本篇|当前文献|这篇|本地|附件|this (?:article|paper)|attached)re", rx::IGNORECASE},
    };
  }());
  return table;
}

}  // namespace rovuqx::dialogue_worker::detail
