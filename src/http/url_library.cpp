// Boost.URL's compiled part: Debian ships its headers but no library to link.
#include <boost/url/src.hpp>
