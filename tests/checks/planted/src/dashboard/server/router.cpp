// Planted: a route file that pulls in the transport library.
#include <boost/beast/http.hpp>
