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

// Core-metadata names known to the record, "Metadata-Version" first.
inline constexpr std::array<std::string_view, 21> mdNames = {
    "Metadata-Version",
    "Name",
    "Version",
    "Platform",
    "Supported-Platform",
    "Summary",
    "Description",
    "Description-Content-Type",
    "Keywords",
    "Home-page",
    "Author",
    "Author-email",
    "Maintainer",
    "Maintainer-email",
    "License",
    "Classifier",
    "Requires-Dist",
    "Requires-Python",
    "Requires-External",
    "Project-URL",
    "Provides-Extra",
};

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

enum class MdKind { String, StringList };

// One member of PkgInfo or PkgInfoStripped. Exactly one of str and list is
// set, as kind says. omitEmpty: the JSON key is left out for "" or [].
template <class T>
struct MdMember {
  std::string_view json;    // JSON key
  std::string_view mdName;  // core-metadata name; record key via mdRecKey
  MdKind kind;
  bool omitEmpty;
  std::string T::*str;
  std::vector<std::string> T::*list;
};

namespace md_detail {
template <class T>
constexpr MdMember<T> str(std::string_view json, std::string_view md, std::string T::*m, bool omit = true) {
  return {json, md, MdKind::String, omit, m, nullptr};
}
template <class T>
constexpr MdMember<T> list(std::string_view json, std::string_view md, std::vector<std::string> T::*m) {
  return {json, md, MdKind::StringList, true, nullptr, m};
}
}  // namespace md_detail

// PkgInfo members in JSON output order.
inline constexpr std::array<MdMember<PkgInfo>, 20> pkgInfoMembers = {
    md_detail::str<PkgInfo>("name", "Name", &PkgInfo::Name, false),
    md_detail::str<PkgInfo>("version", "Version", &PkgInfo::Version, false),
    md_detail::list<PkgInfo>("platform", "Platform", &PkgInfo::Platform),
    md_detail::list<PkgInfo>("supported_platform", "Supported-Platform", &PkgInfo::SupportedPlatform),
    md_detail::str<PkgInfo>("summary", "Summary", &PkgInfo::Summary),
    md_detail::str<PkgInfo>("description", "Description", &PkgInfo::Description),
    md_detail::str<PkgInfo>("description_content_type", "Description-Content-Type",
                            &PkgInfo::DescriptionContentType),
    md_detail::str<PkgInfo>("keywords", "Keywords", &PkgInfo::Keywords),
    md_detail::str<PkgInfo>("home_page", "Home-page", &PkgInfo::HomePage),
    md_detail::str<PkgInfo>("author", "Author", &PkgInfo::Author),
    md_detail::str<PkgInfo>("author_email", "Author-email", &PkgInfo::AuthorEmail),
    md_detail::str<PkgInfo>("maintainer", "Maintainer", &PkgInfo::Maintainer),
    md_detail::str<PkgInfo>("maintainer_email", "Maintainer-email", &PkgInfo::MaintainerEmail),
    md_detail::str<PkgInfo>("license", "License", &PkgInfo::License),
    md_detail::list<PkgInfo>("classifier", "Classifier", &PkgInfo::Classifier),
    md_detail::list<PkgInfo>("requires_dist", "Requires-Dist", &PkgInfo::RequiresDist),
    md_detail::str<PkgInfo>("requires_python", "Requires-Python", &PkgInfo::RequiresPython),
    md_detail::list<PkgInfo>("requires_external", "Requires-External", &PkgInfo::RequiresExternal),
    md_detail::list<PkgInfo>("project_url", "Project-URL", &PkgInfo::ProjectURL),
    md_detail::list<PkgInfo>("provides_extra", "Provides-Extra", &PkgInfo::ProvidesExtra),
};

// PkgInfoStripped members in JSON order; note "classifiers".
inline constexpr std::array<MdMember<PkgInfoStripped>, 15> pkgInfoStrippedMembers = {
    md_detail::str<PkgInfoStripped>("name", "Name", &PkgInfoStripped::Name, false),
    md_detail::str<PkgInfoStripped>("version", "Version", &PkgInfoStripped::Version, false),
    md_detail::str<PkgInfoStripped>("summary", "Summary", &PkgInfoStripped::Summary),
    md_detail::str<PkgInfoStripped>("description", "Description", &PkgInfoStripped::Description),
    md_detail::str<PkgInfoStripped>("description_content_type", "Description-Content-Type",
                                    &PkgInfoStripped::DescriptionContentType),
    md_detail::str<PkgInfoStripped>("keywords", "Keywords", &PkgInfoStripped::Keywords),
    md_detail::str<PkgInfoStripped>("home_page", "Home-page", &PkgInfoStripped::HomePage),
    md_detail::str<PkgInfoStripped>("author", "Author", &PkgInfoStripped::Author),
    md_detail::str<PkgInfoStripped>("author_email", "Author-email", &PkgInfoStripped::AuthorEmail),
    md_detail::str<PkgInfoStripped>("maintainer", "Maintainer", &PkgInfoStripped::Maintainer),
    md_detail::str<PkgInfoStripped>("maintainer_email", "Maintainer-email",
                                    &PkgInfoStripped::MaintainerEmail),
    md_detail::str<PkgInfoStripped>("license", "License", &PkgInfoStripped::License),
    md_detail::list<PkgInfoStripped>("classifiers", "Classifier", &PkgInfoStripped::Classifier),
    md_detail::str<PkgInfoStripped>("requires_python", "Requires-Python", &PkgInfoStripped::RequiresPython),
    md_detail::list<PkgInfoStripped>("requires_dist", "Requires-Dist", &PkgInfoStripped::RequiresDist),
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
