// What operators and their probes ask the running process: "/health" and
// "/metrics".
#pragma once

#include <string>

#include "http.h"
#include "result.h"

namespace tw {

// Whether the process could store anything under root. A check of the root
// directory alone: probes come often, so it never walks the tree.
Status rootWritable(const std::string& root);

// 200 "ok", or 503 with the reason the root cannot take writes. Registered
// without request authentication, so that probes need no credentials.
void serveHealth(ResponseWriter& w, Request& r);

// The process's counters in the Prometheus text format.
void serveMetrics(ResponseWriter& w, Request& r);

}  // namespace tw
