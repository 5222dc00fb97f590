// Which form of a Simple page a request gets, from its Accept header (PEP 691).
#pragma once

#include <string_view>

namespace tw {

enum class PageForm {
  Html,      // PEP 503's page as "text/html; charset=utf-8"
  PypiHtml,  // the same page as "application/vnd.pypi.simple.v1+html"
  Json,      // PEP 691's JSON page
  None,      // nothing the client accepts: 406
};

// The form an Accept value asks for: the highest q wins; on a tie JSON, then
// the versioned HTML type, then text/html. The "latest" aliases name v1;
// "*/*" and "text/*" mean text/html; no Accept at all is text/html.
PageForm negotiatePageForm(std::string_view accept);

// The Content-Type of a form (not None).
std::string_view pageContentType(PageForm form);

}  // namespace tw
