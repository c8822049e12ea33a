// The plug-in's identity codes; they live in the wire-format header with the rest of what a host sees.
#pragma once

#include "QO/SoundEngine/Plugins/QoBonkelWireFormat.h"
