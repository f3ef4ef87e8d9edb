#include "platform/outside/footnotes/footnotes.h"

namespace rovuqx::footnotes {

Processed process_document_pages(const Json& pages, const pdf::Document&, int) { return {pages, Json::array()}; }

}  // namespace rovuqx::footnotes
