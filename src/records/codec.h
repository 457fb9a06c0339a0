// JSON forms of the report exchange. The report (Request) is written compact,
// fields in record order, map entries in ascending byte order of their keys,
// left-out-when-empty fields omitted; every byte is fixed by the exchange, so
// the writer is ours rather than a generic serializer. The records' keys and
// rules are their field tables (fields.h), which the daemon's persisted
// state, status file and fault log use too, so the same records look the
// same in every document.
//
// Decoding of the desired state (and of the other documents the daemon
// reads back) is in decode.h; DecodeDesired is the entry for an answer body.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json_writer.h"
#include "records/records.h"

namespace records {

// The report as sent. Fails with the writer's error ("json: unsupported
// value: NaN") when a float is not finite; nothing partial is returned.
base::Result<std::string> EncodeRequest(const Request& req);

// One window as a report writes it, an element of its "windows". Fails like
// EncodeRequest on a float that is not finite.
base::Result<std::string> EncodeWindow(const Window& win);

// Appends window documents to a report body while it is encoded, with the
// separators between them.
class WindowAppender {
 public:
  explicit WindowAppender(std::string* out) : out_(out) {}
  // fill appends one document that EncodeWindow wrote to the body and
  // returns true, or returns false to leave it out: whatever it appended
  // is then taken back. Appending in place lets a caller read a stored
  // document straight into the body, without a copy of it.
  void Add(const std::function<bool(std::string& body)>& fill);

 private:
  std::string* out_;
  size_t count_ = 0;
};

// Windows encoded beforehand (EncodeWindow), for a report that writes them
// in place of req.Windows: `bytes` is their total size plus one byte each
// (reserved ahead, so that a large backlog goes into one allocation) and
// `append` adds them, oldest first.
struct EncodedWindows {
  size_t bytes = 0;
  std::function<void(WindowAppender&)> append;
};

// The report with the windows of `windows` in place of req.Windows (which
// the caller leaves empty): byte for byte the body EncodeRequest writes for
// the same windows decoded.
base::Result<std::string> EncodeRequest(const Request& req, const EncodedWindows& windows);

// Record writers: each writes one JSON object at the writer's position.
// WriteDesired writes `accounts` as null when absent and [] when empty, a
// payload's `php` likewise; `tasks` is left out when empty, `report_seconds`
// when zero, `serial` when empty and `replace_ols` when false.
void WriteDesired(base::json::Writer& w, const Desired& d);
void WriteUsage(base::json::Writer& w, const Usage& u);
void WriteLimits(base::json::Writer& w, const Limits& l);
void WriteFaults(base::json::Writer& w, const Faults& f);

// A controller's answer: one JSON value (an object or null) with optional
// surrounding white space. Keys match fields regardless of letter case,
// unknown keys are ignored, null leaves the default; a wrong type, a
// fractional or out-of-range integer or trailing content fails the whole
// document.
base::Result<Desired> DecodeDesired(std::string_view body);

}  // namespace records
