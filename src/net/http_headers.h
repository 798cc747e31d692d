// An ordered list of HTTP header fields, as they came or as they will be sent. Names compare
// without regard to case; a name may repeat (Set-Cookie, Link, WWW-Authenticate).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace net {

class HeaderList {
 public:
  using Field = std::pair<std::string, std::string>;

  HeaderList() = default;
  HeaderList(std::initializer_list<Field> fields) : fields_(fields) {}

  // Appends a field, keeping any of the same name.
  void Add(std::string name, std::string value);
  // Replaces every field of this name by one (appended when there was none).
  void Set(std::string_view name, std::string value);
  void Del(std::string_view name);

  bool Has(std::string_view name) const;
  // The first value of the name.
  std::optional<std::string_view> Get(std::string_view name) const;
  // Every value of the name, in order.
  std::vector<std::string_view> Values(std::string_view name) const;

  const std::vector<Field>& Fields() const { return fields_; }
  auto begin() const { return fields_.begin(); }
  auto end() const { return fields_.end(); }
  size_t size() const { return fields_.size(); }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

bool HeaderNameEquals(std::string_view a, std::string_view b);

// "Basic " and the base64 of "user:password": the value of an Authorization or
// Proxy-Authorization header.
std::string BasicCredentials(std::string_view user, std::string_view password);

// The standard reason phrase of a status code ("Not Found" for 404); empty when unknown.
std::string_view StatusText(int status);

}  // namespace net
