/*
 * Runs queries through BigQuery's REST API and turns the answers into JSON records. A caller
 * starts a job with StartQuery, then passes the returned Job to Results until a page is complete,
 * and goes on with each page's Next token until it is empty. Record then pairs a row's raw cells
 * with the result columns and decodes them through Cell, which calls itself by way of single for
 * nested records. Failures come back as Expected errors, and one bad cell fails its whole row. The
 * client keeps no state about a job between calls, so the caller holds the Job and the page token.
 */
#include "adapters/cloud/bigquery/query.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

#include "base/strings.h"
#include "base/timefmt.h"
#include "net/url.h"

namespace vrx_bigquery {
namespace {

// A missing member and one that is not a string both read as empty text, so callers test only for
// empty: no location, no further page, no mode.
std::string stringMember(const base::Object& o, std::string_view key) {
  const base::Value* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

// Once this succeeds the document is known to be an object, which is why callers use get_object()
// without a check of their own. The label names the API call in the error.
base::Expected<base::Value> parseObject(std::string_view body, std::string_view what) {
  auto doc = base::ParseJSON(body);
  if (!doc) return base::Wrapf(std::move(doc).error(), "{}: {}", what);
  if (!doc->is_object()) return base::Errorf("{}: answer is not a JSON object", what);
  return doc;
}

base::Expected<base::Value> scalar(const std::string& type, std::string_view text) {
  if (type == "INTEGER" || type == "INT64") {
    int64_t n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    // from_chars stops at the first character it cannot use, so the end must be compared too;
    // otherwise "12x" would pass as 12.
    if (ec != std::errc() || end != text.data() + text.size()) {
      return base::Errorf("invalid INTEGER cell {}", base::Quote(text));
    }
    return base::Value(n);
  }
  if (type == "FLOAT" || type == "FLOAT64") {
    double d = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
    if (ec != std::errc() || end != text.data() + text.size()) {
      return base::Value(std::string(text));  // NaN and the infinities have no JSON number
    }
    // from_chars itself reads "NaN" and "Infinity" as valid doubles, so they get past the check
    // above and are turned back into text here.
    if (!std::isfinite(d)) return base::Value(std::string(text));
    return base::Value(d);
  }
  if (type == "BOOLEAN" || type == "BOOL") {
    if (text == "true") return base::Value(true);
    if (text == "false") return base::Value(false);
    return base::Errorf("invalid BOOLEAN cell {}", base::Quote(text));
  }
  if (type == "TIMESTAMP") {
    TRY_ASSIGN(std::string t, TimestampText(text));
    return base::Value(std::move(t));
  }
  return base::Value(std::string(text));
}

// Decodes a value already taken out of its "v" wrapper. Null is settled before the type is looked
// at, so a null RECORD gives null and not an error.
base::Expected<base::Value> single(const Field& f, const base::Value& v) {
  if (v.is_null()) return base::Value(nullptr);
  if (f.Type == "RECORD" || f.Type == "STRUCT") {
    const base::Object* o = v.if_object();
    const base::Value* cells = o ? o->if_contains("f") : nullptr;
    if (cells == nullptr || !cells->is_array()) {
      return base::Errorf("invalid RECORD cell of {}", f.Name);
    }
    base::Object out;
    const base::Array& list = cells->get_array();
    // Cells and subfields pair up by position, and the shorter list ends the loop, so neither
    // index runs past its list.
    for (size_t i = 0; i < list.size() && i < f.Fields.size(); ++i) {
      TRY_ASSIGN(base::Value sub, Cell(f.Fields[i], list[i]));
      out[f.Fields[i].Name] = std::move(sub);
    }
    return base::Value(std::move(out));
  }
  // Scalars are expected as JSON strings whatever their type; a bare JSON number is refused here.
  if (!v.is_string()) return base::Errorf("invalid {} cell of {}", f.Type, f.Name);
  return scalar(f.Type, v.get_string());
}

}  // namespace

base::Expected<std::string> TimestampText(std::string_view text) {
  // Exact decimal arithmetic: a double cannot hold microseconds beside a year in the 2000s.
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // The digits are gathered without the point, whose place is kept as a count of the digits before
  // it: "12.5" gives "125" with point 2. A second point ends the loop early, and the check that
  // all input was used then refuses the text.
  std::string digits;
  int64_t point = -1, exponent = 0;
  size_t i = 0;
  for (; i < s.size() && (std::isdigit(static_cast<unsigned char>(s[i])) || s[i] == '.'); ++i) {
    if (s[i] == '.') {
      if (point >= 0) break;
      point = static_cast<int64_t>(digits.size());
    } else {
      digits += s[i];
    }
  }
  if (point < 0) point = static_cast<int64_t>(digits.size());
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    std::string_view e = s.substr(i + 1);
    // from_chars does not accept a leading plus, so "1.7E+9" needs it removed.
    if (!e.empty() && e[0] == '+') e.remove_prefix(1);
    auto [end, ec] = std::from_chars(e.data(), e.data() + e.size(), exponent);
    // The bound on the exponent also bounds the zeros that the loop below has to append.
    if (ec != std::errc() || end != e.data() + e.size() || exponent > 40 || exponent < -40) {
      return base::Errorf("invalid TIMESTAMP cell {}", base::Quote(text));
    }
    i = s.size();
  }
  if (digits.empty() || i != s.size()) {
    return base::Errorf("invalid TIMESTAMP cell {}", base::Quote(text));
  }
  // Microseconds: the digits up to six places past the point; the rest only rounds down.
  const int64_t whole = point + exponent + 6;
  int64_t micros = 0;
  bool rest = false;
  for (int64_t k = 0; k < std::max<int64_t>(whole, 0); ++k) {
    const int d = k < static_cast<int64_t>(digits.size()) ? digits[k] - '0' : 0;
    // Tested before multiplying, because signed overflow is undefined; past this check micros * 10
    // + d fits in int64.
    if (micros > (INT64_MAX - d) / 10) {
      return base::Errorf("TIMESTAMP cell {} out of range", base::Quote(text));
    }
    micros = micros * 10 + d;
  }
  for (size_t k = static_cast<size_t>(std::max<int64_t>(whole, 0)); k < digits.size(); ++k) {
    rest = rest || digits[k] != '0';
  }
  // Rounds toward the past on both sides of 1970. "-0.0000005" leaves micros at 0 with rest set
  // and becomes -1, which is 1969-12-31 23:59:59.999999.
  if (negative) micros = rest ? -micros - 1 : -micros;
  constexpr int64_t kDay = 86'400'000'000;
  int64_t days = micros / kDay, inDay = micros % kDay;
  // Division truncates toward zero, so a time before 1970 leaves a negative remainder. For -1
  // microsecond, days goes from 0 to -1 and inDay becomes the last microsecond of that day.
  if (inDay < 0) {
    inDay += kDay;
    --days;
  }
  base::CivilTime c;
  base::CivilFromDays(days, c.Year, c.Month, c.Day);
  // RFC 3339 has four digits for the year, while int64 microseconds reach far beyond 9999.
  if (c.Year < 1 || c.Year > 9999) {
    return base::Errorf("TIMESTAMP cell {} out of range", base::Quote(text));
  }
  c.Hour = static_cast<int>(inDay / 3'600'000'000);
  c.Minute = static_cast<int>(inDay / 60'000'000 % 60);
  c.Second = static_cast<int>(inDay / 1'000'000 % 60);
  c.Nanos = static_cast<int>(inDay % 1'000'000) * 1000;
  return base::FormatRFC3339(c, true);
}

base::Expected<base::Value> Cell(const Field& f, const base::Value& cell) {
  const base::Object* o = cell.if_object();
  const base::Value* v = o ? o->if_contains("v") : nullptr;
  if (v == nullptr) return base::Errorf("invalid cell of {}", f.Name);
  if (f.Mode != "REPEATED") return single(f, *v);
  // A null list becomes an empty one, so a REPEATED column always yields an array.
  if (v->is_null()) return base::Value(base::Array());
  if (!v->is_array()) return base::Errorf("invalid REPEATED cell of {}", f.Name);
  base::Array out;
  for (const base::Value& item : v->get_array()) {
    const base::Object* io = item.if_object();
    const base::Value* iv = io ? io->if_contains("v") : nullptr;
    if (iv == nullptr) return base::Errorf("invalid REPEATED cell of {}", f.Name);
    // Items go to single and not back to Cell, which would see the REPEATED mode again and expect
    // a list inside each item.
    TRY_ASSIGN(base::Value one, single(f, *iv));
    out.push_back(std::move(one));
  }
  return base::Value(std::move(out));
}

base::Expected<Schema> ParseSchema(const base::Value& fields) {
  if (!fields.is_array()) return base::Error("schema fields are not a list");
  Schema out;
  for (const base::Value& f : fields.get_array()) {
    if (!f.is_object()) return base::Error("schema field is not an object");
    const base::Object& o = f.get_object();
    // Type and mode are put in upper case because the decoders compare them with upper-case
    // literals. A field without a mode gets an empty one and is read as a single value.
    Field field{stringMember(o, "name"),
                base::ToUpper(stringMember(o, "type")),
                base::ToUpper(stringMember(o, "mode")),
                {}};
    if (const base::Value* sub = o.if_contains("fields"); sub && !sub->is_null()) {
      TRY_ASSIGN(field.Fields, ParseSchema(*sub));
    }
    out.push_back(std::move(field));
  }
  return out;
}

base::Expected<base::Object> Record(const Schema& table, const Schema& columns,
                                    const base::Array& cells) {
  // One column unknown to the table switches the whole row to keys by position. With table fields
  // id and name, and columns id and f0_, the second value is stored under name.
  bool byName = !columns.empty();
  for (const Field& c : columns) {
    bool found = false;
    for (const Field& t : table) found = found || t.Name == c.Name;
    byName = byName && found;
  }
  base::Object out;
  for (size_t i = 0; i < cells.size(); ++i) {
    if (i >= columns.size()) return base::Error("result row has more cells than columns");
    TRY_ASSIGN(base::Value v, Cell(columns[i], cells[i]));
    // The size test also keeps table[i] in range when the query returns more columns than the
    // table has. With an empty table schema every value goes under its own column's name.
    const std::string& key = byName || i >= table.size() ? columns[i].Name : table[i].Name;
    out[key] = std::move(v);
  }
  return out;
}

// auth_ stays empty here, and all three request methods go through it, so SetAuthorizer must be
// called before the first of them.
Client::Client(std::string root, std::string project)
    : root_(std::move(root)), project_(std::move(project)), http_(google::APIClientOptions()) {}

// To repeat a request whose answer was lost, pass the same jobID; a fresh one would start a second
// query. Success means that the job was accepted, not that it has finished.
base::Expected<Job> Client::StartQuery(const base::Context& ctx, const std::string& jobID,
                                       const std::string& sql) {
  TRY_ASSIGN(const std::string path,
             net::JoinSegments({"bigquery", "v2", "projects", project_, "jobs"}));
  base::Object body{
      {"jobReference", base::Object{{"projectId", project_}, {"jobId", jobID}}},
      {"configuration",
       base::Object{{"query", base::Object{{"query", sql}, {"useLegacySql", false}}}}}};
  net::HTTPRequest req;
  req.Method = "POST";
  req.URL = root_ + "/" + path;
  req.Headers.Add("Content-Type", "application/json");
  req.Body = base::WriteJSON(base::Value(std::move(body)));
  TRY_ASSIGN(const net::HTTPResponse resp, auth_->Do(ctx, req));
  TRY_ASSIGN(const base::Value doc, parseObject(resp.Body, "jobs.insert"));
  Job job{jobID, {}};
  if (const base::Value* ref = doc.get_object().if_contains("jobReference");
      ref && ref->is_object()) {
    job.Location = stringMember(ref->get_object(), "location");
  }
  return job;
}

base::Expected<ResultPage> Client::Results(const base::Context& ctx, const Job& job,
                                           const std::string& pageToken) {
  TRY_ASSIGN(const std::string path,
             net::JoinSegments({"bigquery", "v2", "projects", project_, "queries", job.ID}));
  // The service holds the request for up to ten seconds while the job runs, so a caller's polling
  // loop does not spin.
  net::Values query{{"timeoutMs", {"10000"}}};
  if (!job.Location.empty()) query["location"] = {job.Location};
  if (!pageToken.empty()) query["pageToken"] = {pageToken};
  net::HTTPRequest req;
  req.URL = root_ + "/" + path + "?" + net::EncodeQuery(query);
  TRY_ASSIGN(const net::HTTPResponse resp, auth_->Do(ctx, req));
  TRY_ASSIGN(const base::Value doc, parseObject(resp.Body, "jobs.getQueryResults"));
  const base::Object& o = doc.get_object();
  ResultPage page;
  const base::Value* complete = o.if_contains("jobComplete");
  // Only a jobComplete that is present and not true marks the job as running. The caller then gets
  // an empty page and asks again with the same token.
  page.Complete = complete == nullptr || (complete->is_bool() && complete->get_bool());
  if (!page.Complete) return page;
  if (const base::Value* schema = o.if_contains("schema"); schema && schema->is_object()) {
    if (const base::Value* fields = schema->get_object().if_contains("fields")) {
      TRY_ASSIGN(page.Columns, ParseSchema(*fields));
    }
  }
  if (const base::Value* rows = o.if_contains("rows"); rows && !rows->is_null()) {
    if (!rows->is_array()) return base::Error("jobs.getQueryResults: rows is not a list");
    for (const base::Value& row : rows->get_array()) {
      const base::Object* ro = row.if_object();
      const base::Value* f = ro ? ro->if_contains("f") : nullptr;
      if (f == nullptr || !f->is_array()) {
        return base::Error("jobs.getQueryResults: row without cells");
      }
      page.Rows.push_back(f->get_array());
    }
  }
  page.Next = stringMember(o, "pageToken");
  return page;
}

// The project is a parameter and not project_, so the table may belong to another project than the
// one that runs the jobs.
base::Expected<Schema> Client::TableSchema(const base::Context& ctx, const std::string& project,
                                           const std::string& dataset, const std::string& table) {
  TRY_ASSIGN(const std::string path, net::JoinSegments({"bigquery", "v2", "projects", project,
                                                        "datasets", dataset, "tables", table}));
  net::HTTPRequest req;
  req.URL = root_ + "/" + path;
  TRY_ASSIGN(const net::HTTPResponse resp, auth_->Do(ctx, req));
  TRY_ASSIGN(const base::Value doc, parseObject(resp.Body, "tables.get"));
  const base::Value* schema = doc.get_object().if_contains("schema");
  const base::Value* fields =
      schema && schema->is_object() ? schema->get_object().if_contains("fields") : nullptr;
  // A table without a schema gives an empty one and no error.
  if (fields == nullptr) return Schema{};
  return ParseSchema(*fields);
}

}  // namespace vrx_bigquery
