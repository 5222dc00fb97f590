// Feeds arbitrary bytes to the record reader, from memory and through a
// small-chunk source (both must agree), and writes every record it accepts
// back out to check that it reads back as the format promises. The input is
// read once as it is and once with runs expanded, so that lines around the
// 64 KiB limit are reached without the fuzzer having to grow them.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "recfile/reader.h"
#include "recfile/writer.h"

using namespace tw::recfile;

namespace {

void check(bool cond, const char* what) {
  if (!cond) {
    std::fprintf(stderr, "recfile_fuzz: %s\n", what);
    std::abort();
  }
}

class ChunkSource final : public Source {
 public:
  ChunkSource(std::string_view data, std::size_t chunk) : data_(data), chunk_(chunk) {}
  tw::Result<std::size_t> read(char* buf, std::size_t n) override {
    std::size_t k = std::min({n, chunk_, data_.size()});
    std::copy_n(data_.data(), k, buf);
    data_.remove_prefix(k);
    return k;
  }

 private:
  std::string_view data_;
  std::size_t chunk_;
};

// The value a written value reads back as: the first line loses its leading
// spaces, a line ending in a backslash gains a space, a final CR is lost.
std::string readsBackAs(std::string_view v) {
  std::string out;
  bool first = true;
  for (;;) {
    std::size_t lf = v.find('\n');
    std::string_view line = v.substr(0, lf);
    if (first) line.remove_prefix(std::min(line.find_first_not_of(' '), line.size()));
    std::string l(line);
    if (l.ends_with("\\\r"))
      l.back() = ' ';
    else if (l.ends_with('\\'))
      l += ' ';
    else if (l.ends_with('\r'))
      l.pop_back();
    if (!first) out += '\n';
    out += l;
    first = false;
    if (lf == std::string_view::npos) return out;
    v.remove_prefix(lf + 1);
  }
}

bool hasLongLine(std::string_view s) {
  while (!s.empty()) {
    std::size_t lf = s.find('\n');
    std::size_t len = lf == std::string_view::npos ? s.size() : lf + 1;
    if (len > kMaxLine) return true;
    s.remove_prefix(len);
  }
  return false;
}

void checkRoundTrip(const Fields& fields) {
  // A nameless field (plus lines opening a record) has no field line to be written as.
  if (std::any_of(fields.begin(), fields.end(), [](const Field& f) { return f.F.empty(); })) return;
  std::string out;
  Writer w(out);
  check(w.WriteFields(fields).ok(), "memory write failed");
  Reader r(out);
  NextResult n = r.Next();
  if (!n.ok()) {
    check(n.status.error().msg == kLineTooLong && hasLongLine(out), "written record does not read back");
    return;
  }
  check(n.fields.size() == fields.size(), "round trip changed the field count");
  for (std::size_t i = 0; i < fields.size(); ++i) {
    check(n.fields[i].F == fields[i].F, "round trip changed a name");
    check(n.fields[i].V == readsBackAs(fields[i].V), "round trip changed a value");
  }
  check(r.Next().eof(), "written record is followed by more");
}

// 0xFF, hi, lo stands for (hi * 256 + lo) + 65000 bytes "x", so that two
// bytes of input pick a line length near the limit.
bool expandRuns(std::string_view in, std::string& out) {
  bool any = false;
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (static_cast<unsigned char>(in[i]) == 0xFF && i + 2 < in.size() && out.size() < (4u << 20)) {
      std::size_t n =
          65000 + static_cast<unsigned char>(in[i + 1]) * 256u + static_cast<unsigned char>(in[i + 2]);
      out.append(n, 'x');
      i += 2;
      any = true;
    } else {
      out += in[i];
    }
  }
  return any;
}

void readAll(std::string_view in) {
  Reader mem(in);
  ChunkSource src(in, 1 + in.size() % 61);
  Reader streamed(src);
  for (int records = 0; records < 100000; ++records) {
    NextResult a = mem.Next();
    NextResult b = streamed.Next();
    check(a.fields == b.fields, "memory and stream readers disagree on fields");
    check(a.ok() == b.ok(), "memory and stream readers disagree on success");
    if (!a.ok()) {
      check(a.status.error().msg == b.status.error().msg, "memory and stream readers disagree on the error");
      check(!a.eof() || a.fields.empty(), "end of input with fields");
      break;
    }
    check(!a.fields.empty(), "empty record");
    checkRoundTrip(a.fields);
  }
  Reader m(in);
  (void)m.NextMapWithSlice();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  readAll(in);
  std::string expanded;
  if (expandRuns(in, expanded)) readAll(expanded);
  return 0;
}
