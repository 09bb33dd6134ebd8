// The compiled part of Beast, built once for the whole tree
// (BOOST_BEAST_SEPARATE_COMPILATION is set for every user of qm_net).
#include <boost/beast/src.hpp>
