#pragma once
// The lower area of the planted tree reaches up: the include check must fail.
#include "high/service.hpp"
