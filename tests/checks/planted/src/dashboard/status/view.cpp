// Planted: a status view that reaches into the server.
#include "dashboard/server/router.hpp"
