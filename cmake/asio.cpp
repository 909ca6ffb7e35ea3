// Asio's own functions, compiled once for the whole build instead of in every unit that
// includes Asio: every unit sees BOOST_ASIO_SEPARATE_COMPILATION (CMakeLists.txt).
#include <boost/asio/impl/src.hpp>
