// Boost.URL's compiled part, built once for the whole program (the Windows build has no
// Boost binaries).
#include <boost/url/src.hpp>
