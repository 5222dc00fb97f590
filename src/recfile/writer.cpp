#include "recfile/writer.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "fdio.h"

namespace tw::recfile {

WriteResult StringSink::write(std::string_view data) {
  out_->append(data);
  return {data.size(), Status()};
}

WriteResult FdSink::write(std::string_view data) {
  WriteAllResult r = writeAllTo(fd_, data);
  if (r.err != 0) return {r.written, Status(sysError("write", name_, r.err))};
  return {r.written, Status()};
}

WriteResult Writer::put(std::string_view data) {
  if (out_) {
    out_->append(data);
    return {data.size(), Status()};
  }
  return sink_->write(data);
}

namespace {

// The reader drops one carriage return at a line's end before it looks for
// the continuation backslash, so "x\\\r" would read back as a continuation
// too; its carriage return is lost on reading anyway, so it goes here.
void appendValueLine(std::string& out, std::string_view line) {
  std::string_view bare = line;
  if (bare.ends_with("\\\r")) bare.remove_suffix(1);
  out.append(bare);
  if (bare.ends_with('\\')) out += ' ';
  out += '\n';
}

}  // namespace

WriteResult Writer::WriteField(std::string_view name, std::span<const std::string_view> lines) {
  std::string_view first = lines.empty() ? std::string_view() : lines[0];
  first.remove_prefix(std::min(first.find_first_not_of(' '), first.size()));
  std::string buf;
  buf.reserve(name.size() + first.size() + 4);
  buf.append(name).append(": ");
  appendValueLine(buf, first);
  WriteResult total = put(buf);
  for (std::size_t i = 1; i < lines.size() && total.ok(); ++i) {
    buf.assign("+ ");
    appendValueLine(buf, lines[i]);
    WriteResult r = put(buf);
    total.n += r.n;
    total.status = std::move(r.status);
  }
  return total;
}

WriteResult Writer::WriteFields(const Fields& fields) {
  WriteResult total;
  std::vector<std::string_view> lines;
  for (const Field& f : fields) {
    lines.clear();
    std::string_view v = f.V;
    for (std::size_t lf; (lf = v.find('\n')) != std::string_view::npos; v.remove_prefix(lf + 1))
      lines.push_back(v.substr(0, lf));
    lines.push_back(v);
    WriteResult r = WriteField(f.F, lines);
    total.n += r.n;
    if (!r.ok()) {
      total.status = std::move(r.status);
      break;
    }
  }
  return total;
}

}  // namespace tw::recfile
