// The company switch now lives with the rest of voice out.
#pragma once

#include "deliver/voice.hpp"
