// Built only by the layer test, which expects the build to fail: the log layer must not see the
// engine layer's headers.
#include "engine/launch.hpp"
