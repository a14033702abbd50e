// Reading a request's JSON body for its model: the body's admission against
// the memory of every body in flight, the reader's filter that keeps only
// what the model declares (and refuses a list item of the wrong type where
// it meets it), and the binding of what was read.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/models/body_admission.hpp"
#include "app/models/request_model.hpp"
#include "app/models/request_model_internal.hpp"
#include "common/background_release.hpp"
#include "common/errors.hpp"
#include "common/json_text.hpp"
#include "common/packed_integers.hpp"
#include "common/text.hpp"
#include "http/http_core.hpp"

namespace qm::app {

using http::ValidationIssue;

namespace {

// JSON bodies being read, parsed and bound at once share a budget of body
// bytes: each costs several times its size while it becomes a record, so a
// handful of large bodies at once would exhaust the machine. A body that
// does not fit is answered 503 with Retry-After before any of it is read;
// one body alone is always let in.
class BodyTicket {
 public:
  BodyTicket(std::int64_t bytes, std::int64_t budget) : bytes_(bytes) {
    std::lock_guard lock(mutex());
    if (in_flight() > 0 && in_flight() + bytes > budget) {
      throw http::HttpError(503, "The backend is busy with other large requests; send this one again in a moment.",
                            {{"Retry-After", "1"}});
    }
    in_flight() += bytes;
  }
  ~BodyTicket() {
    std::lock_guard lock(mutex());
    in_flight() -= bytes_;
  }
  BodyTicket(const BodyTicket&) = delete;
  BodyTicket& operator=(const BodyTicket&) = delete;

 private:
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::int64_t& in_flight() {
    static std::int64_t bytes = 0;
    return bytes;
  }
  std::int64_t bytes_;
};

// A list item the reader refused where it met it, with the binder's issues
// for it (their places from the item on).
class RefusedItem : public qm::JsonValueRefused {
 public:
  explicit RefusedItem(std::vector<http::ValidationIssue> found)
      : qm::JsonValueRefused("a list item of the wrong type"), issues(std::move(found)) {}
  std::vector<http::ValidationIssue> issues;
};

// What the binder keeps of a body, as the reader's filter: a model's
// object keeps the keys the model declares, and every value below a field
// whose type is no model (or a list or map of one) is kept whole. A model
// with a before step sees its raw object whole, as that step may read any
// key.
class KeptByModel {
 public:
  KeptByModel(const ModelCatalog& catalog, std::string_view model) : catalog_(catalog) {
    root_ = for_type(model_type(std::string(model)));
  }
  const JsonKeep* root() const { return root_; }

 private:
  class ModelKeep : public JsonKeep {
   public:
    const ModelSpec* spec = nullptr;
    std::vector<const JsonKeep*> inner;  // by field
    Member member(std::string_view key) const override {
      const FieldSpec* f = spec->field(key);
      if (f == nullptr) return {false, nullptr};
      return {true, inner[static_cast<std::size_t>(f - spec->fields().data())]};
    }
    const JsonKeep* item() const override { return nullptr; }
    // The fields its record will hold (bind_fields builds it in the room of
    // the object read): every optional field that is always written, the
    // required ones sent, and those left out while null that are sent and
    // not null (for a hooked one, that its hook keeps).
    std::size_t room(const std::vector<std::pair<std::string, Json>>& members) const override {
      std::size_t fields = always_optional;
      for (const auto& [key, value] : members) {
        const FieldSpec* f = spec->field(key);
        if (f == nullptr) continue;
        if (f->presence == FieldPresence::UnlessFalse) {
          fields += holds_true_or_null(*catalog, *f, value) ? 1 : 0;
        } else if (f->presence != FieldPresence::UnlessNull) {
          fields += f->required() ? 1 : 0;
        } else if (f->hook == FieldHook::None) {
          fields += value.is_null() ? 0 : 1;
        } else {
          fields += hook_keeps(*catalog, *f, value) ? 1 : 0;
        }
      }
      return std::max(fields + spec->room_to_spare(), members.size());
    }
    const ModelCatalog* catalog = nullptr;
    std::size_t always_optional = 0;
  };
  // The filter of a list's items that also refuses an item of the wrong
  // type as the reader meets it, with the binder's own issue for it: a list
  // of millions of numbers with a text at its start then costs nothing more.
  // What the item holds is its own filter's (`inner`) to keep.
  class CheckedItem : public JsonKeep {
   public:
    CheckedItem(const ModelCatalog& catalog, FieldType type, const JsonKeep* inner)
        : catalog_(catalog), type_(std::move(type)), inner_(inner) {
      // A record lacking a field its model requires gives a "Field required"
      // issue at least (a before step could add the field: such a model is
      // never read through this filter). The binding binds a list's records
      // in order and stops at its MAX_ISSUES-th issue, so once a list has
      // met that many, it never reaches a later one.
      if (type_.kind != FieldType::Kind::Model) return;
      record_ = catalog_.find(type_.model);
      if (record_ == nullptr || record_->before()) {
        record_ = nullptr;
        return;
      }
      required_ = static_cast<std::size_t>(
          std::count_if(record_->fields().begin(), record_->fields().end(),
                        [](const FieldSpec& f) { return f.required() && f.presence == FieldPresence::Always; }));
    }
    std::size_t refusals_that_end_the_list() const override { return required_ != 0 ? MAX_ISSUES : 0; }
    bool refused_for_sure(const Json& item) const override {
      if (required_ == 0 || !item.is_object()) return false;
      // Its keys are told apart (the reader refuses a key sent twice).
      std::size_t sent = 0;
      for (const auto& member : static_cast<const Json::object_t::Container&>(item.get_ref<const Json::object_t&>())) {
        const FieldSpec* f = record_->field(member.first);
        if (f != nullptr && f->required() && f->presence == FieldPresence::Always && ++sent == required_) return false;
      }
      return true;
    }
    Member member(std::string_view key) const override { return inner_ != nullptr ? inner_->member(key) : Member{}; }
    const JsonKeep* item() const override { return inner_ != nullptr ? inner_->item() : nullptr; }
    std::size_t room(const std::vector<std::pair<std::string, Json>>& members) const override {
      return inner_ != nullptr ? inner_->room(members) : members.size();
    }
    void check(const Json& value) const override {
      using Kind = FieldType::Kind;
      const Kind kind = type_.kind;
      // A list or an object is checked by its kind alone (what it holds is
      // checked as it is read, or bound later); so is a text for a text.
      if (value.is_object() && (kind == Kind::Object || kind == Kind::Model || kind == Kind::Map)) return;
      if (value.is_array() && kind == Kind::List) return;
      if (value.is_string() && (kind == Kind::String || kind == Kind::IntOrStr)) return;
      std::vector<http::ValidationIssue> issues;
      (void)convert_value(catalog_, type_, value, Json::array(), issues);
      if (!issues.empty()) throw RefusedItem(std::move(issues));
    }

   private:
    const ModelCatalog& catalog_;
    FieldType type_;
    const JsonKeep* inner_;
    const ModelSpec* record_ = nullptr;  // the model of the items, when they are records
    std::size_t required_ = 0;           // the fields it requires
  };
  // A kit's region record: every member but the unread ones.
  class KitRegionKeep : public JsonKeep {
   public:
    Member member(std::string_view key) const override {
      const auto& unread = kit_region_unread_members();
      return {std::find(unread.begin(), unread.end(), key) == unread.end(), nullptr};
    }
    const JsonKeep* item() const override { return nullptr; }
  };
  // A kit's layer: every member as sent, its regions as region records.
  class KitLayerKeep : public JsonKeep {
   public:
    const JsonKeep* regions = nullptr;
    Member member(std::string_view key) const override { return {true, key == "regions" ? regions : nullptr}; }
    const JsonKeep* item() const override { return nullptr; }
  };
  // A list's items or a map's values, all kept, each with one filter.
  class EachKeep : public JsonKeep {
   public:
    const JsonKeep* each = nullptr;
    bool list = true;
    Member member(std::string_view) const override { return {true, list ? nullptr : each}; }
    const JsonKeep* item() const override { return list ? each : nullptr; }
  };

  // Whether a list's items of this type are checked as they are read: all
  // but those that take anything, and records whose model has a before step
  // (it sees the item first, whatever it is).
  bool checks_items(const FieldType& item) const {
    if (item.kind == FieldType::Kind::Any) return false;
    if (item.kind != FieldType::Kind::Model) return true;
    const ModelSpec* found = catalog_.find(item.model);
    return found != nullptr && !found->before();
  }

  static FieldType model_type(std::string name) {
    FieldType t;
    t.kind = FieldType::Kind::Model;
    t.model = std::move(name);
    return t;
  }

  // The filter of a list of a kit's layers or regions: each item checked
  // as an object, as any list of objects, and kept as `records` says.
  const JsonKeep* for_kit_records(const FieldType& type, RecordsKept records) {
    const JsonKeep* region = own(std::make_unique<KitRegionKeep>());
    const JsonKeep* each = region;
    if (records == RecordsKept::KitLayers) {
      auto list = std::make_unique<EachKeep>();
      list->each = region;
      auto layer = std::make_unique<KitLayerKeep>();
      layer->regions = own(std::move(list));
      each = own(std::move(layer));
    }
    auto keep = std::make_unique<EachKeep>();
    keep->each = own(std::make_unique<CheckedItem>(catalog_, *type.item, each));
    return own(std::move(keep));
  }

  const JsonKeep* own(std::unique_ptr<JsonKeep> keep) {
    owned_.push_back(std::move(keep));
    return owned_.back().get();
  }

  const JsonKeep* for_field(const FieldSpec& f) {
    if (f.hook != FieldHook::None) return nullptr;
    return f.records == RecordsKept::AsSent ? for_type(f.type) : for_kit_records(f.type, f.records);
  }

  const JsonKeep* for_type(const FieldType& type) {
    if (type.kind == FieldType::Kind::List || type.kind == FieldType::Kind::Map) {
      const JsonKeep* each = for_type(*type.item);
      if (type.kind == FieldType::Kind::List && checks_items(*type.item)) {
        owned_.push_back(std::make_unique<CheckedItem>(catalog_, *type.item, each));
        each = owned_.back().get();
      }
      if (type.packed) {
        owned_.push_back(std::make_unique<qm::PackedIntegersKeep>(REQUEST_INTEGER_LIMIT, each));
        return owned_.back().get();
      }
      if (each == nullptr) return nullptr;
      auto keep = std::make_unique<EachKeep>();
      keep->each = each;
      keep->list = type.kind == FieldType::Kind::List;
      owned_.push_back(std::move(keep));
      return owned_.back().get();
    }
    if (type.kind != FieldType::Kind::Model) return nullptr;
    // An unknown model is the binder's to report.
    const ModelSpec* found = catalog_.find(type.model);
    if (found == nullptr || found->before()) return nullptr;
    const ModelSpec& spec = *found;
    if (auto it = models_.find(&spec); it != models_.end()) return it->second;
    auto keep = std::make_unique<ModelKeep>();
    ModelKeep* made = keep.get();
    owned_.push_back(std::move(keep));
    made->spec = &spec;
    made->catalog = &catalog_;
    made->always_optional = static_cast<std::size_t>(
        std::count_if(spec.fields().begin(), spec.fields().end(),
                      [](const FieldSpec& f) { return f.presence == FieldPresence::Always && !f.required(); }));
    // Known before its fields are: a model that holds itself ends here.
    models_.emplace(&spec, made);
    for (const FieldSpec& f : spec.fields()) made->inner.push_back(for_field(f));
    return made;
  }

  const ModelCatalog& catalog_;
  std::vector<std::unique_ptr<JsonKeep>> owned_;
  std::unordered_map<const ModelSpec*, const JsonKeep*> models_;
  const JsonKeep* root_ = nullptr;
};

// The filter of a model's bodies, made at its first body and kept: the
// catalogue does not change while the backend runs, and a request should
// not walk a model of a hundred fields again each time it arrives.
const JsonKeep* body_filter(std::string_view model) {
  static std::mutex lock;
  static std::unordered_map<std::string, std::unique_ptr<const KeptByModel>> made;
  const std::lock_guard<std::mutex> held(lock);
  auto& slot = made[std::string(model)];
  if (slot == nullptr) slot = std::make_unique<const KeptByModel>(ModelCatalog::instance(), model);
  return slot->root();
}

// What any body may take beside the others however little room they
// leave: a small request is never worth a refusal.
constexpr std::size_t kAlwaysRoom = ALWAYS_ADMITTED_BYTES;

// Whether the body is empty once stripped, without copying a large body.
bool is_blank(const std::string& text) {
  std::size_t first = text.find_first_not_of(" \t\n\r\f\v");
  if (first == std::string::npos) return true;
  // Only a non-ASCII start can still be white space of another kind.
  return static_cast<unsigned char>(text[first]) >= 0x80 && qm::strip(text).empty();
}

}  // namespace

const qm::JsonKeep* request_body_filter(std::string_view model) { return body_filter(model); }

Json bind_request_body(std::string_view model, http::Request& request) {
  std::unique_ptr<BodyAdmission::Ticket> held;
  return bind_request_body(model, request, held);
}

Json bind_request_body(std::string_view model, http::Request& request, std::unique_ptr<BodyAdmission::Ticket>& held) {
  // A body holds its declared length of the budget, one that declares none
  // the whole limit; a body over the limit is refused by its size instead.
  const std::int64_t limit = std::max<std::int64_t>(request.json_body_limit, 0);
  std::int64_t holds = limit;
  if (auto header = request.header("content-length")) {
    if (auto n = qm::parse_int(*header); n && *n >= 0) holds = *n;
  }
  // A limit raised beyond what memory could hold must not wrap around.
  const auto times_limit = [limit](std::int64_t n) {
    return limit > std::numeric_limits<std::int64_t>::max() / n ? std::numeric_limits<std::int64_t>::max() : n * limit;
  };
  std::optional<BodyTicket> ticket;
  if (holds > 0 && holds <= limit) ticket.emplace(holds, times_limit(JSON_BODIES_AT_ONCE));
  // The memory of every body in flight: its text first, as declared.
  std::unique_ptr<BodyAdmission::Ticket> memory =
      BodyAdmission::process().admit(holds > 0 && holds <= limit ? static_cast<std::size_t>(holds) : 0);
  std::string text = request.read_json_text();
  if (is_blank(text)) {
    throw http::RequestValidationError({ValidationIssue{Json::array({"body"}), "Field required", "missing"}});
  }
  const std::size_t budget =
      std::max(BODY_MEMORY_FACTOR * text.size(),
               static_cast<std::size_t>(times_limit(static_cast<std::int64_t>(BODY_MEMORY_FLOOR))));
  // The document may take what the bodies in flight leave of the memory, up
  // to its own budget (all of it alone); a small one is always let in.
  const std::size_t room = memory->grow_up_to(budget, std::min(budget, kAlwaysRoom));
  // Keys the model does not declare never reach the document: the binder
  // would drop them, and meanwhile they would be held with all the rest.
  const JsonKeep* kept = request_body_filter(model);
  std::optional<Json> parsed;
  // However the binding ends, the document goes without asking for memory.
  struct DisposeParsed {
    std::optional<Json>& parsed;
    ~DisposeParsed() {
      if (parsed) qm::dispose_json(*parsed);
    }
  } dispose_parsed{parsed};
  std::size_t document = 0;
  try {
    parsed = qm::parse_json_within_once(text, room, kept, &document);
  } catch (const qm::JsonTooLarge&) {
    qm::release_in_background(std::move(text));
    if (room < budget) refuse_as_busy();
    throw too_large_for_memory();
  } catch (const RefusedItem& refused) {
    // Named from the body down, as the binder names what it refuses.
    std::vector<ValidationIssue> issues = refused.issues;
    for (ValidationIssue& issue : issues) {
      Json loc = Json::array({"body"});
      for (const Json& step : refused.place) loc.push_back(step);
      for (const Json& step : issue.loc) loc.push_back(step);
      issue.loc = std::move(loc);
    }
    qm::release_in_background(std::move(text));
    throw http::RequestValidationError(std::move(issues));
  } catch (const qm::ValueError&) {
  }
  // The text is done with before the record is bound: both at once would
  // hold the body three times over. Its pages go back on the background
  // thread, which a body of megabytes kept the binding waiting for.
  qm::release_in_background(std::move(text));
  if (!parsed) {
    throw http::RequestValidationError(
        {ValidationIssue{Json::array({"body", 0}), "JSON decode error", "json_invalid"}});
  }
  // From here on the body costs its document, and its route's work on it a
  // few times that: held until the route has answered.
  memory->shrink_to(document);
  const std::size_t work = document * (ROUTE_WORK_DOCUMENTS - 1);
  if (memory->grow_up_to(work, std::min(work, kAlwaysRoom)) < work && !memory->was_alone()) refuse_as_busy();
  Json bound = bind_model_within(model, std::move(*parsed), budget);
  held = std::move(memory);
  return bound;
}

}  // namespace qm::app
