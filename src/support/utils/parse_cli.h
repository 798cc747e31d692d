// Parameters of the form key=value applied to a configuration record: keys are dotted paths of
// the record's keys with optional list indexes (client_options.mappings[0].event_type_path),
// and each value is typed by the field it addresses, so that every key a configuration file
// can hold can also be given on the command line or in the environment.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/expected.h"
#include "base/fields.h"

namespace utils {

// Applies args in order to into; prefix, when not empty, is put in front of every key as its
// first component. Strings without "=" are skipped; members no field names are ignored; fields
// not addressed keep their values. Nothing reaches the record when a key is malformed.
base::Expected<void> ParseCLI(std::string_view prefix, std::span<const std::string> args,
                              const base::TypeInfo& type, void* into);

template <class T>
base::Expected<void> ParseCLI(std::string_view prefix, std::span<const std::string> args, T& into) {
  return ParseCLI(prefix, args, base::TypeOf<T>(), &into);
}

}  // namespace utils
