// The compiled part of the event loop's TLS layer, built once here, apart
// from the loop's own (boost_asio.cc): the library gives it a compiled part
// of its own, and the two together are the module's costliest source.
#include <boost/asio/ssl/impl/src.hpp>
