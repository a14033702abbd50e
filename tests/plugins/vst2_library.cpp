// A library with the VST2 entry point only.
extern "C" __attribute__((visibility("default"))) void* VSTPluginMain(void*) { return nullptr; }
