// Package metadata: the names that tie the core-metadata fields to the keys
// of the ".metadata.rec" record, the upload form and the JSON documents, and
// the JSON types with member tables in output order.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "recfile/reader.h"
#include "result.h"

namespace tw {

// The release record of the listing; its JSON entry lives with the listing.
struct PkgReleaseInfo;
// Documents share release records: URLs holds the same objects as Releases.
using PkgReleaseInfoRef = std::shared_ptr<PkgReleaseInfo>;

enum class MdKind { String, StringList };

// How the human-readable package page shows a field: only when set, always,
// or preformatted (always).
enum class MdShow { IfSet, Always, Pre };

// One core-metadata field and every name it goes by. The record key comes
// from the core-metadata name ("Home-page" -> "HomePage") and is also the
// term of its page row.
struct MdField {
  std::string_view mdName;  // core metadata
  std::string_view json;    // JSON API key
  std::string_view form;    // upload form field
  MdKind kind;
  bool omitEmpty;      // the JSON key is left out for "" or []
  uint8_t recordRank;  // position in the record the refresh writes
  MdShow show;
};

// The fields in JSON, upload-form and page order.
inline constexpr std::array<MdField, 20> mdFields = {{
    {"Name", "name", "name", MdKind::String, false, 0, MdShow::IfSet},
    {"Version", "version", "version", MdKind::String, false, 1, MdShow::IfSet},
    {"Platform", "platform", "platform", MdKind::StringList, true, 13, MdShow::IfSet},
    {"Supported-Platform", "supported_platform", "supported_platform", MdKind::StringList, true, 14,
     MdShow::IfSet},
    {"Summary", "summary", "summary", MdKind::String, true, 2, MdShow::Always},
    {"Description", "description", "description", MdKind::String, true, 19, MdShow::Pre},
    {"Description-Content-Type", "description_content_type", "description_content_type", MdKind::String, true,
     3, MdShow::IfSet},
    {"Keywords", "keywords", "keywords", MdKind::String, true, 4, MdShow::IfSet},
    {"Home-page", "home_page", "home_page", MdKind::String, true, 5, MdShow::IfSet},
    {"Author", "author", "author", MdKind::String, true, 6, MdShow::IfSet},
    {"Author-email", "author_email", "author_email", MdKind::String, true, 7, MdShow::IfSet},
    {"Maintainer", "maintainer", "maintainer", MdKind::String, true, 8, MdShow::IfSet},
    {"Maintainer-email", "maintainer_email", "maintainer_email", MdKind::String, true, 9, MdShow::IfSet},
    {"License", "license", "license", MdKind::String, true, 10, MdShow::IfSet},
    {"Classifier", "classifier", "classifiers", MdKind::StringList, true, 12, MdShow::IfSet},
    {"Requires-Dist", "requires_dist", "requires_dist", MdKind::StringList, true, 15, MdShow::IfSet},
    {"Requires-Python", "requires_python", "requires_python", MdKind::String, true, 11, MdShow::IfSet},
    {"Requires-External", "requires_external", "requires_external", MdKind::StringList, true, 16,
     MdShow::IfSet},
    {"Project-URL", "project_url", "project_url", MdKind::StringList, true, 17, MdShow::IfSet},
    {"Provides-Extra", "provides_extra", "provides_extra", MdKind::StringList, true, 18, MdShow::IfSet},
}};

// The row of a core-metadata name; a name outside the table stops compilation
// where it is used in a constant.
constexpr const MdField& mdField(std::string_view mdName) {
  for (const auto& f : mdFields)
    if (f.mdName == mdName) return f;
  throw "unknown core-metadata name";
}

// The record also knows "Metadata-Version", which no document carries.
inline constexpr std::string_view kMetadataVersion = "Metadata-Version";

// Core-metadata name to record key ("Home-page" -> "HomePage"); built on
// first use, read-only afterwards.
const std::map<std::string, std::string, std::less<>>& mdRecField();
// The record key of a core-metadata name; empty for an unknown name.
std::string_view mdRecKey(std::string_view mdName);

struct MdFormField {
  std::string_view form;  // upload form field
  std::string rec;        // record key, from mdRecField
};
// The form fields the upload copies into the record, in writing order.
const std::vector<MdFormField>& mdFormFields();

struct PkgInfo {
  std::string Name;
  std::string Version;
  std::vector<std::string> Platform;
  std::vector<std::string> SupportedPlatform;
  std::string Summary;
  std::string Description;
  std::string DescriptionContentType;
  std::string Keywords;
  std::string HomePage;
  std::string Author;
  std::string AuthorEmail;
  std::string Maintainer;
  std::string MaintainerEmail;
  std::string License;
  std::vector<std::string> Classifier;
  std::vector<std::string> RequiresDist;
  std::string RequiresPython;
  std::vector<std::string> RequiresExternal;
  std::vector<std::string> ProjectURL;
  std::vector<std::string> ProvidesExtra;

  bool operator==(const PkgInfo&) const = default;
};

// The reduced shape for upstream documents that do not fit PkgInfo.
struct PkgInfoStripped {
  std::string Name;
  std::string Version;
  std::string Summary;
  std::string Description;
  std::string DescriptionContentType;
  std::string Keywords;
  std::string HomePage;
  std::string Author;
  std::string AuthorEmail;
  std::string Maintainer;
  std::string MaintainerEmail;
  std::string License;
  std::vector<std::string> Classifier;
  std::string RequiresPython;
  std::vector<std::string> RequiresDist;

  bool operator==(const PkgInfoStripped&) const = default;
};

// One member of PkgInfo or PkgInfoStripped, with the names of its field.
// Exactly one of str and list is set, as kind says.
template <class T>
struct MdMember {
  std::string_view json;    // JSON key
  std::string_view mdName;  // core-metadata name; record key via mdRecKey
  MdKind kind;
  bool omitEmpty;  // the JSON key is left out for "" or []
  MdShow show;
  std::string T::*str;
  std::vector<std::string> T::*list;
};

namespace md_detail {
template <class T>
constexpr MdMember<T> member(const MdField& f, std::string_view json, std::string T::*str,
                             std::vector<std::string> T::*list) {
  if ((f.kind == MdKind::String) != (str != nullptr)) throw "member type does not match the field's kind";
  return {json, f.mdName, f.kind, f.omitEmpty, f.show, str, list};
}
template <class T>
constexpr MdMember<T> of(std::string_view md, std::string T::*m) {
  return member<T>(mdField(md), mdField(md).json, m, nullptr);
}
template <class T>
constexpr MdMember<T> of(std::string_view md, std::vector<std::string> T::*m) {
  return member<T>(mdField(md), mdField(md).json, nullptr, m);
}
// The stripped document names one member differently from the full one.
template <class T>
constexpr MdMember<T> renamed(std::string_view md, std::string_view json, std::vector<std::string> T::*m) {
  return member<T>(mdField(md), json, nullptr, m);
}
}  // namespace md_detail

// PkgInfo members in JSON output order (that of mdFields).
inline constexpr std::array<MdMember<PkgInfo>, mdFields.size()> pkgInfoMembers = {
    md_detail::of("Name", &PkgInfo::Name),
    md_detail::of("Version", &PkgInfo::Version),
    md_detail::of("Platform", &PkgInfo::Platform),
    md_detail::of("Supported-Platform", &PkgInfo::SupportedPlatform),
    md_detail::of("Summary", &PkgInfo::Summary),
    md_detail::of("Description", &PkgInfo::Description),
    md_detail::of("Description-Content-Type", &PkgInfo::DescriptionContentType),
    md_detail::of("Keywords", &PkgInfo::Keywords),
    md_detail::of("Home-page", &PkgInfo::HomePage),
    md_detail::of("Author", &PkgInfo::Author),
    md_detail::of("Author-email", &PkgInfo::AuthorEmail),
    md_detail::of("Maintainer", &PkgInfo::Maintainer),
    md_detail::of("Maintainer-email", &PkgInfo::MaintainerEmail),
    md_detail::of("License", &PkgInfo::License),
    md_detail::of("Classifier", &PkgInfo::Classifier),
    md_detail::of("Requires-Dist", &PkgInfo::RequiresDist),
    md_detail::of("Requires-Python", &PkgInfo::RequiresPython),
    md_detail::of("Requires-External", &PkgInfo::RequiresExternal),
    md_detail::of("Project-URL", &PkgInfo::ProjectURL),
    md_detail::of("Provides-Extra", &PkgInfo::ProvidesExtra),
};

// PkgInfoStripped members in JSON order; note "classifiers" and
// requires_python before requires_dist.
inline constexpr std::array<MdMember<PkgInfoStripped>, 15> pkgInfoStrippedMembers = {
    md_detail::of("Name", &PkgInfoStripped::Name),
    md_detail::of("Version", &PkgInfoStripped::Version),
    md_detail::of("Summary", &PkgInfoStripped::Summary),
    md_detail::of("Description", &PkgInfoStripped::Description),
    md_detail::of("Description-Content-Type", &PkgInfoStripped::DescriptionContentType),
    md_detail::of("Keywords", &PkgInfoStripped::Keywords),
    md_detail::of("Home-page", &PkgInfoStripped::HomePage),
    md_detail::of("Author", &PkgInfoStripped::Author),
    md_detail::of("Author-email", &PkgInfoStripped::AuthorEmail),
    md_detail::of("Maintainer", &PkgInfoStripped::Maintainer),
    md_detail::of("Maintainer-email", &PkgInfoStripped::MaintainerEmail),
    md_detail::of("License", &PkgInfoStripped::License),
    md_detail::renamed("Classifier", "classifiers", &PkgInfoStripped::Classifier),
    md_detail::of("Requires-Python", &PkgInfoStripped::RequiresPython),
    md_detail::of("Requires-Dist", &PkgInfoStripped::RequiresDist),
};

// Releases: version to its release files, keys in byte order (std::string's
// comparison is byte-wise). URLs: the files of one version; an empty URLs is
// written as null, an empty Releases as {}.
struct PkgMeta {
  PkgInfo Info;
  std::map<std::string, std::vector<PkgReleaseInfoRef>> Releases;
  std::vector<PkgReleaseInfoRef> URLs;
  std::int64_t LastSerial = 0;
};

struct PkgMetaStripped {
  std::map<std::string, std::vector<PkgReleaseInfoRef>> Releases;
  PkgInfoStripped Info;
};

enum class MetaKind { Info, Releases, URLs, LastSerial };
struct MetaMember {
  std::string_view json;
  MetaKind kind;
};
// Document members in JSON order.
inline constexpr std::array<MetaMember, 4> pkgMetaMembers = {{
    {"info", MetaKind::Info},
    {"releases", MetaKind::Releases},
    {"urls", MetaKind::URLs},
    {"last_serial", MetaKind::LastSerial},
}};
inline constexpr std::array<MetaMember, 2> pkgMetaStrippedMembers = {{
    {"releases", MetaKind::Releases},
    {"info", MetaKind::Info},
}};

// ---- record <-> PkgInfo

// Fills every member but Name from a record: a single-valued member takes
// the first value of its key, a list all values in record order. Keys
// outside the name table and "MetadataVersion" are ignored; absent keys
// leave the member as it is.
void fillPkgInfo(PkgInfo& info, const recfile::FieldMap& record);
// Reads the first record of content and fills info from it (Name untouched).
// Any reader error comes back, the end-of-input indication of a content
// without fields included.
Status readPkgInfoRecord(std::string_view content, PkgInfo& info);

// The record the refresh writes from an upstream document: Name, Version,
// Summary, Description-Content-Type, Keywords, Home-page, Author,
// Author-email, Maintainer, Maintainer-email, License, Requires-Python when
// not empty; then one field per element of Classifier, Platform,
// Supported-Platform, Requires-Dist, Requires-External, Project-URL,
// Provides-Extra (those the type has); Description last, when not empty.
std::string pkgInfoRecord(const PkgInfo& info);
std::string pkgInfoRecord(const PkgInfoStripped& info);

// The values an upload form holds for one field, in form order; null or
// empty when it has none.
using MdFormValues = std::function<const std::vector<std::string>*(std::string_view formField)>;
// The record the upload writes: for each entry of mdFormFields in order,
// one field per form value.
std::string mdFormRecord(const MdFormValues& values);
std::string mdFormRecord(const std::map<std::string, std::vector<std::string>, std::less<>>& form);

}  // namespace tw
