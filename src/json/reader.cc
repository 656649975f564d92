/*
 * Decodes JSON text straight into variables the caller has bound to keys, with no document tree in
 * between. Each public read builds a Decoder and passes it to run, where nlohmann's SAX parser
 * calls it back for every key, scalar and bracket. The state is a stack of frames: an opening
 * bracket pushes one or deepens a skipped one, and a closing bracket undoes that. A key stores its
 * matching field in the top frame's pending, and the value that follows takes it. A callback that
 * returns false stops the parser, and the first message recorded becomes the returned Status.
 */
#include "json/reader.h"

#include <limits>
#include <new>

#include <nlohmann/json.hpp>

namespace tallowen::json {
namespace {

using JSON = nlohmann::ordered_json;

// The kind of a JSON value, as words for an error message.
enum class Kind { kNull, kBool, kInteger, kUnsigned, kFloat, kString, kObject, kArray };

// The parser hands 5 over as unsigned and -5 as integer, a split that means nothing to a reader of
// the message, so both share one wording.
const char* kindName(Kind k) {
  switch (k) {
    case Kind::kNull: return "null";
    case Kind::kBool: return "a boolean";
    case Kind::kInteger:
    case Kind::kUnsigned: return "a whole number";
    case Kind::kFloat: return "a number with a fraction or exponent";
    case Kind::kString: return "a string";
    case Kind::kObject: return "an object";
    case Kind::kArray: return "an array";
  }
  return "a value";
}

// One parsed scalar as the parser hands it over.
struct Scalar {
  // Only the member that belongs to kind is filled. toInt relies on token staying null for an
  // unsigned value when it words its range error.
  Kind kind = Kind::kNull;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double d = 0;
  std::string* str = nullptr;          // kString: the text, which may be moved from
  const std::string* token = nullptr;  // kFloat: the number as written
};

// Decodes while the parser reads, so that keys are met in document order
// (a DOM would fold a repeated key onto its first position). The parser is
// iterative and this keeps only a few frames whatever the nesting depth:
// values under ignored keys are skipped by counting brackets.
class Decoder {
 public:
  explicit Decoder(const Fields& top) : top_(top) {}
  // A decoder whose top value is a list of objects.
  Decoder(const Fields& none, const ObjectList& topList) : top_(none), topList_(&topList) {}

  const std::string& error() const { return error_; }

  bool null() { return scalar(Scalar{Kind::kNull}); }
  // No target takes a boolean, so the value is dropped and only the kind goes on, for the error
  // message.
  bool boolean(bool) { return scalar(Scalar{Kind::kBool}); }
  bool number_integer(JSON::number_integer_t v) {
    Scalar s{Kind::kInteger};
    s.i = v;
    return scalar(s);
  }
  bool number_unsigned(JSON::number_unsigned_t v) {
    Scalar s{Kind::kUnsigned};
    s.u = v;
    return scalar(s);
  }
  bool number_float(JSON::number_float_t v, const JSON::string_t& token) {
    Scalar s{Kind::kFloat};
    s.d = v;
    s.token = &token;
    return scalar(s);
  }
  bool string(JSON::string_t& v) {
    Scalar s{Kind::kString};
    s.str = &v;
    return scalar(s);
  }
  // The parser's handler interface demands this callback, though JSON text has no binary values.
  bool binary(JSON::binary_t&) { return fail("json: binary values are not read"); }

  bool start_object(std::size_t) { return open(Kind::kObject); }
  bool start_array(std::size_t) { return open(Kind::kArray); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  // Exact matches are tried over all the fields before folded ones. With fields "Name" and "name",
  // the key "name" selects the second, while "NAME" selects whichever is listed first. In a skip
  // frame fields is empty, so nothing is selected.
  bool key(JSON::string_t& k) {
    Frame& f = frames_.back();
    f.pending = nullptr;
    for (const Field& field : f.fields) {
      if (field.key == k) {
        f.pending = &field;
        return true;
      }
    }
    for (const Field& field : f.fields) {
      if (EqualFoldKey(field.key, k)) {
        f.pending = &field;
        return true;
      }
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    // Drop the library's "[json.exception.parse_error.101] " tag.
    std::string_view what = ex.what();
    // The leading bracket is checked too, so that a message that merely contains "] " further on
    // is not cut.
    if (const std::size_t end = what.find("] "); !what.empty() && what[0] == '[' &&
                                                 end != std::string_view::npos) {
      what.remove_prefix(end + 2);
    }
    return fail("json: " + std::string(what));
  }

 private:
  enum class FrameKind { kObject, kList, kSkip };
  struct Frame {
    FrameKind kind = FrameKind::kSkip;
    Fields fields;                    // kObject: the fields of this object
    const Field* pending = nullptr;   // kObject: the field of the next value
    ObjectList list;                  // kList: where elements go
    std::string key;                  // kList: the list's key, for messages
    // Brackets nested in an ignored value change only this number and push no frame.
    int depth = 0;                    // kSkip: brackets still open
  };

  static Frame objectFrame(Fields fields) {
    Frame f;
    f.kind = FrameKind::kObject;
    f.fields = std::move(fields);
    return f;
  }

  // The first message wins, because it names the cause. The false result is what callers hand back
  // to the parser to stop it.
  bool fail(std::string message) {
    if (error_.empty()) error_ = std::move(message);
    return false;
  }

  bool wrongKind(std::string_view key, const char* want, Kind got) {
    return fail("json: \"" + std::string(key) + "\" must be " + want + ", not " +
                kindName(got));
  }

  // A scalar value in the current position.
  bool scalar(const Scalar& s) {
    // No frame is open, so this scalar is the whole top value. A null is accepted for an object
    // and touches no target, but a list read refuses it.
    if (frames_.empty()) {
      if (topList_ != nullptr) {
        return fail(std::string("json: expected an array, not ") + kindName(s.kind));
      }
      if (s.kind == Kind::kNull) return true;
      return fail(std::string("json: expected an object, not ") + kindName(s.kind));
    }
    Frame& f = frames_.back();
    switch (f.kind) {
      case FrameKind::kSkip: return true;
      case FrameKind::kList:
        if (s.kind == Kind::kNull) {
          static_cast<void>(f.list.add());  // an element left as it was made
          return true;
        }
        return wrongKind(f.key, "a list of objects", s.kind);
      case FrameKind::kObject: break;
    }
    const Field* field = f.pending;
    f.pending = nullptr;
    if (field == nullptr) return true;
    if (s.kind == Kind::kNull) {
      // The assigned value is an empty inner optional, which leaves the outer one engaged. The
      // caller can thus tell an absent key (outer empty) from null (outer holding an empty one)
      // and from a number. The field's nullable flag plays no part here.
      if (auto* const* clearable = std::get_if<Clearable*>(&field->target)) {
        **clearable = std::optional<double>();
        return true;
      }
      return field->nullable || wrongKind(field->key, wanted(field->target), s.kind);
    }
    return assign(*field, s);
  }

  bool assign(const Field& field, const Scalar& s) {
    return std::visit([&](const auto& target) { return store(field.key, s, target); },
                      field.target);
  }

  bool store(std::string_view key, const Scalar& s, double* t) { return toDouble(key, s, t); }
  bool store(std::string_view key, const Scalar& s, std::int64_t* t) { return toInt(key, s, t); }
  bool store(std::string_view key, const Scalar& s, std::string* t) { return toText(key, s, t); }
  bool store(std::string_view key, const Scalar& s, const ObjectList&) {
    return wrongKind(key, "a list of objects", s.kind);
  }
  bool store(std::string_view key, const Scalar& s, const ObjectOf&) {
    return wrongKind(key, "an object", s.kind);
  }
  // Unwraps one optional layer per call: a Clearable goes through optional<double> and then
  // double. Decoding into a local first leaves the target untouched when the value is refused.
  template <class T>
  bool store(std::string_view key, const Scalar& s, std::optional<T>* t) {
    T v{};
    if (!store(key, s, &v)) return false;
    *t = std::move(v);
    return true;
  }

  // Integers beyond 2^53 in magnitude may be rounded: 9007199254740993 is stored as
  // 9007199254740992.
  bool toDouble(std::string_view key, const Scalar& s, double* v) {
    switch (s.kind) {
      case Kind::kInteger: *v = static_cast<double>(s.i); return true;
      case Kind::kUnsigned: *v = static_cast<double>(s.u); return true;
      case Kind::kFloat: *v = s.d; return true;  // the parser refuses overflow
      default: return wrongKind(key, "a number", s.kind);
    }
  }

  // 9223372036854775807 is stored; 9223372036854775808 arrives unsigned and is out of range;
  // 18446744073709551616 arrives as a float whose token has only digits, so it is out of range as
  // well. 1.0 and 1e3 are refused as the wrong kind, although their values are whole.
  bool toInt(std::string_view key, const Scalar& s, std::int64_t* v) {
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (s.kind == Kind::kInteger) {
      *v = s.i;
      return true;
    }
    if (s.kind == Kind::kUnsigned && s.u <= kMax) {
      *v = static_cast<std::int64_t>(s.u);
      return true;
    }
    // The parser hands an integer token beyond 64 bits over as a float.
    if (s.kind == Kind::kUnsigned || (s.kind == Kind::kFloat && isIntegerToken(*s.token))) {
      return fail("json: \"" + std::string(key) + "\" is out of range: " +
                  (s.token != nullptr ? *s.token : std::to_string(s.u)));
    }
    return wrongKind(key, "a whole number", s.kind);
  }

  bool toText(std::string_view key, const Scalar& s, std::string* v) {
    if (s.kind != Kind::kString) return wrongKind(key, "a string", s.kind);
    *v = std::move(*s.str);
    return true;
  }

  // What a field's target takes, for messages.
  static const char* wanted(const Target& t) {
    if (std::holds_alternative<double*>(t) || std::holds_alternative<std::optional<double>*>(t) ||
        std::holds_alternative<Clearable*>(t)) {
      return "a number";
    }
    if (std::holds_alternative<std::int64_t*>(t) ||
        std::holds_alternative<std::optional<std::int64_t>*>(t)) {
      return "a whole number";
    }
    if (std::holds_alternative<ObjectList>(t)) return "a list of objects";
    if (std::holds_alternative<ObjectOf>(t)) return "an object";
    // Only the two text targets get this far. A new alternative in Target needs its own branch
    // above, or its messages will ask for a string.
    return "a string";
  }

  static bool isIntegerToken(std::string_view token) {
    return token.find_first_of(".eE") == std::string_view::npos;
  }

  bool open(Kind kind) {
    if (frames_.empty()) {
      if (topList_ != nullptr) {
        if (kind != Kind::kArray) {
          return fail(std::string("json: expected an array, not ") + kindName(kind));
        }
        // Runs only once the value is known to be an array, so a value of the wrong kind does not
        // empty the list.
        topList_->reset();
        Frame list;
        list.kind = FrameKind::kList;
        list.list = *topList_;
        // A top-level list has no key, so its messages say "array" in that place.
        list.key = "array";
        frames_.push_back(std::move(list));
        return true;
      }
      if (kind != Kind::kObject) {
        return fail(std::string("json: expected an object, not ") + kindName(kind));
      }
      frames_.push_back(objectFrame(top_));
      return true;
    }
    Frame& f = frames_.back();
    if (f.kind == FrameKind::kSkip) {
      ++f.depth;
      return true;
    }
    if (f.kind == FrameKind::kList) {
      if (kind != Kind::kObject) return wrongKind(f.key, "a list of objects", kind);
      // The fields from add may point into the newest element, as those of ListOf do, and a later
      // add may move the elements. That does no harm, since this frame is popped before the next
      // element begins.
      frames_.push_back(objectFrame(f.list.add()));
      return true;
    }
    const Field* field = f.pending;
    f.pending = nullptr;
    if (field == nullptr) {
      Frame skip;
      // Counts the bracket that opened the ignored value. For [{"y":1}] the depth goes 1, 2, 1, 0,
      // and the frame is popped at 0.
      skip.depth = 1;
      frames_.push_back(std::move(skip));
      return true;
    }
    if (const auto* object = std::get_if<ObjectOf>(&field->target)) {
      if (kind != Kind::kObject) return wrongKind(field->key, "an object", kind);
      frames_.push_back(objectFrame(object->open()));
      return true;
    }
    const auto* list = std::get_if<ObjectList>(&field->target);
    // A null list means the target takes a scalar, which no bracket can fill.
    if (list == nullptr || kind != Kind::kArray) {
      return wrongKind(field->key, wanted(field->target), kind);
    }
    list->reset();
    Frame next;
    next.kind = FrameKind::kList;
    next.list = *list;
    next.key = std::string(field->key);
    // Growing frames_ can move the frames, so everything needed from f and field is read before
    // this push.
    frames_.push_back(std::move(next));
    return true;
  }

  // The parser reports only balanced brackets, so a frame is open here. The depth is lowered for
  // skip frames alone; other frames are popped at once.
  bool close() {
    Frame& f = frames_.back();
    if (f.kind == FrameKind::kSkip && --f.depth > 0) return true;
    frames_.pop_back();
    return true;
  }

  // Held by reference, so the caller's fields must outlive the decoder.
  const Fields& top_;
  const ObjectList* topList_ = nullptr;
  std::vector<Frame> frames_;
  std::string error_;
};

// With strict set, the parser also demands the end of the text after the value: {} x passes
// without it and fails with it. Exceptions, including those thrown by the callbacks of the
// targets, become error results here.
Status run(Decoder& decoder, std::string_view text, bool strict) {
  try {
    if (JSON::sax_parse(text.begin(), text.end(), &decoder, JSON::input_format_t::json,
                        strict)) {
      return Status::Ok();
    }
  } catch (const std::bad_alloc&) {
    return Error("json: out of memory");
  } catch (const std::exception& e) {
    return Error(std::string("json: ") + e.what());
  }
  if (decoder.error().empty()) return Error("json: malformed text");
  return Error(decoder.error());
}

Status decode(std::string_view text, const Fields& fields, bool strict) {
  Decoder decoder(fields);
  return run(decoder, text, strict);
}

// The letter that a byte sequence folds to, with its length; 0 for none.
char foldAt(std::string_view s, std::size_t i, std::size_t* len) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  *len = 1;
  if (c >= 'A' && c <= 'Z') return static_cast<char>(c - 'A' + 'a');
  // A zero byte also returns 0, the mark for no letter; EqualFoldKey then compares it as a plain
  // byte, which gives the right answer.
  if (c < 0x80) return static_cast<char>(c);
  // substr stops at the end of the text, so a sequence cut short does not match and falls through
  // to 0.
  if (s.substr(i, 3) == "\xE2\x84\xAA") {  // KELVIN SIGN
    *len = 3;
    return 'k';
  }
  if (s.substr(i, 2) == "\xC5\xBF") {  // LATIN SMALL LETTER LONG S
    *len = 2;
    return 's';
  }
  return 0;
}

}  // namespace

Status ReadFirstValue(std::string_view text, const Fields& fields) {
  return decode(text, fields, /*strict=*/false);
}

Status ReadWholeText(std::string_view text, const Fields& fields) {
  return decode(text, fields, /*strict=*/true);
}

Status ReadFirstList(std::string_view text, const ObjectList& list) {
  // Declared before the decoder, which keeps a reference to it.
  const Fields none;
  Decoder decoder(none, list);
  return run(decoder, text, /*strict=*/false);
}

// The two positions advance separately, since equal letters may differ in length: k takes one byte
// and the Kelvin sign three. Accented letters match only in the same case, because their bytes are
// compared unfolded.
bool EqualFoldKey(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    std::size_t la = 0, lb = 0;
    const char fa = foldAt(a, i, &la);
    const char fb = foldAt(b, j, &lb);
    if (fa == 0 || fb == 0) {
      // Other non-ASCII bytes compare as they are.
      if (a[i] != b[j]) return false;
      ++i;
      ++j;
      continue;
    }
    if (fa != fb) return false;
    i += la;
    j += lb;
  }
  // Both must end together, or a key would equal any longer key that it begins.
  return i == a.size() && j == b.size();
}

}  // namespace tallowen::json
