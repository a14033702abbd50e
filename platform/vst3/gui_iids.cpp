// Interface ids of the editor-view interfaces, which the SDK subset declares
// but defines nowhere. Both the host library and the test plug-ins compile
// this file into their own copy of the SDK classes.
#include "pluginterfaces/base/funknown.h"
#include "pluginterfaces/gui/iplugview.h"

namespace Steinberg {
DEF_CLASS_IID(IPlugView)
DEF_CLASS_IID(IPlugFrame)
}  // namespace Steinberg
