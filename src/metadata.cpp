#include "metadata.h"

#include "recfile/writer.h"

namespace tw {

namespace {

// Hyphens go, each word starts with a capital: "Author-email" -> "AuthorEmail".
std::string recKeyOf(std::string_view mdName) {
  std::string key;
  bool wordStart = true;
  for (char c : mdName) {
    if (c == '-') {
      wordStart = true;
      continue;
    }
    key += wordStart && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    wordStart = false;
  }
  return key;
}

// Form field names paired with core-metadata names, in upload order.
constexpr std::array<std::pair<std::string_view, std::string_view>, 20> kFormToMd = {{
    {"name", "Name"},
    {"version", "Version"},
    {"platform", "Platform"},
    {"supported_platform", "Supported-Platform"},
    {"summary", "Summary"},
    {"description", "Description"},
    {"description_content_type", "Description-Content-Type"},
    {"keywords", "Keywords"},
    {"home_page", "Home-page"},
    {"author", "Author"},
    {"author_email", "Author-email"},
    {"maintainer", "Maintainer"},
    {"maintainer_email", "Maintainer-email"},
    {"license", "License"},
    {"classifiers", "Classifier"},
    {"requires_dist", "Requires-Dist"},
    {"requires_python", "Requires-Python"},
    {"requires_external", "Requires-External"},
    {"project_url", "Project-URL"},
    {"provides_extra", "Provides-Extra"},
}};

// The order in which the refresh writes a record from an upstream document.
constexpr std::array<std::string_view, 20> kRefreshOrder = {
    "Name",
    "Version",
    "Summary",
    "Description-Content-Type",
    "Keywords",
    "Home-page",
    "Author",
    "Author-email",
    "Maintainer",
    "Maintainer-email",
    "License",
    "Requires-Python",
    "Classifier",
    "Platform",
    "Supported-Platform",
    "Requires-Dist",
    "Requires-External",
    "Project-URL",
    "Provides-Extra",
    "Description",
};

template <class T, std::size_t N>
const MdMember<T>* memberOf(const std::array<MdMember<T>, N>& members, std::string_view mdName) {
  for (const auto& m : members)
    if (m.mdName == mdName) return &m;
  return nullptr;
}

template <class T, std::size_t N>
std::string recordOf(const T& info, const std::array<MdMember<T>, N>& members) {
  std::string out;
  recfile::Writer w(out);
  for (std::string_view mdName : kRefreshOrder) {
    const MdMember<T>* m = memberOf(members, mdName);
    if (!m) continue;
    std::string key(mdRecKey(mdName));
    if (m->kind == MdKind::String) {
      const std::string& v = info.*(m->str);
      if (!v.empty()) (void)w.WriteFields({{key, v}});
    } else {
      for (const std::string& v : info.*(m->list)) (void)w.WriteFields({{key, v}});
    }
  }
  return out;
}

}  // namespace

const std::map<std::string, std::string, std::less<>>& mdRecField() {
  static const auto m = [] {
    std::map<std::string, std::string, std::less<>> map;
    for (std::string_view n : mdNames) map.emplace(std::string(n), recKeyOf(n));
    return map;
  }();
  return m;
}

std::string_view mdRecKey(std::string_view mdName) {
  const auto& m = mdRecField();
  auto it = m.find(mdName);
  return it == m.end() ? std::string_view() : std::string_view(it->second);
}

const std::vector<MdFormField>& mdFormFields() {
  static const auto v = [] {
    std::vector<MdFormField> fields;
    for (const auto& [form, md] : kFormToMd) fields.push_back({form, std::string(mdRecKey(md))});
    return fields;
  }();
  return v;
}

void fillPkgInfo(PkgInfo& info, const recfile::FieldMap& record) {
  for (const auto& m : pkgInfoMembers) {
    if (m.mdName == "Name") continue;
    auto it = record.find(mdRecKey(m.mdName));
    if (it == record.end() || it->second.empty()) continue;
    if (m.kind == MdKind::String)
      info.*(m.str) = it->second.front();
    else
      info.*(m.list) = it->second;
  }
}

Status readPkgInfoRecord(std::string_view content, PkgInfo& info) {
  recfile::Reader r(content);
  auto rec = r.NextMapWithSlice();
  if (!rec) return rec.error();
  fillPkgInfo(info, *rec);
  return Status();
}

std::string pkgInfoRecord(const PkgInfo& info) { return recordOf(info, pkgInfoMembers); }

std::string pkgInfoRecord(const PkgInfoStripped& info) { return recordOf(info, pkgInfoStrippedMembers); }

std::string mdFormRecord(const MdFormValues& values) {
  std::string out;
  recfile::Writer w(out);
  for (const MdFormField& f : mdFormFields()) {
    const std::vector<std::string>* vs = values(f.form);
    if (!vs) continue;
    for (const std::string& v : *vs) (void)w.WriteFields({{f.rec, v}});
  }
  return out;
}

std::string mdFormRecord(const std::map<std::string, std::vector<std::string>, std::less<>>& form) {
  return mdFormRecord([&form](std::string_view field) -> const std::vector<std::string>* {
    auto it = form.find(field);
    return it == form.end() ? nullptr : &it->second;
  });
}

}  // namespace tw
