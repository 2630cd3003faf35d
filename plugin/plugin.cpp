// Extension hooks.
#include "plugin/plugin.h"
