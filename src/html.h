// Escaping for the pages we render by hand: the exact character references
// and URL normalisation that installers and browsers expect.
#pragma once

#include <string>
#include <string_view>

namespace tw {

// Element text and quoted attribute values: " ' & + < > become "&#34;",
// "&#39;", "&amp;", "&#43;", "&lt;", "&gt;"; NUL becomes U+FFFD.
void htmlEscape(std::string& out, std::string_view s);
std::string htmlEscape(std::string_view s);

// Percent-encodes (lower-case hex) every byte that may not appear in a URL;
// reserved characters and valid "%XX" escapes stay as they are.
void urlNormalize(std::string& out, std::string_view s);

// A piece of an href attribute value: normalised, then HTML-escaped.
void hrefEscape(std::string& out, std::string_view s);

}  // namespace tw
