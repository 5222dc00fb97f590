/*
 * Feeds multipart bodies to parseForm and checks where the parts end up: plain fields in the Form,
 * file parts in a FileSink through begin, data and end. Small helpers build the parts around one
 * shared boundary; each part starts with its delimiter line and ends in CRLF, so parts can be
 * concatenated and finished with closing(). The tests vary how the input is cut into reads, break
 * it in different ways, and generate one large file on the fly, comparing hashes instead of
 * content.
 */
#include "multipart.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fake_writer.h"
#include "hashes.h"

namespace tw::multipart {
namespace {

using test::StringBody;

// Records every file part as it streams by.
struct RecordingSink : FileSink {
  struct File {
    PartInfo info;
    std::string data;
    bool ended = false;
  };
  std::vector<File> files;
  size_t biggestChunk = 0;

  void begin(const PartInfo& p) override { files.push_back({p, {}, false}); }
  void data(std::string_view b) override {
    // Adds to the most recent file, so begin must have been called before; on an empty vector
    // back() would be undefined.
    files.back().data.append(b);
    biggestChunk = std::max(biggestChunk, b.size());
  }
  void end() override { files.back().ended = true; }
};

const std::string kB = "xYz0123boundary";

// The CRLF after the value belongs to the next delimiter and is not part of the value. The name
// goes between the quotes as it is, so tests that need escapes in it write the header by hand.
std::string fieldPart(std::string_view name, std::string_view value) {
  return "--" + kB + "\r\nContent-Disposition: form-data; name=\"" + std::string(name) + "\"\r\n\r\n" +
         std::string(value) + "\r\n";
}

// The non-empty filename is what sends a part to the sink instead of the form; the framing is that
// of fieldPart.
std::string filePart(std::string_view name, std::string_view filename, std::string_view data) {
  return "--" + kB + "\r\nContent-Disposition: form-data; name=\"" + std::string(name) + "\"; filename=\"" +
         std::string(filename) + "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + std::string(data) +
         "\r\n";
}

std::string closing() { return "--" + kB + "--\r\n"; }

struct Parsed {
  Status st;
  Form form;
  RecordingSink sink;
};

// Stores the status without asserting on it, so the same helper serves bodies that must parse and
// bodies that must fail.
void parseInto(Parsed& p, const std::string& body, size_t chunk, const Limits& limits = {}) {
  StringBody b(body, chunk);
  p.st = parseForm(b, kB, p.form, p.sink, limits);
}

TEST(Multipart, BoundaryFromContentType) {
  // The media type and the parameter name match in any case, and other parameters may come first.
  // A quoted value may contain spaces and semicolons, and a backslash before a quote is removed. A
  // missing, empty or unterminated value fails.
  struct Case {
    const char* ct;
    const char* boundary;  // null: fails
  } cases[] = {
      {"multipart/form-data; boundary=abc", "abc"},
      {"multipart/form-data; boundary=\"a b;c\"", "a b;c"},
      {"Multipart/Form-Data; charset=utf-8; BOUNDARY=x-y", "x-y"},
      {"multipart/form-data;boundary=abc;", "abc"},
      {"multipart/form-data; boundary=\"q\\\"x\"", "q\"x"},
      {"multipart/form-data", nullptr},
      {"multipart/form-data; boundary=", nullptr},
      {"multipart/form-data; boundary=\"abc", nullptr},
      {"multipart/mixed; boundary=abc", nullptr},
      {"application/x-www-form-urlencoded", nullptr},
      {"", nullptr},
      {"multipart/form-data; boundary", nullptr},
  };
  for (const auto& c : cases) {
    auto r = boundaryFromContentType(c.ct);
    if (c.boundary == nullptr) {
      EXPECT_FALSE(r.ok()) << c.ct;
      // EXPECT_FALSE does not end the test, so the error is read only when there is one.
      if (!r.ok()) {
        EXPECT_FALSE(r.error().msg.empty());
      }
    } else {
      ASSERT_TRUE(r.ok()) << c.ct << ": " << r.error().msg;
      EXPECT_EQ(*r, c.boundary) << c.ct;
    }
  }
  // Same syntax as the first case, so it is the length of 300 characters alone that gets it
  // refused.
  EXPECT_FALSE(boundaryFromContentType("multipart/form-data; boundary=" + std::string(300, 'a')).ok());
}

TEST(Multipart, BaseFileName) {
  // Slash and backslash both separate elements, whatever the platform. Trailing separators are
  // dropped first, so "a/b/" gives "b". A name made of separators alone gives an empty string, and
  // ".." comes back as it is.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"x.whl", "x.whl"},
      {"../x.whl", "x.whl"},
      {"a/b.whl", "b.whl"},
      {"/etc/passwd", "passwd"},
      {"C:\\dir\\b.whl", "b.whl"},
      {"..\\..\\x.tar.gz", "x.tar.gz"},
      {"a/b/", "b"},
      {"..", ".."},
      {"///", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(baseFileName(c.in), c.out) << c.in;
}

// Content that looks like boundaries but is not one, so a parser that matches
// too early (or drops bytes while looking ahead) fails.
std::string trickyContent() {
  // A delimiter needs CRLF, two dashes, the boundary and then a proper ending. The near misses
  // here include a boundary cut after 7 characters, one followed by "x", one with a single dash,
  // one after a bare line feed, and one with padding followed by "z". The final CR could be the
  // start of the real delimiter that follows.
  return "\r\n--" + kB.substr(0, 7) + "\r\n--" + kB + "x\r\n-" + kB + "--\r\n\r\r\n\n--" + kB + "\0\x01\xff" +
         "\r\n--" + kB + " z" + std::string("\0tail\r", 6);
}

TEST(Multipart, EveryChunkSizeGivesTheSameForm) {
  const std::string content = trickyContent();
  // The text before the first boundary and after the final one must be ignored. The two file parts
  // cover difficult content and no content at all.
  const std::string body =
      "preamble line\r\n" + fieldPart(":action", "file_upload") + fieldPart("name", "My_Package.Tools") +
      fieldPart("classifiers", "A :: B") + fieldPart("classifiers", "C :: D") +
      fieldPart("description", "line 1\r\nline 2\n") + filePart("content", "dir/pkg-1.0.tar.gz", content) +
      filePart("content", "two.whl", "") + closing() + "epilogue";
  // Goes from single bytes up to the whole body at once, so a split can fall at any offset,
  // including inside a boundary or between CR and LF.
  for (size_t chunk = 1; chunk <= body.size(); ++chunk) {
    Parsed p;
    parseInto(p, body, chunk);
    ASSERT_TRUE(p.st.ok()) << "chunk " << chunk << ": " << p.st.error().msg;
    EXPECT_EQ(p.form.values("name"), std::vector<std::string>{"My_Package.Tools"});
    EXPECT_EQ(p.form.values("classifiers"), (std::vector<std::string>{"A :: B", "C :: D"}));
    EXPECT_EQ(p.form.values("description"), std::vector<std::string>{"line 1\r\nline 2\n"});
    // File parts go to the sink only and leave no value in the form under their name.
    EXPECT_TRUE(p.form.values("content").empty());
    // Asserted because files[0] and files[1] are used below.
    ASSERT_EQ(p.sink.files.size(), 2u) << "chunk " << chunk;
    EXPECT_EQ(p.sink.files[0].info.name, "content");
    EXPECT_EQ(p.sink.files[0].info.filename, "pkg-1.0.tar.gz");
    EXPECT_EQ(p.sink.files[0].info.contentType, "application/octet-stream");
    ASSERT_EQ(p.sink.files[0].data, content) << "chunk " << chunk;
    EXPECT_TRUE(p.sink.files[0].ended);
    EXPECT_EQ(p.sink.files[1].info.filename, "two.whl");
    // An empty file still gets its begin and end calls.
    EXPECT_EQ(p.sink.files[1].data, "");
    EXPECT_TRUE(p.sink.files[1].ended);
  }
}

TEST(Multipart, AcceptedVariants) {
  // A single backslash before a quote is an escape, other backslashes are kept: the Windows path
  // first becomes C:\x\a"b.whl and then a"b.whl. In the last case the boundary text directly
  // follows the blank line; the CRLF before it already belongs to the headers, so it opens no
  // delimiter and stays part of the value.
  struct Case {
    const char* what;
    std::string body;
    std::vector<std::string> names;  // values of field "f"
    std::vector<std::string> files;  // file names, in order
  } cases[] = {
      {"empty form", closing(), {}, {}},
      {"bare line feeds",
       "--" + kB + "\nContent-Disposition: form-data; name=f\n\nv\r\n--" + kB + "--",
       {"v"},
       {}},
      {"padding after boundary",
       "--" + kB + " \t\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\nv\r\n--" + kB + "--",
       {"v"},
       {}},
      {"folded header",
       "--" + kB + "\r\nContent-Disposition: form-data;\r\n name=\"f\"\r\n\r\nv\r\n" + closing(),
       {"v"},
       {}},
      {"part without name is skipped",
       "--" + kB + "\r\nContent-Type: text/plain\r\n\r\nzzz\r\n" + fieldPart("f", "v") + closing(),
       {"v"},
       {}},
      {"attachment disposition is skipped",
       "--" + kB + "\r\nContent-Disposition: attachment; name=f\r\n\r\nzzz\r\n" + closing(),
       {},
       {}},
      {"empty filename makes a field",
       "--" + kB + "\r\nContent-Disposition: form-data; name=f; filename=\"\"\r\n\r\nv\r\n" + closing(),
       {"v"},
       {}},
      {"header names in any case",
       "--" + kB + "\r\ncontent-DISPOSITION: Form-Data; NAME=\"f\"\r\n\r\nv\r\n" + closing(),
       {"v"},
       {}},
      {"escaped quote and Windows path",
       "--" + kB +
           "\r\nContent-Disposition: form-data; name=\"content\"; filename=\"C:\\x\\a\\\"b.whl\"\r\n\r\n"
           "d\r\n" +
           closing(),
       {},
       {"a\"b.whl"}},
      {"traversal reduced", filePart("content", "../../etc/x.whl", "d") + closing(), {}, {"x.whl"}},
      {"value with boundary text inside",
       fieldPart("f", "--" + kB + "--") + closing(),
       {"--" + kB + "--"},
       {}},
  };
  for (const auto& c : cases) {
    Parsed p;
    // 7 is less than the 15 characters of the boundary, so no delimiter fits into one chunk.
    parseInto(p, c.body, 7);
    ASSERT_TRUE(p.st.ok()) << c.what << ": " << p.st.error().msg;
    EXPECT_EQ(p.form.values("f"), c.names) << c.what;
    std::vector<std::string> files;
    for (const auto& f : p.sink.files) files.push_back(f.info.filename);
    EXPECT_EQ(files, c.files) << c.what;
  }
}

TEST(Multipart, MalformedBodiesFail) {
  // The messages are compared word for word, so rewording one in the parser means changing it here
  // too. In the truncated case, delimiter line and headers take 63 bytes, so cutting at 64 leaves
  // a single byte of the value.
  struct Case {
    const char* what;
    std::string body;
    const char* error;
  } cases[] = {
      {"empty body", "", "multipart body without boundary"},
      {"no boundary at all", "just some text\r\n", "multipart body without boundary"},
      {"other boundary", "--other\r\n\r\nx\r\n--other--", "multipart body without boundary"},
      {"truncated part", fieldPart("f", "value").substr(0, 64),
       "multipart body ends inside a part: missing final boundary"},
      {"missing final boundary", fieldPart("f", "v"),
       "multipart body ends inside a part: missing final boundary"},
      {"final boundary cut short", fieldPart("f", "v") + "--" + kB + "-",
       "multipart body ends inside a part: missing final boundary"},
      {"headers without end", "--" + kB + "\r\nContent-Disposition: form-data; name=f\r\n",
       "part headers without end"},
      {"1 MB header line",
       "--" + kB + "\r\nX-Long: " + std::string(1 << 20, 'a') + "\r\n\r\n\r\n" + closing(),
       "part header line too long"},
      {"too many header bytes",
       [] {
         // Each line has 1007 bytes and is accepted on its own; it is the total of about 100 kB
         // that exceeds the limit.
         std::string s = "--" + kB + "\r\n";
         for (int i = 0; i < 100; ++i) s += "X-A: " + std::string(1000, 'a') + "\r\n";
         return s + "\r\nv\r\n" + closing();
       }(),
       "part headers too large"},
      {"header line without colon", "--" + kB + "\r\nbogus\r\n\r\nv\r\n" + closing(),
       "malformed part header line"},
      {"unterminated quote",
       "--" + kB + "\r\nContent-Disposition: form-data; name=\"f\r\n\r\nv\r\n" + closing(),
       "malformed Content-Disposition: unterminated quoted string"},
      {"NUL in file name",
       "--" + kB + "\r\nContent-Disposition: form-data; name=content; filename=\"a" + std::string(1, '\0') +
           ".whl\"\r\n\r\nd\r\n" + closing(),
       "file name contains NUL"},
      {"fields over the budget", fieldPart("f", std::string((1 << 20) + 1, 'v')) + closing(),
       "form fields exceed 1048576 bytes"},
  };
  for (const auto& c : cases) {
    Parsed p;
    parseInto(p, c.body, 4096);
    ASSERT_FALSE(p.st.ok()) << c.what;
    EXPECT_EQ(p.st.error().msg, c.error) << c.what;
  }
}

// An empty filename turns the part into a field, but "//" is not empty and only becomes so once
// reduced to its last element. That is an error rather than a field.
TEST(Multipart, SeparatorOnlyFileNameIsRefused) {
  Parsed p;
  parseInto(p, filePart("content", "//", "d") + closing(), 100);
  ASSERT_FALSE(p.st.ok());
  EXPECT_EQ(p.st.error().msg, "file name without a last path element");
}

TEST(Multipart, BudgetCountsEveryFieldsOverhead) {
  std::string body;
  // Names and values add up to only 20000 bytes. To pass 1048576, each field must be charged more
  // than 52 bytes, which keeps a flood of tiny fields from slipping under the budget.
  for (int i = 0; i < 20000; ++i) body += fieldPart("k", "");
  body += closing();
  Parsed p;
  parseInto(p, body, 1 << 16);
  ASSERT_FALSE(p.st.ok());
  EXPECT_EQ(p.st.error().msg, "form fields exceed 1048576 bytes");
}

TEST(Multipart, TenThousandSmallParts) {
  std::string body;
  // Fields and files alternate, so state left over from one kind of part would show in the next.
  for (int i = 0; i < 5000; ++i) {
    body += fieldPart("field", std::to_string(i));
    body += filePart("content", "f" + std::to_string(i) + ".whl", "data" + std::to_string(i));
  }
  body += closing();
  Parsed p;
  parseInto(p, body, 1000);
  ASSERT_TRUE(p.st.ok()) << p.st.error().msg;
  ASSERT_EQ(p.form.values("field").size(), 5000u);
  EXPECT_EQ(p.form.values("field")[4999], "4999");
  ASSERT_EQ(p.sink.files.size(), 5000u);
  EXPECT_EQ(p.sink.files[1234].info.filename, "f1234.whl");
  EXPECT_EQ(p.sink.files[1234].data, "data1234");
  // The counterpart to the overhead test: 5000 short fields must still fit, which keeps the charge
  // per field below 210 bytes.
  EXPECT_LE(p.form.fieldBytes, size_t{1} << 20);
}

// A body generated on the fly: a file part of `size` pseudo-random bytes.
class GeneratedBody : public BodyReader {
 public:
  GeneratedBody(std::string head, uint64_t size, std::string tail)
      : head_(std::move(head)), tail_(std::move(tail)), size_(size) {}

  // Fills the whole buffer while bytes remain, going from head to content to tail within one call
  // if needed. A short count, and then 0, marks the end of the body.
  Result<size_t> read(char* buf, size_t len) override {
    size_t n = 0;
    while (n < len) {
      if (pos_ < head_.size()) {
        buf[n++] = head_[pos_++];
      } else if (pos_ < head_.size() + size_) {
        // Unsigned overflow wraps by definition, so the sequence is the same on every platform.
        x_ = x_ * 6364136223846793005ULL + 1442695040888963407ULL;
        buf[n++] = static_cast<char>(x_ >> 56);
        ++pos_;
      } else if (pos_ < head_.size() + size_ + tail_.size()) {
        buf[n++] = tail_[pos_ - head_.size() - size_];
        ++pos_;
      } else {
        break;
      }
    }
    return n;
  }

 private:
  std::string head_, tail_;
  uint64_t size_;
  // Counts over head, content and tail as one stream; subtracting the lengths before a section
  // gives the offset in it.
  uint64_t pos_ = 0;
  // The fixed start makes two bodies of equal size produce the same content, however it is read.
  uint64_t x_ = 42;
};

// Hashes the content instead of keeping it, so memory use does not grow with the file. begin and
// end do nothing, so a second file part would run into the same digest; use it for bodies with one
// file.
struct HashingSink : FileSink {
  std::unique_ptr<Hasher> h = sha256New();
  uint64_t size = 0;
  size_t biggestChunk = 0;
  void begin(const PartInfo&) override {}
  void data(std::string_view b) override {
    h->update(b);
    size += b.size();
    biggestChunk = std::max(biggestChunk, b.size());
  }
  void end() override {}
};

TEST(Multipart, LargeFileStreamsInBoundedChunks) {
  const uint64_t size = 24 << 20;
  std::string head = fieldPart("name", "big") + "--" + kB +
                     "\r\nContent-Disposition: form-data; name=\"content\"; filename=\"big.whl\"\r\n\r\n";
  // This leading CRLF ends the file content and must not be counted in it, which the size check
  // below would notice.
  std::string tail = "\r\n" + closing();
  // The same bytes, hashed directly, for the expected digest.
  GeneratedBody raw("", size, "");
  auto expect = sha256New();
  std::vector<char> buf(1 << 16);
  for (;;) {
    auto n = raw.read(buf.data(), buf.size());
    ASSERT_TRUE(n.ok());
    // Zero bytes read means the end of the body, not an error.
    if (*n == 0) break;
    expect->update(std::string_view(buf.data(), *n));
  }
  GeneratedBody body(head, size, tail);
  Form form;
  HashingSink sink;
  Status st = parseForm(body, kB, form, sink);
  ASSERT_TRUE(st.ok()) << st.error().msg;
  EXPECT_EQ(sink.size, size);
  EXPECT_EQ(hexEncode(sink.h->digest()), hexEncode(expect->digest()));
  // A parser that collected the 24 MiB before passing them on would exceed these 256 KiB.
  EXPECT_LE(sink.biggestChunk, size_t{256} << 10);
}

class FailingBody : public BodyReader {
 public:
  Result<size_t> read(char*, size_t) override { return makeError("read timeout"); }
};

TEST(Multipart, ReadErrorIsReturned) {
  FailingBody b;
  Form form;
  RecordingSink sink;
  Status st = parseForm(b, kB, form, sink);
  ASSERT_FALSE(st.ok());
  // The reader's own error must come through, not the "without boundary" message that an empty
  // body gives.
  EXPECT_EQ(st.error().msg, "read timeout");
}

}  // namespace
}  // namespace tw::multipart
