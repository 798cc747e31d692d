// The "file" adapter as the host sees it: its configuration and its constructor. It follows
// every file that matches a path pattern and ships each line (or each multi-line JSON object,
// or each row of a Parquet file) as one text record.
#pragma once

#include <cstdint>
#include <string>

#include "base/context.h"
#include "base/expected.h"
#include "base/fields.h"
#include "lib/vrxclient/options.h"
#include "support/utils/adapter.h"

namespace vrx_file {

struct FileConfig {
  vrxclient::ClientOptions ClientOptions;
  // Timeout of each record's first Ship, in seconds; 0 is read as 600.
  uint64_t WriteTimeoutSec = 0;
  std::string FilePath;
  bool NoFollow = false;
  // Seconds; 0 or less: off.
  int64_t InactivityThreshold = 0;
  // Seconds; 0 means 60.
  int64_t ReactivationThreshold = 0;
  bool Backfill = false;
  bool SerializeFiles = false;
  bool Poll = false;
  bool MultiLineJSON = false;

  base::Expected<void> Validate() const;
};

base::Expected<utils::Started> NewFileAdapter(const base::Context& ctx, FileConfig conf);

}  // namespace vrx_file

template <>
inline constexpr auto base::kFields<vrx_file::FileConfig> = base::Fields(
    base::Field("client_options", &vrx_file::FileConfig::ClientOptions),
    base::Field("write_timeout_sec", &vrx_file::FileConfig::WriteTimeoutSec).OmitEmpty(),
    base::Field("file_path", &vrx_file::FileConfig::FilePath),
    base::Field("no_follow", &vrx_file::FileConfig::NoFollow),
    base::Field("inactivity_threshold", &vrx_file::FileConfig::InactivityThreshold),
    base::Field("reactivation_threshold", &vrx_file::FileConfig::ReactivationThreshold),
    base::Field("backfill", &vrx_file::FileConfig::Backfill),
    base::Field("serialize_files", &vrx_file::FileConfig::SerializeFiles),
    base::Field("poll", &vrx_file::FileConfig::Poll),
    base::Field("multi_line_json", &vrx_file::FileConfig::MultiLineJSON));
