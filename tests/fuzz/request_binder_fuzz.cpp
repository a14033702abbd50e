// The request-model binder on any JSON body: the first byte picks one of
// the backend's models, the rest is the body text.
#include "app/models/request_model.hpp"
#include "common/json_text.hpp"
#include "fuzz_frame.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto& catalog = qm::app::ModelCatalog::instance();
  static const std::vector<std::string> names = catalog.names();
  const std::string& model = names[data[0] % names.size()];
  qm::fuzz::accept_errors([&] {
    const qm::Json raw = qm::parse_json(qm::fuzz::as_text(data + 1, size - 1));
    const qm::Json bound = catalog.bind(model, raw);
    // A bound record goes out in answers and logs.
    (void)qm::to_json_text(bound, qm::JsonStyle::FileUnicode);
  });
  return 0;
}
