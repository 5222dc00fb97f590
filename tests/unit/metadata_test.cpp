/*
 * Pins the tables that translate a metadata field between its spellings (metadata name, record
 * key, form field, JSON key) and the functions that read and write records with them. The reader
 * fills a PkgInfo from record text; the writers turn a PkgInfo, a PkgInfoStripped or an upload
 * form into such text, and one test feeds the writer's output back to the reader. The table tests
 * compare with literal lists, so a moved or renamed entry shows as a plain difference. The last
 * test checks the source table itself.
 */
#include "metadata.h"

#include <gtest/gtest.h>

#include <set>
#include <string_view>
#include <vector>

#include "recfile/reader.h"

namespace tw {
namespace {

TEST(Metadata, RecordKeysOfCoreNames) {
  const std::pair<const char*, const char*> want[] = {
      {"Metadata-Version", "MetadataVersion"},
      {"Name", "Name"},
      {"Version", "Version"},
      {"Platform", "Platform"},
      {"Supported-Platform", "SupportedPlatform"},
      {"Summary", "Summary"},
      {"Description", "Description"},
      {"Description-Content-Type", "DescriptionContentType"},
      {"Keywords", "Keywords"},
      {"Home-page", "HomePage"},
      {"Author", "Author"},
      {"Author-email", "AuthorEmail"},
      {"Maintainer", "Maintainer"},
      {"Maintainer-email", "MaintainerEmail"},
      {"License", "License"},
      {"Classifier", "Classifier"},
      {"Requires-Dist", "RequiresDist"},
      {"Requires-Python", "RequiresPython"},
      {"Requires-External", "RequiresExternal"},
      {"Project-URL", "ProjectURL"},
      {"Provides-Extra", "ProvidesExtra"},
  };
  // The loop below only looks up the names listed here, so the size check is what catches an extra
  // entry in the table.
  EXPECT_EQ(mdRecField().size(), std::size(want));
  for (const auto& [md, rec] : want) EXPECT_EQ(mdRecKey(md), rec) << md;
  // Lookup is case-sensitive: "Home-page" has a key, "Home-Page" has none. A name without a key
  // gives an empty string, not an error.
  EXPECT_EQ(mdRecKey("Home-Page"), "");
  EXPECT_EQ(mdRecKey("Obsoletes"), "");
}

TEST(Metadata, FormFieldsInUploadOrder) {
  const std::pair<const char*, const char*> want[] = {
      {"name", "Name"},
      {"version", "Version"},
      {"platform", "Platform"},
      {"supported_platform", "SupportedPlatform"},
      {"summary", "Summary"},
      {"description", "Description"},
      {"description_content_type", "DescriptionContentType"},
      {"keywords", "Keywords"},
      {"home_page", "HomePage"},
      {"author", "Author"},
      {"author_email", "AuthorEmail"},
      {"maintainer", "Maintainer"},
      {"maintainer_email", "MaintainerEmail"},
      {"license", "License"},
      {"classifiers", "Classifier"},
      {"requires_dist", "RequiresDist"},
      {"requires_python", "RequiresPython"},
      {"requires_external", "RequiresExternal"},
      {"project_url", "ProjectURL"},
      {"provides_extra", "ProvidesExtra"},
  };
  // Order matters here, so entries are compared by index. The list has 20 entries against 21
  // record keys, since Metadata-Version has no form field.
  const auto& f = mdFormFields();
  // Stops the test on a size mismatch, because the loop would otherwise index past the end of
  // want.
  ASSERT_EQ(f.size(), std::size(want));
  for (std::size_t i = 0; i < f.size(); ++i) {
    EXPECT_EQ(f[i].form, want[i].first);
    EXPECT_EQ(f[i].rec, want[i].second);
  }
}

// The member type and the array length are deduced, so tables for different structs and of
// different lengths can share this helper. Keys come back in table order, which the comparisons
// depend on.
template <class T, std::size_t N>
std::vector<std::string> jsonKeys(const std::array<MdMember<T>, N>& members) {
  std::vector<std::string> keys;
  for (const auto& m : members) keys.emplace_back(m.json);
  return keys;
}

TEST(Metadata, MemberTables) {
  EXPECT_EQ(jsonKeys(pkgInfoMembers), (std::vector<std::string>{"name",
                                                                "version",
                                                                "platform",
                                                                "supported_platform",
                                                                "summary",
                                                                "description",
                                                                "description_content_type",
                                                                "keywords",
                                                                "home_page",
                                                                "author",
                                                                "author_email",
                                                                "maintainer",
                                                                "maintainer_email",
                                                                "license",
                                                                "classifier",
                                                                "requires_dist",
                                                                "requires_python",
                                                                "requires_external",
                                                                "project_url",
                                                                "provides_extra"}));
  // The stripped form has 15 of the 20 members. It leaves out platform, supported_platform,
  // requires_external, project_url and provides_extra, spells "classifiers" in the plural, and
  // puts requires_python before requires_dist.
  EXPECT_EQ(jsonKeys(pkgInfoStrippedMembers),
            (std::vector<std::string>{"name", "version", "summary", "description", "description_content_type",
                                      "keywords", "home_page", "author", "author_email", "maintainer",
                                      "maintainer_email", "license", "classifiers", "requires_python",
                                      "requires_dist"}));
  // Only name and version are always written; every member has its record key
  // and exactly the pointer its kind says.
  auto check = [](const auto& members) {
    for (std::size_t i = 0; i < members.size(); ++i) {
      const auto& m = members[i];
      // This holds only while name and version stay at index 0 and 1 of both tables; a new member
      // placed before them fails here.
      EXPECT_EQ(m.omitEmpty, i >= 2) << m.json;
      EXPECT_FALSE(mdRecKey(m.mdName).empty()) << m.json;
      // Comparing two booleans checks both directions: a String member must have str set, and a
      // member of another kind must leave it null.
      EXPECT_EQ(m.kind == MdKind::String, m.str != nullptr) << m.json;
      EXPECT_EQ(m.kind == MdKind::StringList, m.list != nullptr) << m.json;
    }
  };
  check(pkgInfoMembers);
  check(pkgInfoStrippedMembers);
  // One field, three spellings.
  EXPECT_EQ(pkgInfoMembers[14].json, "classifier");
  // The pointer is compared as well as the key, since a table row could carry the right name and
  // still refer to another list of PkgInfo.
  EXPECT_EQ(pkgInfoMembers[14].list, &PkgInfo::Classifier);
  EXPECT_EQ(pkgInfoStrippedMembers[12].json, "classifiers");
  EXPECT_EQ(mdRecKey(pkgInfoStrippedMembers[12].mdName), "Classifier");
  EXPECT_EQ(pkgInfoMembers[8].json, "home_page");
  EXPECT_EQ(mdRecKey(pkgInfoMembers[8].mdName), "HomePage");

  // The two tables differ in order: info comes first in one and after releases in the other.
  EXPECT_EQ(pkgMetaMembers[0].json, "info");
  EXPECT_EQ(pkgMetaMembers[3].json, "last_serial");
  EXPECT_EQ(pkgMetaStrippedMembers[0].json, "releases");
  EXPECT_EQ(pkgMetaStrippedMembers[1].json, "info");
}

TEST(Metadata, ReadRecord) {
  PkgInfo info;
  // The caller sets the name before reading, and the record's own Name line must not replace it.
  info.Name = "from-url";
  Status s = readPkgInfoRecord(
      "Name: ignored\n"
      "Version: 1.0\n"
      "Version: 2.0\n"
      "MetadataVersion: 2.1\n"
      "Unknown: x\n"
      "Classifier: A\n"
      "Classifier: B\n"
      "Classifier: C\n"
      "HomePage: https://example.org/\n"
      "RequiresPython: >=3.8\n"
      "ProjectURL: Docs, https://d\n"
      "Description: first\n"
      "+ \n"
      "+ \n"
      "+ last\n",
      info);
  ASSERT_TRUE(s.ok()) << s.error().msg;
  // For a single-valued field the first line wins, so Version is 1.0 and not 2.0. List fields
  // collect their values in the order read. The MetadataVersion and Unknown lines leave no trace
  // in the result and cause no error.
  PkgInfo want;
  want.Name = "from-url";
  want.Version = "1.0";
  want.Classifier = {"A", "B", "C"};
  want.HomePage = "https://example.org/";
  want.RequiresPython = ">=3.8";
  want.ProjectURL = {"Docs, https://d"};
  // Each "+ " line continues the value after a newline, even with nothing behind it. The parts
  // "first", "", "" and "last" therefore join to three newlines in a row.
  want.Description = "first\n\n\nlast";
  EXPECT_EQ(info, want);
}

TEST(Metadata, ReadRecordFailures) {
  // Three different ways to fail: a dash is not allowed in a record key, so the metadata spelling
  // is refused; blank lines and comments alone count as no record; and a trailing backslash
  // promises a line that does not come.
  struct Case {
    const char* content;
    std::string_view err;
  } cases[] = {
      {"Home-page: https://x\n", recfile::kInvalidFieldFormat},
      {"\n# nothing\n\n", recfile::kEOF},
      {"Description: a\\", recfile::kLeftContinuation},
  };
  for (const auto& c : cases) {
    PkgInfo info;
    Status s = readPkgInfoRecord(c.content, info);
    ASSERT_FALSE(s.ok()) << c.content;
    EXPECT_EQ(s.error().msg, c.err);
  }
}

// Sets all 20 members, so a field dropped by the writer or the reader shows up in the comparison.
// The empty second platform and the blank line inside the description are there because such
// values are easily lost on the way.
PkgInfo fullInfo() {
  PkgInfo i;
  i.Name = "pkg";
  i.Version = "1.0";
  i.Platform = {"linux", ""};
  i.SupportedPlatform = {"sp"};
  i.Summary = "sum";
  i.Description = "line one\n\nline three";
  i.DescriptionContentType = "text/markdown";
  i.Keywords = "k";
  i.HomePage = "hp";
  i.Author = "au";
  i.AuthorEmail = "ae";
  i.Maintainer = "ma";
  i.MaintainerEmail = "me";
  i.License = "MIT";
  i.Classifier = {"c1", "c2"};
  i.RequiresDist = {"rd"};
  i.RequiresPython = ">=3";
  i.RequiresExternal = {"re"};
  i.ProjectURL = {"pu"};
  i.ProvidesExtra = {"pe"};
  return i;
}

TEST(Metadata, RefreshRecordOrder) {
  // The record order is not the member order: single values come first, then the lists, and
  // Description last although it is a single value. An empty element of a list still gets its own
  // line, as "Platform: " shows, and each further line of the description starts with "+ ".
  EXPECT_EQ(
      pkgInfoRecord(fullInfo()),
      "Name: pkg\nVersion: 1.0\nSummary: sum\nDescriptionContentType: text/markdown\nKeywords: k\n"
      "HomePage: hp\nAuthor: au\nAuthorEmail: ae\nMaintainer: ma\nMaintainerEmail: me\nLicense: MIT\n"
      "RequiresPython: >=3\nClassifier: c1\nClassifier: c2\nPlatform: linux\nPlatform: \n"
      "SupportedPlatform: sp\nRequiresDist: rd\nRequiresExternal: re\nProjectURL: pu\nProvidesExtra: pe\n"
      "Description: line one\n+ \n+ line three\n");
  // Empty strings and empty lists are left out entirely, the name included, so a default PkgInfo
  // gives no text at all.
  EXPECT_EQ(pkgInfoRecord(PkgInfo{}), "");

  // A stripped value follows the same order with fewer fields: RequiresPython comes before the
  // lists even though it is assigned after them here, and Description still closes the record.
  PkgInfoStripped s;
  s.Name = "pkg";
  s.License = "MIT";
  s.Classifier = {"c1"};
  s.RequiresDist = {"rd1", "rd2"};
  s.RequiresPython = ">=3";
  s.Description = "d";
  EXPECT_EQ(
      pkgInfoRecord(s),
      "Name: pkg\nLicense: MIT\nRequiresPython: >=3\nClassifier: c1\nRequiresDist: rd1\nRequiresDist: rd2\n"
      "Description: d\n");
}

TEST(Metadata, RefreshRecordReadsBack) {
  PkgInfo want = fullInfo();
  PkgInfo got;
  // Name is preset as a caller would do it, because the reader keeps the caller's name over the
  // one in the record.
  got.Name = want.Name;
  ASSERT_TRUE(readPkgInfoRecord(pkgInfoRecord(want), got).ok());
  EXPECT_EQ(got, want);
}

TEST(Metadata, UploadRecord) {
  // The map sorts its keys and the test inserts them in yet another order, so the expected text
  // can only come from the field table. Fields without a record key, here ":action" and
  // "sha256_digest", are dropped. Repeated values are all written in the given order: both
  // versions appear, and B stays before A.
  std::map<std::string, std::vector<std::string>, std::less<>> form = {
      {"provides_extra", {"x"}},   {"classifiers", {"B", "A"}},     {"name", {"My_Pkg"}},
      {"version", {"1.0", "1.1"}}, {"description", {"two\nlines"}}, {":action", {"file_upload"}},
      {"sha256_digest", {"00"}},
  };
  EXPECT_EQ(
      mdFormRecord(form),
      "Name: My_Pkg\nVersion: 1.0\nVersion: 1.1\nDescription: two\n+ lines\nClassifier: B\nClassifier: A\n"
      "ProvidesExtra: x\n");
  EXPECT_EQ(mdFormRecord(decltype(form){}), "");
}

// Every table is derived from mdFields: each rank once (a gap would leave
// the refresh's record order with a hole), and no name twice.
TEST(Metadata, FieldTableIsConsistent) {
  // Counts how often each rank occurs. With every count at exactly 1, the ranks are a permutation
  // of 0 to size - 1.
  std::vector<int> ranks(mdFields.size(), 0);
  std::set<std::string_view> md, json, form;
  for (const auto& f : mdFields) {
    // Must abort rather than continue, because the rank is used as an index on the next line.
    ASSERT_LT(f.recordRank, ranks.size()) << f.mdName;
    ranks[f.recordRank]++;
    // insert reports false in second when the name is already in the set, which is how a duplicate
    // is found.
    EXPECT_TRUE(md.insert(f.mdName).second) << f.mdName;
    EXPECT_TRUE(json.insert(f.json).second) << f.json;
    EXPECT_TRUE(form.insert(f.form).second) << f.form;
  }
  EXPECT_EQ(ranks, std::vector<int>(mdFields.size(), 1));
  // The member table must also keep the order of mdFields, entry by entry.
  for (std::size_t i = 0; i < mdFields.size(); ++i) EXPECT_EQ(pkgInfoMembers[i].mdName, mdFields[i].mdName);
}

}  // namespace
}  // namespace tw
