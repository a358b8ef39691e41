// The event loop's and its TLS layer's compiled parts, built once here: the
// module compiles them separately (BOOST_ASIO_SEPARATE_COMPILATION), so the
// sources that use the event loop include declarations only.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
