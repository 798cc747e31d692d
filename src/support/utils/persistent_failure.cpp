#include "support/utils/persistent_failure.h"

namespace utils {

base::Error PersistentVendorFailure(const base::Error& err) {
  // The marker comes first among the causes; the text stays the original's alone.
  base::Error marked =
      base::Wrap(base::Join({base::Error(ErrPersistentVendorFailure), err}), err.Text());
  return err.Kind() == base::ErrorKind::kStatus ? marked.WithStatus(err.Status())
                                                : marked.WithKind(err.Kind());
}

std::optional<base::Error> PersistentVendorFailure(const std::optional<base::Error>& err) {
  if (!err) return std::nullopt;
  return PersistentVendorFailure(*err);
}

}  // namespace utils
