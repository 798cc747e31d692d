// An adapter type as the host knows it: its key (the adapter-type string), the description of
// its configuration record and its constructor. The host's list of adapter types
// (adapter_types.cpp) holds one entry per adapter; the configuration member, the dispatch row,
// the usage listing, the parameter typing and the masking all follow from that entry.
#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/fields.h"
#include "lib/vrxclient/options.h"
#include "support/utils/adapter.h"

namespace host {

// One adapter's configuration record, with its type erased.
class AdapterConfig {
 public:
  virtual ~AdapterConfig() = default;
  virtual std::unique_ptr<AdapterConfig> Clone() const = 0;
  virtual void* Record() = 0;
  virtual const void* Record() const = 0;
  virtual vrxclient::ClientOptions& ClientOptions() = 0;
  // Calls the adapter's constructor with a copy of the record.
  virtual base::Expected<utils::Started> Start(const base::Context& ctx) const = 0;
};

struct AdapterType {
  std::string_view Key;
  const base::TypeInfo* Record;
  std::unique_ptr<AdapterConfig> (*Make)();
};

// The adapter types, in the order of the configuration's members.
const std::vector<AdapterType>& AdapterTypes();
// The type whose key is exactly key, or nullptr.
const AdapterType* FindAdapterType(std::string_view key);

namespace adapter_type_detail {

template <class C>
using Constructor = base::Expected<utils::Started> (*)(const base::Context&, C);

template <class C, auto Ctor>
class ConfigOf final : public AdapterConfig {
 public:
  std::unique_ptr<AdapterConfig> Clone() const override {
    return std::make_unique<ConfigOf>(*this);
  }
  void* Record() override { return &record_; }
  const void* Record() const override { return &record_; }
  vrxclient::ClientOptions& ClientOptions() override { return record_.ClientOptions; }
  base::Expected<utils::Started> Start(const base::Context& ctx) const override {
    return Ctor(ctx, record_);
  }

 private:
  C record_;
};

}  // namespace adapter_type_detail

// The entry of an adapter whose record C has a field table and a `ClientOptions` member, and
// whose constructor Ctor takes the host's context and the record.
template <class C, auto Ctor>
AdapterType MakeAdapterType(std::string_view key) {
  return AdapterType{key, &base::TypeOf<C>(), [] {
                       return std::unique_ptr<AdapterConfig>(
                           std::make_unique<adapter_type_detail::ConfigOf<C, Ctor>>());
                     }};
}

}  // namespace host
