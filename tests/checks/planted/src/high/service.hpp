#pragma once
// A header of the higher area of the planted tree.
#include "low/reader.hpp"
