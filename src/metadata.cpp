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

// The fields in the order the refresh writes them into a record.
const std::array<const MdField*, mdFields.size()>& recordOrder() {
  static const auto order = [] {
    std::array<const MdField*, mdFields.size()> o{};
    for (const auto& f : mdFields) o[f.recordRank] = &f;
    return o;
  }();
  return order;
}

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
  for (const MdField* f : recordOrder()) {
    std::string_view mdName = f->mdName;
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
    map.emplace(std::string(kMetadataVersion), recKeyOf(kMetadataVersion));
    for (const auto& f : mdFields) map.emplace(std::string(f.mdName), recKeyOf(f.mdName));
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
    for (const auto& f : mdFields) fields.push_back({f.form, std::string(mdRecKey(f.mdName))});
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
