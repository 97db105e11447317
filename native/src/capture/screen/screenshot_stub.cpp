// Placeholder until the screenshot lands.
#include "capture/screen/screenshot.h"
