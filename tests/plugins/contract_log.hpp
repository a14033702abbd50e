#pragma once
// What the host-contract bundle (qm-test-contract, contract_classes.cpp)
// found each time a host called it: at every entry point it calls back into
// every host interface the contract promises there, and counts, per entry
// point and interface, the calls that found the interface and those that
// did not. The bundle's library exports CONTRACT_LOG_SYMBOL, a function
// answering the log; a test finds it with dlsym once its host has loaded the
// library. One log for every instance of the library.
#include <atomic>
#include <cstddef>

namespace qm::testplug {

// Where the plug-in was called.
enum ContractEntry : std::size_t {
  ENTRY_INITIALIZE,  // component and controller, after the base class's
  ENTRY_SET_COMPONENT_STATE,
  ENTRY_SET_STATE,  // component and controller
  ENTRY_SET_PARAM_NORMALIZED,
  ENTRY_SET_ACTIVE,
  ENTRY_PROCESS,
  ENTRY_NOTIFY,  // the controller, on the processor's message
  ENTRY_COUNT
};

// What it called back into.
enum ContractInterface : std::size_t {
  // The host context: IHostApplication (its name, a message made through
  // createInstance) and IPlugInterfaceSupport.
  IFACE_HOST_APPLICATION,
  IFACE_INTERFACE_SUPPORT,
  // The controller's component handler: beginEdit/performEdit/endEdit of a
  // parameter's own value, and restartComponent.
  IFACE_COMPONENT_HANDLER,
  // The handler's companions: IComponentHandler2 and IUnitHandler.
  IFACE_HANDLER2,
  IFACE_UNIT_HANDLER,
  // The other half through the host's connection.
  IFACE_CONNECTION,
  // In a process call with audio: parameter changes and the process context.
  IFACE_PARAMETER_CHANGES,
  IFACE_PROCESS_CONTEXT,
  IFACE_COUNT
};

inline constexpr const char* CONTRACT_ENTRY_NAMES[ENTRY_COUNT] = {
    "initialize", "setComponentState", "setState", "setParamNormalized", "setActive", "process", "notify"};
inline constexpr const char* CONTRACT_INTERFACE_NAMES[IFACE_COUNT] = {"host application",  "interface support",
                                                                      "component handler", "component handler 2",
                                                                      "unit handler",      "connection",
                                                                      "parameter changes", "process context"};

struct ContractCell {
  std::atomic<long> offered{0};
  std::atomic<long> missing{0};
};

struct ContractLog {
  ContractCell cells[ENTRY_COUNT][IFACE_COUNT];
  void clear() {
    for (auto& row : cells)
      for (auto& c : row) {
        c.offered = 0;
        c.missing = 0;
      }
  }
};

inline constexpr const char* CONTRACT_LOG_SYMBOL = "qm_test_contract_log";
using ContractLogFunction = ContractLog* (*)();

}  // namespace qm::testplug
