// The event loop's compiled part, built once here: the module compiles it
// separately (BOOST_ASIO_SEPARATE_COMPILATION), so the sources that use the
// event loop include declarations only. Its TLS layer is in
// boost_asio_ssl.cc.
#include <boost/asio/impl/src.hpp>
