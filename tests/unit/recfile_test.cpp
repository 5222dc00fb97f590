/*
 * Tests the reading and writing of records made of "Name: value" lines. The reader cases go
 * through readEveryWay, which parses each input once from memory and again from chunked sources,
 * and compares the results before handing one back for checking. The writer cases compare exact
 * bytes and byte counts, and the round trip feeds written text back to the reader. Failures are
 * part of the contract too: malformed lines, overlong lines and failed reads or writes must come
 * back as distinct errors, together with the fields or bytes completed before them.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "recfile/reader.h"
#include "recfile/writer.h"

namespace tw::recfile {
namespace {

// Hands out the input a few bytes at a time, to exercise the line buffer.
class ChunkSource final : public Source {
 public:
  // The source keeps a view, not a copy, so the caller's string must outlive it.
  ChunkSource(std::string_view data, std::size_t chunk) : data_(data), chunk_(chunk) {}
  Result<std::size_t> read(char* buf, std::size_t n) override {
    // Takes the smallest of the space offered, the chunk size and what remains. Once the data is
    // used up this is 0, which is how the reader learns of the end of input.
    std::size_t k = std::min({n, chunk_, data_.size()});
    std::copy_n(data_.data(), k, buf);
    data_.remove_prefix(k);
    return k;
  }

 private:
  std::string_view data_;
  std::size_t chunk_;
};

// What one call of Next gave: the fields, and the error text if it failed.
struct Got {
  Fields fields;
  std::optional<std::string> err;
};

// Collects records until the end or the first error, so an error can only be the last element.
std::vector<Got> readAll(Reader& r) {
  std::vector<Got> out;
  // The bound turns a reader that never reports its end into a test failure instead of an endless
  // loop.
  for (int i = 0; i < 100; ++i) {
    NextResult n = r.Next();
    // The end of input is itself an error status, so it must be tested before ok() or it would be
    // recorded as a failure.
    if (n.eof()) {
      EXPECT_TRUE(n.fields.empty());
      return out;
    }
    // Fields are kept even beside an error, because the reader hands back those it completed
    // before the bad line.
    out.push_back({n.fields, n.ok() ? std::nullopt : std::optional(n.status.error().msg)});
    if (!n.ok()) return out;
  }
  ADD_FAILURE() << "no end of input";
  return out;
}

// Every input is read from memory and from sources of several chunk sizes;
// all must agree.
std::vector<Got> readEveryWay(std::string_view input) {
  // The in-memory result is the reference that the chunked reads are held to.
  Reader mem(input);
  std::vector<Got> want = readAll(mem);
  // One byte at a time puts a read boundary inside each CRLF and each name; 7 makes boundaries
  // fall at shifting places; 1 << 20 is longer than any input here, so the source itself never
  // splits the data.
  for (std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{1} << 20}) {
    ChunkSource src(input, chunk);
    Reader r(src);
    std::vector<Got> got = readAll(r);
    EXPECT_EQ(got.size(), want.size()) << "chunk " << chunk;
    // A size mismatch above does not stop the function, so the loop is bounded by the shorter
    // list.
    for (std::size_t i = 0; i < std::min(got.size(), want.size()); ++i) {
      EXPECT_EQ(got[i].fields, want[i].fields) << "chunk " << chunk << " record " << i;
      EXPECT_EQ(got[i].err, want[i].err) << "chunk " << chunk << " record " << i;
    }
  }
  return want;
}

using Records = std::vector<Fields>;

// One space after the colon or plus is dropped, and each plus line adds a line feed and its text:
// "one", "+ two", "+", "+three" give "one\ntwo\n\nthree". A line after a backslash is joined as it
// stands, before any test for a comment or plus, so "# x" there becomes part of the value.
TEST(RecfileReader, ValidInput) {
  struct Case {
    const char* name;
    std::string input;
    Records want;
  } cases[] = {
      {"plain", "Name: foo", {{{"Name", "foo"}}}},
      {"no space after colon", "Name:foo", {{{"Name", "foo"}}}},
      {"two spaces keep one", "Name:  foo", {{{"Name", " foo"}}}},
      {"empty value", "Name:", {{{"Name", ""}}}},
      {"empty value with space", "Name: \n", {{{"Name", ""}}}},
      {"percent name", "%rec: x", {{{"%rec", "x"}}}},
      {"underscore and digit", "a_b2: x", {{{"a_b2", "x"}}}},
      {"further colons", "Summary: a:b", {{{"Summary", "a:b"}}}},
      {"plus lines", "Description: one\n+ two\n+\n+three", {{{"Description", "one\ntwo\n\nthree"}}}},
      {"plus with two spaces", "A: x\n+  y", {{{"A", "x\n y"}}}},
      {"backslash joins", "Key: abc\\\ndef", {{{"Key", "abcdef"}}}},
      {"no comment in continuation", "Key: abc\\\n# x", {{{"Key", "abc# x"}}}},
      {"no plus in continuation", "Key: abc\\\n+x", {{{"Key", "abc+x"}}}},
      {"chained backslashes", "K: a\\\nb\\\nc\nL: d", {{{"K", "abc"}, {"L", "d"}}}},
      {"empty line inside continuation", "A: x\\\n\nB: y", {{{"A", "x"}, {"B", "y"}}}},
      // A plus line is never malformed: before any field line it makes a nameless field.
      {"plus with no field before it", "+x\nA: 1", {{{"", "\nx"}, {"A", "1"}}}},
      {"plus opening a record", "A: 1\n\n+ x\n+", {{{"A", "1"}}, {{"", "\nx\n"}}}},
      {"plus after ended continuation", "A: x\\\n\n+z", {{{"A", "x\nz"}}}},
      {"comment between field and plus", "A: 1\n# c\n+ 2", {{{"A", "1\n2"}}}},
      {"comment lines skipped", "# head\nA: 1\n#B: 2\nC: 3\n", {{{"A", "1"}, {"C", "3"}}}},
      {"repeated names keep order",
       "C: a\nC: b\nX: 1\nC: c",
       {{{"C", "a"}, {"C", "b"}, {"X", "1"}, {"C", "c"}}}},
      {"crlf", "A: 1\r\nB: 2\r\n", {{{"A", "1"}, {"B", "2"}}}},
      {"cr at end of input", "A: 1\r", {{{"A", "1"}}}},
      {"only one cr dropped", "A: 1\r\r\n", {{{"A", "1\r"}}}},
      {"inner cr kept", "A: a\rb", {{{"A", "a\rb"}}}},
      {"crlf before backslash test", "A: x\\\r\ny", {{{"A", "xy"}}}},
      {"crlf empty line ends record", "A: 1\r\n\r\nB: 2", {{{"A", "1"}}, {{"B", "2"}}}},
      {"three empty lines between records", "A: 1\n\n\n\nB: 2\n", {{{"A", "1"}}, {{"B", "2"}}}},
      {"blank and comments around records", "\n# x\n\nA: 1\n\n# y\n\n", {{{"A", "1"}}}},
      {"only blanks and comments", "\n\n# c\n\n#\n", {}},
      {"empty input", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Got> got = readEveryWay(c.input);
    // Must stop the test on a mismatch, since the loop below indexes both lists by the same
    // position.
    ASSERT_EQ(got.size(), c.want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      // The streamed part is evaluated only when the check fails, so the optional is dereferenced
      // just when it holds a text.
      EXPECT_FALSE(got[i].err) << *got[i].err;
      EXPECT_EQ(got[i].fields, c.want[i]);
    }
  }
}

// A field counts as completed once a later line shows that it has ended properly. In "A: 1\nKey:
// abc\\" the field A is returned with the error, but Key is not, as its continuation never came.
TEST(RecfileReader, MalformedInputKeepsCompletedFields) {
  struct Case {
    const char* name;
    std::string input;
    Fields before;  // fields returned with the error
    std::string_view err;
  } cases[] = {
      {"hyphen in name", "Home-page: x", {}, kInvalidFieldFormat},
      {"leading digit", "1st: x", {}, kInvalidFieldFormat},
      {"space in name", "na me: x", {}, kInvalidFieldFormat},
      {"non-ascii letter", "N\xc3\xa4me: x", {}, kInvalidFieldFormat},
      {"empty name", ": x", {}, kInvalidFieldFormat},
      {"no colon", "A: 1\nfoo\n", {{"A", "1"}}, kInvalidFieldFormat},
      {"leading space", "A: 1\n B: 2", {{"A", "1"}}, kInvalidFieldFormat},
      {"backslash at end of input", "A: 1\nKey: abc\\", {{"A", "1"}}, kLeftContinuation},
      {"backslash line then end", "Key: abc\\\nmore\\\n", {}, kLeftContinuation},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Got> got = readEveryWay(c.input);
    ASSERT_FALSE(got.empty());
    const Got& last = got.back();
    ASSERT_TRUE(last.err);
    EXPECT_EQ(*last.err, c.err);
    EXPECT_EQ(last.fields, c.before);
    // Got keeps only the message, so a fresh reader is run up to the failure to obtain the error
    // object itself.
    Reader r(c.input);
    NextResult n = r.Next();
    while (n.ok()) n = r.Next();
    // Callers tell bad input from a normal end by these two predicates, so a format error must
    // satisfy just the first.
    EXPECT_TRUE(isFormatErr(n.status.error()));
    EXPECT_FALSE(isEOF(n.status.error()));
  }
}

TEST(RecfileReader, EndOfInputIndication) {
  Reader r("\n# only a comment\n\n");
  NextResult n = r.Next();
  EXPECT_TRUE(n.eof());
  EXPECT_TRUE(n.fields.empty());
  EXPECT_EQ(n.status.error().msg, kEOF);
  EXPECT_FALSE(isFormatErr(n.status.error()));
  EXPECT_TRUE(r.Next().eof());  // stays at the end

  // The map form has no separate end marker: the end arrives as its error, recognised by isEOF.
  Reader m("# nothing\n");
  auto map = m.NextMapWithSlice();
  ASSERT_FALSE(map.ok());
  EXPECT_TRUE(isEOF(map.error()));
}

// Values of one name are gathered in input order even when other names lie between them: C, V, C,
// V, C yields C with a, b, c and V with 1, 2.
TEST(RecfileReader, NextMapWithSliceGroupsValuesInOrder) {
  Reader r("C: a\nV: 1\nC: b\nV: 2\nC: c\n\nX: y\n");
  auto m = r.NextMapWithSlice();
  ASSERT_TRUE(m.ok()) << m.error().msg;
  EXPECT_EQ(*m, (FieldMap{{"C", {"a", "b", "c"}}, {"V", {"1", "2"}}}));
  auto m2 = r.NextMapWithSlice();
  ASSERT_TRUE(m2.ok());
  EXPECT_EQ(*m2, (FieldMap{{"X", {"y"}}}));
  auto m3 = r.NextMapWithSlice();
  ASSERT_FALSE(m3.ok());
  EXPECT_TRUE(isEOF(m3.error()));

  // One bad line makes the whole call fail, although "A: 1" before it was well formed.
  Reader bad("A: 1\nbad");
  auto e = bad.NextMapWithSlice();
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().msg, kInvalidFieldFormat);
}

// A line holds at most kMaxLine bytes with its line end; a last line
// without a line end may hold kMaxLine bytes of its own.
TEST(RecfileReader, LineLimit) {
  // The total covers the whole line. For 65536 with a line feed that is 3 bytes of "A: ", 65532 of
  // filler and 1 of line end.
  auto fieldLine = [](std::size_t total, std::string_view end) {
    std::string s = "A: ";
    s.append(total - s.size() - end.size(), 'x');
    return s + std::string(end);
  };
  struct Case {
    const char* name;
    std::string input;
    bool ok;
  } cases[] = {
      {"65535 and lf", fieldLine(kMaxLine, "\n"), true},
      {"65536 and lf", fieldLine(kMaxLine + 1, "\n"), false},
      {"65534 and crlf", fieldLine(kMaxLine, "\r\n"), true},
      {"65535 and crlf", fieldLine(kMaxLine + 1, "\r\n"), false},
      {"65536 without lf", fieldLine(kMaxLine, ""), true},
      {"65537 without lf", fieldLine(kMaxLine + 1, ""), false},
      {"65535 without lf", fieldLine(kMaxLine - 1, ""), true},
      {"long second line", "A: 1\n" + fieldLine(kMaxLine + 2, "\n"), false},
      {"long line after record", "A: 1\n\n" + fieldLine(200000, "\n"), false},
      {"long comment", "#" + std::string(kMaxLine, 'c') + "\nA: 1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Got> got = readEveryWay(c.input);
    // The rows that must fail differ in length: a long line after a finished record gives that
    // record first and then the error, so only the last element is checked for them.
    ASSERT_FALSE(got.empty());
    if (c.ok) {
      ASSERT_EQ(got.size(), 1u);
      ASSERT_FALSE(got[0].err) << *got[0].err;
      // The value is what lies between "A: " and the line end. For the CRLF row of 65536 bytes,
      // the line end starts at 65534, so 65531 bytes are expected.
      EXPECT_EQ(got[0].fields[0].V.size(), c.input.find_first_of("\r\n") == std::string::npos
                                               ? c.input.size() - 3
                                               : c.input.find_first_of("\r\n") - 3);
    } else {
      ASSERT_TRUE(got.back().err);
      EXPECT_EQ(*got.back().err, kLineTooLong);
    }
  }
}

// After an overlong line the reader must not pick up again at "C: 3", since it would then return a
// record with a field silently missing.
TEST(RecfileReader, LineErrorsAreFinal) {
  std::string input = "A: 1\n\nB: " + std::string(kMaxLine, 'x') + "\nC: 3\n";
  // With chunks of 4096 bytes the long line spans many reads, so the limit has to hold across
  // refills of the buffer.
  ChunkSource src(input, 4096);
  Reader r(src);
  NextResult first = r.Next();
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first.fields, (Fields{{"A", "1"}}));
  for (int i = 0; i < 3; ++i) {
    NextResult n = r.Next();
    ASSERT_FALSE(n.ok());
    EXPECT_EQ(n.status.error().msg, kLineTooLong);
  }
}

TEST(RecfileReader, FileSources) {
  // A writable array is needed, because mkstemp replaces the X's in place with the name it picked.
  char path[] = "/tmp/recfile_testXXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  std::string content = "Name: foo\nDescription: a\n+ b\n";
  ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  close(fd);

  auto src = FileSource::open(path);
  ASSERT_TRUE(src.ok()) << src.error().msg;
  Reader r(*src);
  NextResult n = r.Next();
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(n.fields, (Fields{{"Name", "foo"}, {"Description", "a\nb"}}));
  EXPECT_TRUE(r.Next().eof());
  unlink(path);

  // The file was just unlinked, so the same path now serves as the missing one.
  auto missing = FileSource::open(path);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().code, ENOENT);

  // A read error reaches the caller unchanged.
  int dirfd = open("/tmp", O_RDONLY | O_DIRECTORY);
  ASSERT_GE(dirfd, 0);
  FdSource dir(dirfd, "/tmp");
  // Opening a directory read-only succeeds on Linux and only the read fails, with EISDIR, which
  // places the error inside Next rather than in the opening.
  Reader dr(dir);
  NextResult e = dr.Next();
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.status.error().code, EISDIR);
  EXPECT_FALSE(isEOF(e.status.error()));
  close(dirfd);
}

TEST(RecfileWriter, WritesFieldLines) {
  struct Case {
    const char* name;
    Fields fields;
    std::string want;
  } cases[] = {
      {"leading spaces go, trailing backslash gets a space",
       {{"Description", "  a\nb\\"}},
       "Description: a\n+ b\\ \n"},
      {"empty value", {{"Name", ""}}, "Name: \n"},
      {"first line backslash", {{"K", "x\\"}}, "K: x\\ \n"},
      {"trailing line feed", {{"K", "a\n"}}, "K: a\n+ \n"},
      {"blank lines", {{"K", "a\n\nb"}}, "K: a\n+ \n+ b\n"},
      {"further lines keep leading spaces", {{"K", "a\n  b"}}, "K: a\n+   b\n"},
      {"backslash before cr", {{"K", "a\\\r\nb"}}, "K: a\\ \n+ b\n"},
      {"several fields", {{"A", "1"}, {"B", "2"}}, "A: 1\nB: 2\n"},
      {"no fields", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    Writer w(out);
    WriteResult r = w.WriteFields(c.fields);
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(out, c.want);
    // The count returned must equal the bytes that reached the output, line prefixes and line
    // feeds included.
    EXPECT_EQ(r.n, out.size());
  }

  std::string out;
  Writer w(out);
  // No lines at all still write the name, a colon, a space and a line feed: 4 bytes.
  EXPECT_EQ(w.WriteField("N", {}).n, 4u);
  std::vector<std::string_view> lines = {"  a", "b"};
  // The count is for this call alone: "M: a\n" is 5 bytes and "+ b\n" is 4.
  EXPECT_EQ(w.WriteField("M", lines).n, 9u);
  EXPECT_EQ(out, "N: \nM: a\n+ b\n");
}

// A value comes back with its text and line feeds, except for the losses
// the format has: leading spaces of the first line, a space after a final
// backslash, a carriage return at a line's end.
TEST(RecfileWriter, RoundTrip) {
  struct Case {
    std::string value;
    std::string back;
  } cases[] = {
      {"plain", "plain"},
      {"", ""},
      {"a\nb", "a\nb"},
      {"  lead\n  kept", "lead\n  kept"},
      {"\n\n", "\n\n"},
      {"x\\", "x\\ "},
      {"x\\\ny\\", "x\\ \ny\\ "},
      {"win\r\nlines\r", "win\nlines"},
      {"a\\\r\nb", "a\\ \nb"},
      {"#not a comment\n#x\n+ plus\n+", "#not a comment\n#x\n+ plus\n+"},
      {"colon: inside", "colon: inside"},
      {"\tTab", "\tTab"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    std::string out;
    Writer w(out);
    // The second field guards the first one's end. A value that left its last line open would
    // swallow "B: end".
    ASSERT_TRUE(w.WriteFields({{"A", c.value}, {"B", "end"}}).ok());
    Reader r(out);
    NextResult n = r.Next();
    ASSERT_TRUE(n.ok()) << n.status.error().msg;
    EXPECT_EQ(n.fields, (Fields{{"A", c.back}, {"B", "end"}}));
    EXPECT_TRUE(r.Next().eof());
  }
}

TEST(RecfileWriter, RecordsSeparatedByCaller) {
  std::string out;
  Writer w(out);
  ASSERT_TRUE(w.WriteFields({{"A", "1"}}).ok());
  // WriteFields puts no empty line after a record; without this one, A and B would be read as one
  // record.
  out += '\n';
  ASSERT_TRUE(w.WriteFields({{"B", "2"}}).ok());
  Reader r(out);
  EXPECT_EQ(r.Next().fields, (Fields{{"A", "1"}}));
  EXPECT_EQ(r.Next().fields, (Fields{{"B", "2"}}));
  EXPECT_TRUE(r.Next().eof());
}

// Accepts a number of writes, then fails.
class FailingSink final : public Sink {
 public:
  explicit FailingSink(int okWrites) : left_(okWrites) {}
  WriteResult write(std::string_view data) override {
    // The old value is tested before the decrement: starting from 2, the calls see 2, 1 and 0, so
    // two succeed and the third fails.
    if (left_-- <= 0) return {0, Status(makeError("disk full"))};
    out += data;
    return {data.size(), Status()};
  }
  std::string out;

 private:
  int left_;
};

TEST(RecfileWriter, StopsAtFirstWriteError) {
  // Each line is one write here, so the two lines of A use up the allowance and the write for B
  // fails.
  FailingSink sink(2);
  Writer w(sink);
  WriteResult r = w.WriteFields({{"A", "1\n2"}, {"B", "3"}, {"C", "4"}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status.error().msg, "disk full");
  EXPECT_EQ(sink.out, "A: 1\n+ 2\n");
  // The count still reports what was written before the failure, so a caller can tell how far the
  // output got.
  EXPECT_EQ(r.n, sink.out.size());

  int p[2];
  ASSERT_EQ(pipe(p), 0);
  close(p[0]);
  FdSink fds(p[1], "pipe");
  Writer fw(fds);
  // Writing to a pipe with no reader raises SIGPIPE, which would end the test process by default;
  // ignoring it lets the write return EPIPE.
  signal(SIGPIPE, SIG_IGN);
  WriteResult e = fw.WriteFields({{"A", "1"}});
  EXPECT_FALSE(e.ok());
  EXPECT_EQ(e.status.error().code, EPIPE);
  EXPECT_EQ(e.n, 0u);
  close(p[1]);
}

}  // namespace
}  // namespace tw::recfile
