#include "com/unknown.h"
