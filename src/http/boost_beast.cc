// The HTTP parser's compiled parts, built once here
// (BOOST_BEAST_SEPARATE_COMPILATION), like the event loop's in boost_asio.cc.
#include <boost/beast/src.hpp>
