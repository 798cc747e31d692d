// The host's console texts around configurations: the usage text with its listing of every
// configuration key, and the printing of the configuration in use with credentials masked.
#pragma once

#include <string>
#include <string_view>

#include "base/fields.h"

namespace host {

// The usage text, on standard error.
void PrintUsage();
// The key listing of record below prefix; at the top level each field gets a heading and the
// names below it are relative to it.
void PrintStruct(const std::string& prefix, const base::TypeInfo& record, bool top);
// "Configs in use (<type>):" and the member record as YAML between two rules, credentials
// masked, on standard output.
void PrintConfig(std::string_view adapterType, const base::TypeInfo& record, const void* member);

}  // namespace host
