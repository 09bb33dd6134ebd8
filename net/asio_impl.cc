// The compiled part of Asio and of its TLS layer, built once for the whole
// tree (BOOST_ASIO_SEPARATE_COMPILATION is set for every user of qm_net).
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
