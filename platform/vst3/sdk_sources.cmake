# The parts of the VST3 SDK that Debian ships as source. The host library and
# the test plug-ins each compile their own copy: a plug-in must never bind to
# the host's copy of the SDK base classes.
set(QM_VST3_SDK_BASE_SOURCES
  ${QM_VST3_SDK_DIR}/pluginterfaces/base/conststringtable.cpp
  ${QM_VST3_SDK_DIR}/pluginterfaces/base/coreiids.cpp
  ${QM_VST3_SDK_DIR}/pluginterfaces/base/funknown.cpp
  ${QM_VST3_SDK_DIR}/pluginterfaces/base/ustring.cpp
  ${QM_VST3_SDK_DIR}/base/source/baseiids.cpp
  ${QM_VST3_SDK_DIR}/base/source/fbuffer.cpp
  ${QM_VST3_SDK_DIR}/base/source/fdebug.cpp
  ${QM_VST3_SDK_DIR}/base/source/fobject.cpp
  ${QM_VST3_SDK_DIR}/base/source/fstreamer.cpp
  ${QM_VST3_SDK_DIR}/base/source/fstring.cpp
  ${QM_VST3_SDK_DIR}/base/source/updatehandler.cpp
  ${QM_VST3_SDK_DIR}/base/thread/source/flock.cpp
  ${QM_VST3_SDK_DIR}/public.sdk/source/vst/vstinitiids.cpp
  ${QM_VST3_SDK_DIR}/public.sdk/source/common/memorystream.cpp)
set(QM_VST3_SDK_HOST_SOURCES
  ${QM_VST3_SDK_DIR}/public.sdk/source/vst/hosting/hostclasses.cpp
  ${QM_VST3_SDK_DIR}/public.sdk/source/vst/hosting/pluginterfacesupport.cpp)
set(QM_VST3_SDK_PLUGIN_SOURCES
  ${QM_VST3_SDK_DIR}/public.sdk/source/vst/vstcomponent.cpp
  ${QM_VST3_SDK_DIR}/public.sdk/source/vst/vstcomponentbase.cpp
  ${QM_VST3_SDK_DIR}/public.sdk/source/vst/vstbus.cpp
  ${QM_VST3_SDK_DIR}/public.sdk/source/vst/vsteditcontroller.cpp
  ${QM_VST3_SDK_DIR}/public.sdk/source/vst/vstparameters.cpp
  ${QM_VST3_SDK_DIR}/public.sdk/source/common/pluginview.cpp)
# Third-party code: its warnings are not ours to fix.
set_source_files_properties(
  ${QM_VST3_SDK_BASE_SOURCES} ${QM_VST3_SDK_HOST_SOURCES} ${QM_VST3_SDK_PLUGIN_SOURCES}
  PROPERTIES COMPILE_OPTIONS "-w")
