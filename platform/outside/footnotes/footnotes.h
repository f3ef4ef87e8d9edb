// Footnotes of a converted paper.
//
// process_document_pages(pages, doc, start): takes the page records ({"number", "en"}) in page
// order and the source PDF, returns the page records to keep and the footnote records
// ({"page", "text", "needs_review"}). This version finds no footnotes: the pages come back as they
// are and the record list is empty. Pure; never raises.
#pragma once

#include <utility>

#include "base/json.h"
#include "platform/pdf/pdf.h"

namespace rovuqx::footnotes {

struct Processed {
  Json pages;
  Json records = Json::array();
};

Processed process_document_pages(const Json& pages, const pdf::Document& doc, int start);

}  // namespace rovuqx::footnotes
