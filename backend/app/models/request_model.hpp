#pragma once
// Request models as data. A model is a named, ordered list of fields, each
// with a wire key, a type written as text ("optional list of SaveSFZRegion")
// and either a JSON default or none (then the key is required). One binder
// turns a raw JSON body into the validated record that handlers read: every
// declared field, in declaration order, undeclared keys dropped.
//
// Conversions (the lax table; anything else fails with a 422 issue):
//   string   a JSON string only
//   integer  an integer; a float with no fractional part; a text holding a
//            decimal integer (blanks around, sign, digit underscores, and a
//            ".0…" tail of zeros allowed), within ±REQUEST_INTEGER_LIMIT.
//            Booleans are refused.
//   number   an integer or float (stored as float); a text holding a
//            decimal number (exponents too). NaN and infinities, sent as
//            numbers or as text, are refused ("finite_number"). Booleans are refused.
//   boolean  true/false; the integers (or whole floats) 0 and 1; the texts
//            "true", "false" (any case), "0" and "1".
//   object   any JSON object, kept as sent
//   any      anything, kept as sent
//   int_or_str  an integer stays an integer, a text stays a text, a whole
//            float becomes an integer
//   list of T / map of T   an array / an object, each element converted
//   packed list of integer  a list of integers, which a long body list
//            reaches the handler as packed (see FieldType::packed)
//   <Model>  an object, bound as that model
//   optional T  T or null; null reaches the handler as null
// A string, integer or number may carry its bounds after its type, the one
// place they are declared: the door refuses a value outside them with a 422
// issue at the field, and the API description shows them.
//   number in [0, 100]      inclusive sides; "(" or ")" for an exclusive one,
//                           "*" for a side without a bound
//   string in {Linear|Equal Power}   the words the field takes
//   string up to 255        at most that many bytes
//   string in {wav|aiff|aif} any case   the words, read as the route reads
//                           them: blanks around and letter case do not count
//                           (the value reaches the handler as sent)
//   string matching <re>    the whole text matches the pattern (our regex
//                           wrapper, in a form JSON Schema reads too)
//   ... free: <why>         after a string's bound: a text with no words of
//                           its own (a name, a path, an id, a note as
//                           written); every string without words or a
//                           pattern says so, and why
//   int_or_str up to 64 unbounded: <why>   the text side bounded, the
//                           number side used as it is
//   number unbounded: <why> a number any finite value of which is used as it
//                           is (the reason shows in the description); a
//                           string may be marked so too
// A list carries its bound after its item type and a semicolon:
//   list of string up to 4096; up to 100000 items
//   list of ExportRegion; unbounded: <why>   (its cost is the body's, which
//                           the body admission prices)
// The length bounds the tables use: 4096 bytes for a path (the system's
// path limit), 255 for a name taken as a file or folder name as it is (the
// file name limit: a capture's file, a session's folder), and 65536 for any
// other text (a project or region name, which is cut to a name the disk
// takes, an identifier, a word read leniently, a message): far above what a
// client writes, so only a mistake or an attack is refused. A query's texts
// travel in the request line and take at most 4096.
// A default applies only when the key is absent; an explicit null is checked
// like any other value. Each bind hands out fresh copies of the defaults.
// A field marked FieldPresence::UnlessNull is an exception to "every
// declared field": it is left out of the record while it would hold null,
// sent so or not sent. Only fields whose every reader takes a missing key
// for null get the mark; complete_record puts them back where a record
// leaves the backend whole. FieldPresence::UnlessFalse is the other: a flag
// defaulting to false, left out while it would hold false, for fields whose
// every reader takes a missing key for false.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/models/body_admission.hpp"
#include "http/http_core.hpp"
#include "common/value.hpp"

namespace qm {
class JsonKeep;
class Regex;
}  // namespace qm

namespace qm::app {

// The largest magnitude of an integer a request may carry (2^53 - 1): what
// a JSON client holds exactly, and far from where frame arithmetic on it
// overflows.
inline constexpr std::int64_t REQUEST_INTEGER_LIMIT = JSON_SAFE_INTEGER;

// Marks a field without a default in a model table.
inline constexpr const char* REQUIRED = nullptr;

// Field wrap hooks: they get the sent value and the field's ordinary
// conversion and decide what the field holds.
enum class FieldHook { None, UnparsedIsAbsent, NumericEgFieldsOnly };

// Whether a bound record always holds the field, or only when it is not
// null (for an optional field whose default is null; the catalogue refuses
// the mark on any other). A hooked field may hold it too: every hook hands
// a null to the ordinary conversion, which keeps it null, and what a hook
// finds unusable is null, so left out. UnlessFalse: only when it is not
// false (a boolean without a hook whose default is false; sent as null, it
// holds null).
enum class FieldPresence { Always, UnlessNull, UnlessFalse };

// What a request body keeps of the records of a field typed "list of
// object" (optional or not): every member as sent, or, for a drum kit's
// layers (KitLayers: each layer's own members as sent, its "regions" as
// KitRegions) and loose regions (KitRegions), every member but those
// kit_region_unread_members() names. The binding is the same either way:
// the records reach the handler as objects, their values unchecked.
enum class RecordsKept { AsSent, KitLayers, KitRegions };

struct FieldDef {
  const char* name;
  const char* type;          // type text, see above
  const char* default_json;  // JSON text of the default, or REQUIRED
  FieldHook hook = FieldHook::None;
  FieldPresence presence = FieldPresence::Always;
  RecordsKept records = RecordsKept::AsSent;
};

// A model-level step run on the raw value before any field converts.
using BeforeHook = std::function<void(Json& raw)>;

struct ModelDef {
  const char* name;
  const char* base;  // "" for none: the base's fields come first, a field
                     // declared again keeps its base position
  std::vector<FieldDef> fields;
  BeforeHook before = nullptr;
  // Members a bound record is given room for beyond its fields, for a model
  // whose records the routes add keys to: grown later, each record would be
  // copied whole into new memory, by another thread than the one that bound it.
  std::size_t room_to_spare = 0;
};

// What a field's type text declares beyond its type (see above).
struct FieldBounds {
  std::optional<double> minimum, maximum;
  bool exclusive_minimum = false, exclusive_maximum = false;
  // One number outside the range the field takes as well ("in [0.05, 8] or
  // 0"): the spelling of its default that callers send, where every other
  // value outside would be held to the range without a word.
  std::optional<double> also;
  std::vector<std::string> words;
  std::optional<std::size_t> max_length;
  std::optional<std::size_t> max_items;  // a list's
  std::string unbounded;                 // the reason a number, a text or a list has no bounds
  bool any_case = false;                 // words compared with blanks and case left out
  std::string pattern;                   // the whole text matches it
  std::shared_ptr<const qm::Regex> compiled;
  std::string free_text;  // why a text has no words or pattern
};
// The pattern a schema shows for words read in any case with blanks around.
std::string any_case_pattern(const std::vector<std::string>& words);

// A parsed field type.
struct FieldType {
  enum class Kind { String, Integer, Number, Boolean, Object, Any, IntOrStr, List, Map, Model };
  Kind kind = Kind::Any;
  bool optional = false;
  std::shared_ptr<const FieldType> item;  // List, Map
  std::string model;                      // Model
  // A list of integers that a request body may hold packed (type text
  // "packed list of integer"): a long one reaches the handler in the form
  // of common/packed_integers.hpp, read through its calls, and costs a few
  // bytes an item instead of a JSON value each. The wire type is the list's.
  bool packed = false;
  std::shared_ptr<const FieldBounds> bounds;  // null: none declared
};
// ValueError for a type text that names no type.
FieldType parse_field_type(std::string_view text);
std::string describe_field_type(const FieldType& type);
// A bound as issues and the description write it: a whole number without a fraction.
std::string bound_text(double v);

class ModelSpec;

struct FieldSpec {
  std::string name;
  FieldType type;
  std::optional<Json> default_value;  // nullopt: required
  FieldHook hook = FieldHook::None;
  FieldPresence presence = FieldPresence::Always;
  RecordsKept records = RecordsKept::AsSent;
  bool required() const { return !default_value.has_value(); }
};

class ModelSpec {
 public:
  const std::string& name() const { return name_; }
  const std::string& base() const { return base_; }
  const std::vector<FieldSpec>& fields() const { return fields_; }
  const FieldSpec* field(std::string_view key) const;
  const BeforeHook& before() const { return before_; }
  // Whether some field is left out of a record while null (or false).
  bool leaves_out_fields() const { return leaves_out_fields_; }
  std::size_t room_to_spare() const { return room_to_spare_; }

 private:
  friend class ModelCatalog;
  std::string name_;
  std::string base_;
  std::vector<FieldSpec> fields_;
  BeforeHook before_;
  bool leaves_out_fields_ = false;
  std::size_t room_to_spare_ = 0;
  struct Index;
  std::shared_ptr<const Index> index_;
};

// Every request model of the backend, built once from the family tables.
class ModelCatalog {
 public:
  // The catalogue of all families (built on first use, thread-safe).
  static const ModelCatalog& instance();
  // A catalogue of the given tables only (tests). Bases and nested models
  // must be among them; ValueError otherwise.
  explicit ModelCatalog(const std::vector<ModelDef>& defs);

  // KeyError for an unknown model.
  const ModelSpec& get(std::string_view name) const;
  const ModelSpec* find(std::string_view name) const;
  // Model names in declaration order.
  std::vector<std::string> names() const;

  // Binds `raw` as the model: the validated record, every field in
  // declaration order. Throws http::RequestValidationError with every
  // failure found; `loc` is the location prefix of the issues.
  Json bind(std::string_view model, const Json& raw, const Json& loc = Json::array({"body"})) const;
  // The same, taking what it keeps out of `raw` instead of copying it.
  Json bind(std::string_view model, Json&& raw, const Json& loc = Json::array({"body"})) const;

 private:
  std::vector<std::shared_ptr<ModelSpec>> models_;
  std::unordered_map<std::string, const ModelSpec*> by_name_;
};

// Binds with the backend's catalogue.
Json bind_model(std::string_view model, const Json& raw, const Json& loc = Json::array({"body"}));
Json bind_model(std::string_view model, Json&& raw, const Json& loc = Json::array({"body"}));

// A record bound as `model` with every field the binding left out as null
// back in place, in declaration order (keys the model does not declare
// follow, as they were): the record as a client or a file receives it.
// Its own fields only (nested records stay as they are); anything but an
// object comes back as it is.
Json complete_record(const ModelSpec& model, const Json& record);

// The most validation issues one binding reports: it stops at the last.
inline constexpr std::size_t MAX_ISSUES = 1000;

// A request body's document, and the record bound from it, may each take
// BODY_MEMORY_FACTOR times the body's size in memory, or BODY_MEMORY_FLOOR
// times the body limit when that is more (256 MiB at the 64 MiB default): a
// record of an export of 10,000 sparse regions takes about 60 MB however
// short its text is, but a small body of tiny containers or near-empty
// records is answered 413 before it costs gigabytes.
inline constexpr std::size_t BODY_MEMORY_FACTOR = 6;
inline constexpr std::size_t BODY_MEMORY_FLOOR = 4;

// JSON bodies read, parsed and bound at once hold at most this many body
// limits of bytes between them (one body alone always passes).
inline constexpr std::int64_t JSON_BODIES_AT_ONCE = 2;

// The request body of `request` bound as `model`: a missing body fails with
// the "Field required" issue at ["body"], text that is not JSON with
// "json_invalid", anything else as bind_model; 503 with Retry-After when
// the bodies being bound already hold JSON_BODIES_AT_ONCE limits of bytes,
// or when the memory the bodies in flight share (BodyAdmission) has no room
// for its text, its document or its route's work on it; 413 when the
// document or the record would pass their memory budget.
Json bind_request_body(std::string_view model, http::Request& request);
// The same, its body's share of the memory of the bodies in flight
// (BodyAdmission) handed to `held`, for the caller to keep while the route
// works on the record: 503 with the reason when that share finds no room.
Json bind_request_body(std::string_view model, http::Request& request, std::unique_ptr<BodyAdmission::Ticket>& held);

// What the reading of a body of `model` keeps, the filter
// bind_request_body reads its text through: the keys the model declares,
// list items of the wrong type refused as they are met, and no record of a
// list past the first MAX_ISSUES the binding is certain to refuse.
const qm::JsonKeep* request_body_filter(std::string_view model);

// One value converted to a type, issues appended to `issues` (nullopt then).
// Exposed for the field hooks and for query and path parameters.
std::optional<Json> convert_value(const ModelCatalog& catalog, const FieldType& type, const Json& value,
                                  const Json& loc, std::vector<http::ValidationIssue>& issues);

// The family tables, in the order the server declares them.
std::vector<ModelDef> plugin_control_models();
std::vector<ModelDef> sampling_models();
std::vector<ModelDef> saved_region_models();
// What the sampler-format export frame adds to a region it is handed that
// names its file (its source, and the mark of a loop it bakes): an
// ExportRegion is bound with room for that many more members.
constexpr std::size_t EXPORT_REGION_ADDED_FIELDS = 2;
std::vector<ModelDef> export_models();
// The members of a drum kit's region records that a kit export's body does
// not keep (RecordsKept::KitRegions): notes a bank's import leaves on each
// region for its own round trip, which no kit export reads.
const std::vector<std::string_view>& kit_region_unread_members();
std::vector<ModelDef> loop_and_processing_models();
std::vector<ModelDef> browse_and_load_models();
std::vector<ModelDef> fx_and_analysis_models();
std::vector<ModelDef> route_part_models();

}  // namespace qm::app
