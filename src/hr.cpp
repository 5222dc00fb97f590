#include "hr.h"

#include <algorithm>
#include <cerrno>

#include "html.h"
#include "json.h"
#include "log.h"
#include "settings.h"
#include "treewalk.h"
#include "version.h"

namespace tw {

namespace {

void pageHead(std::string& out, std::string_view title1, std::string_view title2) {
  out.append(
      "<!DOCTYPE html>\n"
      "<html>\n"
      "  <head>\n"
      "    <title>");
  htmlEscape(out, kServerToken);
  out.append(title1);
  htmlEscape(out, title2);
  out.append(
      "</title>\n"
      "  </head>\n"
      "  <body>\n");
}

constexpr std::string_view kPageTail =
    "  </body>\n"
    "</html>\n";

// One definition-list row per field, its record key as the term.
void infoRow(std::string& out, const MdMember<PkgInfo>& row, const PkgInfo& info) {
  const std::string_view term = mdRecKey(row.mdName);
  if (row.list) {
    const auto& items = info.*row.list;
    if (items.empty()) return;
    out.append("      <dt>").append(term).append("</dt>\n      <dd><ul>\n");
    for (const auto& item : items) {
      out.append("        <li>");
      htmlEscape(out, item);
      out.append("</li>\n");
    }
    out.append("      </ul></dd>\n");
    return;
  }
  const std::string& v = info.*row.str;
  if (row.show == MdShow::IfSet && v.empty()) return;
  out.append("      <dt>").append(term).append("</dt>\n      <dd>");
  if (row.show == MdShow::Pre) {
    out.append("<pre>\n");
    htmlEscape(out, v);
    out.append("</pre>");
  } else {
    htmlEscape(out, v);
  }
  out.append("</dd>\n");
}

void releaseRow(std::string& out, std::string_view pkgName, const PkgReleaseInfo& rel) {
  out.append("      <tr>\n        <td><a href=\"/simple/");
  hrefEscape(out, pkgName);
  out += '/';
  hrefEscape(out, rel.Filename);
  out.append("\">");
  htmlEscape(out, rel.Filename);
  out.append("</a></td>\n        <td>");
  htmlEscape(out, rel.Version);
  out.append("</td>\n        <td>");
  htmlEscape(out, rel.ReqPy);
  out.append("</td>\n        <td>");
  htmlEscape(out, rel.UploadTimeISO8601);
  out.append("</td>\n        <td>");
  out.append(std::to_string(rel.Size));
  out.append("</td>\n        <td><ul>\n");
  for (const auto& [algo, hex] : rel.Digests) {  // std::map: ascending by name
    out.append("          <li>");
    htmlEscape(out, algo);
    out.append(": <tt>");
    htmlEscape(out, hex);
    out.append("</tt></li>\n");
  }
  out.append("        </ul></td>\n      </tr>\n");
}

void sendHTML(ResponseWriter& w, std::string_view body) {
  w.header().set("Content-Type", "text/html; charset=utf-8");
  w.header().set("Content-Length", std::to_string(body.size()));
  w.writeHeader(200);
  w.write(body);
}

}  // namespace

std::string renderHRRoot(const std::vector<PkgName>& pkgs) {
  std::string out;
  out.reserve(256 + pkgs.size() * 48);
  pageHead(out, ": packages", "");
  out.append("    <ul>\n");
  for (const auto& p : pkgs) {
    out.append("      <li><a href=\"/hr/");
    hrefEscape(out, p.n);
    out.append("/\">");
    htmlEscape(out, p.n);
    out.append("</a></li>\n");
  }
  out.append("    </ul>\n");
  out.append(kPageTail);
  return out;
}

std::string renderHRPkg(std::string_view pkgName, const PkgInfo& info,
                        const std::vector<PkgReleaseInfoRef>& releases, std::string_view hashed) {
  std::string out;
  out.reserve(4096 + info.Description.size() + releases.size() * 600);
  pageHead(out, ": package ", pkgName);
  out.append("    <dl>\n");
  for (const auto& row : pkgInfoMembers) infoRow(out, row, info);
  out.append("    </dl>\n");
  out.append("    <h2>Releases</h2>\n");
  out.append(
      "    <table border=\"1\">\n"
      "      <tr>\n"
      "        <th>Filename</th>\n"
      "        <th>Version</th>\n"
      "        <th>Python</th>\n"
      "        <th>Uploaded</th>\n"
      "        <th>Size</th>\n"
      "        <th>Digests</th>\n"
      "      </tr>\n");
  for (const auto& rel : releases)
    if (rel->Size != 0) releaseRow(out, pkgName, *rel);
  out.append("    </table>\n");
  out.append("    hashed name: ");
  htmlEscape(out, hashed);
  out += '\n';
  out.append(kPageTail);
  return out;
}

void serveHRRoot(ResponseWriter& w, Request& r) {
  std::vector<PkgName> pkgs;
  if (Status st = listPkgs(pkgs, settings().root, settings().hashedNames); !st) {
    TW_LOG("error", r.remoteAddr, "hr-root", st.error());
    httpError(w, st.error().text(), 500);
    return;
  }
  std::sort(pkgs.begin(), pkgs.end(), PkgNameByName{});
  sendHTML(w, renderHRRoot(pkgs));
}

void serveHRPkg(ResponseWriter& w, Request& r) {
  std::string_view path = r.path;
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  PkgName pkg{std::string(slash == std::string_view::npos ? path : path.substr(slash + 1))};
  auto md = getMDOrAnswer(w, r, pkg, "");
  if (!md) return;
  sendHTML(w, renderHRPkg(pkg.n, md->meta->Info, md->releases, hashedName(pkg.n)));
}

}  // namespace tw
