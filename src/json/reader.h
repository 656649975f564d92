#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"

namespace tallowen::json {

struct Field;
using Fields = std::vector<Field>;

// A field that holds a list of objects. `reset` empties the list (a repeated
// key replaces the earlier list); `add` appends one element and returns the
// fields that fill it. A null element is added and left as it was made.
struct ObjectList {
  std::function<void()> reset;
  std::function<Fields()> add;
};

// A field that holds one object. `open` is called when the object begins
// (again for a repeated key, which replaces the earlier object) and returns
// the fields that fill it; null leaves the field as it was.
struct ObjectOf {
  std::function<Fields()> open;
};

// Where a decoded value goes. A double takes any JSON number that fits a
// double; a whole number takes an integer token (no fraction, no exponent)
// within 64 bits; a text takes a JSON string. A clearable double takes a
// number as a double does, and null as a value that holds none.
using Clearable = std::optional<std::optional<double>>;
using Target = std::variant<double*, std::optional<double>*, std::int64_t*,
                            std::optional<std::int64_t>*, std::string*,
                            std::optional<std::string>*, ObjectList, Clearable*, ObjectOf>;

// One key of an object and where its value goes. A field that is not
// nullable fails the read on a null value, as on a value of the wrong kind.
struct Field {
  std::string_view key;
  Target target;
  bool nullable = true;
};

// An ObjectList over a vector; `fieldsOf` binds the fields of one element.
template <class T, class FieldsOf>
ObjectList ListOf(std::vector<T>* list, FieldsOf fieldsOf) {
  return ObjectList{[list] { list->clear(); },
                    [list, fieldsOf] {
                      list->emplace_back();
                      return fieldsOf(&list->back());
                    }};
}

// Decoding rules shared by both readers: the value must be an object or
// null (null leaves every field as it was). The object's keys are applied in
// document order, so a later key wins; a key selects the field whose key it
// equals, else the one it equals without regard to letter case. Keys that
// select no field are ignored, whatever their value. A null value leaves the
// field as it was, unless the field is not nullable. Any other value of the
// wrong kind fails the read. On failure the targets may be partly written:
// decode into a fresh record.

// Reads one JSON value from the start of `text`; whatever follows it is not
// read. Fails on empty or malformed text and on a value of the wrong kind.
Status ReadFirstValue(std::string_view text, const Fields& fields);

// Reads `text`, which must hold exactly one JSON value with nothing but
// white space before or after it.
Status ReadWholeText(std::string_view text, const Fields& fields);

// Reads one JSON value from the start of `text`, which must be an array of
// objects (null elements are added as they were made), into `list`; the
// rest of the text is not read. Each object is decoded by the rules above.
Status ReadFirstList(std::string_view text, const ObjectList& list);

// Whether two keys are equal without regard to letter case (Unicode simple
// case folding of the letters that fold onto ASCII: the Kelvin sign equals
// k, the long s equals s).
bool EqualFoldKey(std::string_view a, std::string_view b);

}  // namespace tallowen::json
