/*
 * Prints the configuration keys a user may set, and the configuration in use. The listing is a
 * recursion over type descriptions: PrintStruct walks a record's fields and passes each to
 * listField, which prints a plain key or goes back to PrintStruct for a nested record. The dotted
 * prefix grows on the way down.
 */
#include "host/usage.h"

#include <algorithm>

#include "base/yaml.h"
#include "host/adapter_type.h"
#include "host/config.h"
#include "host/log.h"

namespace host {
namespace {

constexpr std::string_view kRule = "----------------------------------";

// An empty prefix gives the bare key, without a leading dot.
std::string join(const std::string& prefix, std::string_view key) {
  return prefix.empty() ? std::string(key) : prefix + "." + std::string(key);
}

// The host forces both timeouts to zero, so offering them would mislead.
bool hiddenByHost(const base::TypeInfo& record, std::string_view key) {
  // Compares addresses, so it relies on TypeOf giving the same object for a type each time; the
  // same keys in other records stay listed.
  return &record == &base::TypeOf<vrxclient::ClientOptions>() &&
         (key == "liveness_timeout" || key == "reconnect_timeout");
}

void listField(const std::string& name, const base::TypeInfo& type, bool top) {
  std::string below = name;
  if (top) {
    (void)LogError("\nFor {}\n{}", name, kRule);
    // The heading already names the field, so nested keys start afresh: "b" under "a" prints as
    // "b", not "a.b".
    below.clear();
  }
  if (type.Kind == base::TypeKind::kRecord) {
    PrintStruct(below, type, false);
  } else {
    (void)LogError("{}", below);
  }
}

}  // namespace

void PrintStruct(const std::string& prefix, const base::TypeInfo& record, bool top) {
  for (const base::FieldDesc* f : record.Record->Fields) {
    if (f->Has(base::kUnlisted) || hiddenByHost(record, f->Key)) continue;
    // An inline member's fields belong to this level.
    const std::string name = f->Has(base::kInline) ? prefix : join(prefix, f->Key);
    listField(name, *f->Type, top);
  }
}

void PrintUsage() {
  (void)LogError("Usage: ./adapter adapter_type [config_file.yaml | <param>...]");
  (void)LogError("       ./adapter --version");
  (void)LogError("Available configs:\n");
  // The configuration's top level: its inline general part, then sensor_type and cloud.
  (void)LogError("\nFor \n{}", kRule);
  (void)LogError("healthcheck");
  // Not top level, so the adapter's key stays in front of each of its fields as a prefix.
  for (const AdapterType& t : AdapterTypes()) PrintStruct(std::string(t.Key), *t.Record, false);
  listField("sensor_type", base::TypeOf<std::string>(), true);
  listField("cloud", base::TypeOf<CloudConfig>(), true);
}

void PrintConfig(std::string_view adapterType, const base::TypeInfo& record, const void* member) {
  base::WriteOptions o;
  o.Fmt = base::Format::kYAML;
  o.Mask = true;
  // The closing rule follows the YAML directly in the format below, so this text has to bring its
  // own final newline.
  const std::string yaml = base::WriteYAML(base::fields_detail::WriteAny(record, member, o));
  Log("Configs in use ({}):\n{}\n{}{}\n", adapterType, kRule, yaml, kRule);
}

}  // namespace host
