// BigQuery over its REST API: a query job started under an id of our own (so that repeating a
// request whose answer was lost never runs the query twice), its result pages read with the
// job's location, a table's schema, and the cells of a row turned into JSON by their type.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/expected.h"
#include "base/json.h"
#include "net/http_client.h"
#include "support/google/auth.h"

namespace vrx_bigquery {

// One column: its name, type ("INTEGER", "RECORD", ...), mode ("REPEATED", ...) and, for a
// record, its subfields.
struct Field {
  std::string Name, Type, Mode;
  std::vector<Field> Fields;
};
using Schema = std::vector<Field>;

struct ResultPage {
  bool Complete = false;  // false: the job is still running and the page holds nothing
  Schema Columns;
  std::vector<base::Array> Rows;  // each row's cells, in column order, as they came
  std::string Next;               // the next page's token; empty after the last
};

struct Job {
  std::string ID, Location;
};

class Client {
 public:
  // root: the API's root ("https://bigquery.googleapis.com" or an emulator's).
  Client(std::string root, std::string project);
  void SetAuthorizer(std::unique_ptr<google::Authorizer> auth) { auth_ = std::move(auth); }
  net::HTTPClient& HTTP() { return http_; }

  base::Expected<Job> StartQuery(const base::Context& ctx, const std::string& jobID,
                                 const std::string& sql);
  base::Expected<ResultPage> Results(const base::Context& ctx, const Job& job,
                                     const std::string& pageToken);
  base::Expected<Schema> TableSchema(const base::Context& ctx, const std::string& project,
                                     const std::string& dataset, const std::string& table);

 private:
  std::string root_, project_;
  net::HTTPClient http_;
  std::unique_ptr<google::Authorizer> auth_;
};

base::Expected<Schema> ParseSchema(const base::Value& fields);

// One cell as JSON: null stays null; INTEGER, FLOAT and BOOLEAN become numbers and booleans
// (a float that JSON cannot hold, such as NaN, stays text); TIMESTAMP becomes RFC 3339 text in
// UTC with microseconds; NUMERIC, BIGNUMERIC and every other type stay text; REPEATED becomes
// a list, RECORD an object keyed by its subfields.
base::Expected<base::Value> Cell(const Field& f, const base::Value& cell);

// A TIMESTAMP cell's text (seconds since 1970, possibly in exponent form, as "1.7E9") as RFC
// 3339 in UTC, exact to the microsecond for any year from 0001 to 9999.
base::Expected<std::string> TimestampText(std::string_view seconds);

// The record of one row. Values are keyed by their own column's name when every result column
// is a field of the table; otherwise by the table's field at their position, and values beyond
// the table's fields by their own column's name.
base::Expected<base::Object> Record(const Schema& table, const Schema& columns,
                                    const base::Array& cells);

}  // namespace vrx_bigquery
