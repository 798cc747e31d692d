/*
 * Marks errors as persistent vendor failures and checks that the mark only adds an identity: the
 * text, the kind and the wrapped causes can still be read and matched through the marked error.
 */
#include "support/utils/persistent_failure.h"

#include <gtest/gtest.h>

namespace utils {
namespace {

inline constexpr base::ErrorId kVendorDown{"vendor down"};

TEST(PersistentVendorFailure, MatchesTheMarkerAndEverythingItWraps) {
  base::Error timeout("i/o timeout", base::ErrorKind::kTimeout);
  base::Error failure =
      base::Wrap(base::Join({base::Error(kVendorDown), timeout}), "polling events: i/o timeout");
  base::Error marked = PersistentVendorFailure(failure);
  EXPECT_EQ(marked.Text(), "polling events: i/o timeout");
  EXPECT_TRUE(marked.Is(ErrPersistentVendorFailure));
  EXPECT_TRUE(marked.Is(kVendorDown));
  EXPECT_TRUE(marked.Is(base::ErrorKind::kTimeout));
  EXPECT_EQ(PersistentVendorFailure(timeout).Kind(), base::ErrorKind::kTimeout);
  // The mark belongs to the returned error alone; the error passed in must not begin to match it.
  EXPECT_FALSE(failure.Is(ErrPersistentVendorFailure));
}

TEST(PersistentVendorFailure, NoneStaysNone) {
  EXPECT_FALSE(PersistentVendorFailure(std::optional<base::Error>()).has_value());
  EXPECT_EQ(ErrPersistentVendorFailure.text,
            "persistent vendor failure; adapter still running and retrying");
}

}  // namespace
}  // namespace utils
