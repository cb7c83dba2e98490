// The compiled part of Asio, of its TLS layer and of Beast. With their separate-compilation
// switches on (set for every unit that links kavrel_core), this is the one unit that holds their
// non-template code, so the other units that include them only instantiate templates.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
