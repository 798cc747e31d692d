// The "bigquery" adapter as the host sees it: its configuration and its constructor. It runs
// one query at start and then again a fixed interval after each run ends (or once only), and
// ships every result row as one JSON record named by a table's schema.
#pragma once

#include <string>

#include "base/context.h"
#include "base/expected.h"
#include "base/fields.h"
#include "lib/vrxclient/options.h"
#include "support/utils/adapter.h"

namespace vrx_bigquery {

struct BigQueryConfig {
  vrxclient::ClientOptions ClientOptions;
  std::string ProjectID;        // where the query runs
  std::string BigQueryProject;  // the project, dataset and table whose schema names the columns
  std::string DatasetName;
  std::string TableName;
  // Empty: the environment's default credentials; "-": none; otherwise a credential's JSON or
  // the path of its file.
  std::string ServiceAccountCreds;
  std::string SQLQuery;       // standard SQL, sent as it is
  std::string QueryInterval;  // from the end of one run to the start of the next, as "10m"
  bool IsOneTimeLoad = false;

  // project_id, bigquery_project, dataset_name, table_name and sql_query must be set.
  base::Expected<void> Validate() const;
};

base::Expected<utils::Started> NewBigQueryAdapter(const base::Context& ctx, BigQueryConfig conf);

}  // namespace vrx_bigquery

template <>
inline constexpr auto base::kFields<vrx_bigquery::BigQueryConfig> = base::Fields(
    base::Field("client_options", &vrx_bigquery::BigQueryConfig::ClientOptions),
    base::Field("project_id", &vrx_bigquery::BigQueryConfig::ProjectID),
    base::Field("bigquery_project", &vrx_bigquery::BigQueryConfig::BigQueryProject),
    base::Field("dataset_name", &vrx_bigquery::BigQueryConfig::DatasetName),
    base::Field("table_name", &vrx_bigquery::BigQueryConfig::TableName),
    base::Field("service_account_creds", &vrx_bigquery::BigQueryConfig::ServiceAccountCreds)
        .OmitEmpty()
        .Secret(),
    base::Field("sql_query", &vrx_bigquery::BigQueryConfig::SQLQuery),
    base::Field("query_interval", &vrx_bigquery::BigQueryConfig::QueryInterval),
    base::Field("is_one_time_load", &vrx_bigquery::BigQueryConfig::IsOneTimeLoad));
