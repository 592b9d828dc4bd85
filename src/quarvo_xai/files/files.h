// The reading of a request's data files, as the request API and the engine use it.
#pragma once

#include "files/reading.h"
