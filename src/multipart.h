// Streaming multipart/form-data parser (RFC 7578). Field parts are collected
// in memory under a byte budget; file parts are handed to a sink as their
// bytes arrive, so a caller can hash and store them in one pass.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "http.h"
#include "result.h"

namespace tw::multipart {

// The header fields of one part that matter to a form.
struct PartInfo {
  std::string name;         // Content-Disposition "name"
  std::string filename;     // last path element of "filename"; non-empty for a file part
  std::string contentType;  // the part's Content-Type, "" when absent
};

// Receives file parts. begin and end bracket the bytes of one part; end is
// called only for a part that was closed by a boundary.
class FileSink {
 public:
  virtual ~FileSink() = default;
  virtual void begin(const PartInfo& part) = 0;
  virtual void data(std::string_view bytes) = 0;
  virtual void end() = 0;
};

// Field name to its values in form order.
using FieldMap = std::map<std::string, std::vector<std::string>, std::less<>>;

struct Form {
  FieldMap fields;
  size_t fieldBytes = 0;  // charged against Limits::maxFieldBytes

  // The values of a field, empty when absent.
  const std::vector<std::string>& values(std::string_view name) const;
};

struct Limits {
  // Names and values of field parts, each field also charged fieldOverhead,
  // so that many tiny fields cannot hold more memory than the budget says.
  size_t maxFieldBytes = 1 << 20;
  size_t fieldOverhead = 64;
  size_t maxHeaderLine = 16 * 1024;   // one part header line, its line end included
  size_t maxHeaderBytes = 64 * 1024;  // all header lines of one part
};

// The boundary parameter of a "multipart/form-data" Content-Type, quoted or not.
Result<std::string> boundaryFromContentType(std::string_view contentType);

// The last path element of a declared file name, "/" and "\" both separating
// ("../x.whl" -> "x.whl", "C:\\a\\b.whl" -> "b.whl"); "" when none is left.
std::string baseFileName(std::string_view declared);

// Reads the whole form from body. Field parts go into form (as they arrive,
// so a sink may look at the fields seen before its part); parts that carry a
// file name go to sink; parts without a form-data name are skipped.
Status parseForm(BodyReader& body, std::string_view boundary, Form& form, FileSink& sink,
                 const Limits& limits = {});

}  // namespace tw::multipart
