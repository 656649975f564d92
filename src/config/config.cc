#include "config/config.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <variant>

#include "base/os.h"
#include "json/reader.h"

// toml++ is used header-only and without exceptions, in this file alone. The
// build flags of the packaged library ask for its shared form, which is built
// with exceptions; that form is not used.
#undef TOML_HEADER_ONLY
#undef TOML_SHARED_LIB
#define TOML_HEADER_ONLY 1
#define TOML_SHARED_LIB 0
#define TOML_EXCEPTIONS 0
#include <toml++/toml.h>

namespace tallowen::config {
namespace {

constexpr const char* kFileName = "config.toml";

// The largest integer magnitude that a double holds exactly.
constexpr std::int64_t kMaxExactInteger = 9007199254740991;

using Target = std::variant<std::string*, std::int64_t*, double*>;

struct Field {
  const char* key;
  Target target;
};

// The file's keys in their fixed order; has_api_key is not among them.
std::vector<Field> fieldsOf(types::Config* c) {
  return {{"anthropic_api_key", &c->AnthropicAPIKey}, {"current_weight_kg", &c->CurrentWeightKg},
          {"target_weight_kg", &c->TargetWeightKg},   {"height_cm", &c->HeightCm},
          {"age", &c->Age},                           {"sex", &c->Sex},
          {"activity_level", &c->ActivityLevel},      {"weekly_loss_kg", &c->WeeklyLossKg},
          {"listen_addr", &c->ListenAddr}};
}

const char* kindName(const toml::node& n) {
  switch (n.type()) {
    case toml::node_type::string: return "a string";
    case toml::node_type::integer: return "an integer";
    case toml::node_type::floating_point: return "a float";
    case toml::node_type::boolean: return "a boolean";
    case toml::node_type::date: return "a date";
    case toml::node_type::time: return "a time";
    case toml::node_type::date_time: return "a date-time";
    case toml::node_type::table: return "a table";
    case toml::node_type::array: return "an array";
    default: return "a value";
  }
}

Status wrongKind(const std::string& key, const char* want, const toml::node& got) {
  return Error("toml: \"" + key + "\" must be " + want + ", not " + kindName(got));
}

Status assign(const std::string& key, const toml::node& value, const Target& target) {
  if (auto* s = std::get_if<std::string*>(&target)) {
    if (!value.is_string()) return wrongKind(key, "a string", value);
    **s = value.as_string()->get();
  } else if (auto* i = std::get_if<std::int64_t*>(&target)) {
    if (!value.is_integer()) return wrongKind(key, "an integer", value);
    **i = value.as_integer()->get();
  } else if (auto* d = std::get_if<double*>(&target)) {
    if (value.is_floating_point()) {
      **d = value.as_floating_point()->get();
    } else if (value.is_integer()) {
      const std::int64_t v = value.as_integer()->get();
      if (v > kMaxExactInteger || v < -kMaxExactInteger) {
        return Error("toml: \"" + key + "\" = " + std::to_string(v) +
                     " is too large to be held exactly as a decimal number");
      }
      **d = static_cast<double>(v);
    } else {
      return wrongKind(key, "a number", value);
    }
  }
  return Status::Ok();
}

// Applies the document's top-level keys: an exact key first, else one that
// differs only in letter case. Stops at the first value of the wrong kind.
Status apply(const toml::table& doc, types::Config* out) {
  const std::vector<Field> fields = fieldsOf(out);
  for (auto&& [k, value] : doc) {
    const std::string key(k.str());
    const Field* match = nullptr;
    for (const Field& f : fields) {
      if (key == f.key) match = &f;
    }
    for (std::size_t i = 0; match == nullptr && i < fields.size(); ++i) {
      if (json::EqualFoldKey(key, fields[i].key)) match = &fields[i];
    }
    if (match == nullptr) continue;
    if (Status s = assign(key, value, match->target); !s) return s;
  }
  return Status::Ok();
}

Error sysError(const char* op, const std::string& path) {
  return Error(std::string(op) + " " + path + ": " + ::strerror(errno));
}

Result<std::string> readFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return sysError("open", path);
  std::string text;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Error e = sysError("read", path);
      ::close(fd);
      return e;
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

Status writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return sysError("write", path);
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return Status::Ok();
}

std::string parentOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Writes `text` to a fresh file beside `path` and renames it over `path`,
// so that a crash leaves either the old file or the new one, whole.
Status replaceFile(const std::string& path, const std::string& text) {
  const std::string dir = parentOf(path);
  std::string tmp = base::JoinPath(dir, ".config.toml.XXXXXX");
  const int fd = ::mkstemp(tmp.data());  // created 0600
  if (fd < 0) return sysError("open", tmp);
  Status s = writeAll(fd, text, tmp);
  if (s && ::fsync(fd) != 0) s = sysError("sync", tmp);
  // The data is on disk once fsync succeeded; a failing close loses nothing.
  static_cast<void>(::close(fd));
  if (s && ::rename(tmp.c_str(), path.c_str()) != 0) s = sysError("rename", tmp + " " + path);
  if (!s) {
    // Best effort: the temporary file is ours and worthless now.
    static_cast<void>(::unlink(tmp.c_str()));
    return s;
  }
  // Make the rename itself durable; the file is already complete either way.
  if (const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    static_cast<void>(::fsync(dfd));
    static_cast<void>(::close(dfd));
  }
  return Status::Ok();
}

std::string quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (const char ch : s) {
    const unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

// The shortest digits that read back to `v`; exponent form (two digits at
// least) below 1e-4 and from 1e6 on; ".0" after a bare integer form.
std::string formatDecimal(double v) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  const std::size_t e = sci.find('e');
  std::string_view mant = sci.substr(0, e);
  const int exp = std::atoi(std::string(sci.substr(e + 1)).c_str());

  std::string out;
  if (mant[0] == '-') {
    out += '-';
    mant.remove_prefix(1);
  }
  std::string digits;
  for (const char c : mant) {
    if (c != '.') digits += c;
  }
  if (exp < -4 || exp >= 6) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1, std::string::npos);
    }
    const int mag = exp < 0 ? -exp : exp;
    out += exp < 0 ? "e-" : "e+";
    if (mag < 10) out += '0';
    out += std::to_string(mag);
    return out;
  }
  if (exp < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out += digits;
    return out;
  }
  const std::size_t whole = static_cast<std::size_t>(exp) + 1;
  if (digits.size() <= whole) {
    out += digits;
    out.append(whole - digits.size(), '0');
    out += ".0";
  } else {
    out.append(digits, 0, whole);
    out += '.';
    out.append(digits, whole, std::string::npos);
  }
  return out;
}

}  // namespace

types::Config DefaultConfig() { return types::Config{}; }

Result<std::string> DataDir() { return base::DataDir(); }

Result<std::string> ConfigPath() {
  Result<std::string> dir = DataDir();
  if (!dir) return dir.error();
  return base::JoinPath(*dir, kFileName);
}

Status Load(types::Config* out) {
  *out = DefaultConfig();
  Result<std::string> path = ConfigPath();
  if (!path) return path.error();

  struct stat st {};
  if (::stat(path->c_str(), &st) != 0 && errno == ENOENT) return Status::Ok();
  // Any other outcome of the check is left to the read to report.

  Result<std::string> text = readFile(*path);
  if (!text) return text.error();
  toml::parse_result doc = toml::parse(*text, *path);
  if (!doc) {
    const toml::parse_error& err = doc.error();
    return Error("toml: line " + std::to_string(err.source().begin.line) + ", column " +
                 std::to_string(err.source().begin.column) + ": " +
                 std::string(err.description()));
  }
  if (Status s = apply(doc.table(), out); !s) return s;
  if (out->ListenAddr.empty()) out->ListenAddr = ":8080";
  return Status::Ok();
}

std::string Format(const types::Config& cfg) {
  types::Config copy = cfg;
  std::string out;
  for (const Field& f : fieldsOf(&copy)) {
    out += f.key;
    out += " = ";
    if (auto* s = std::get_if<std::string*>(&f.target)) {
      out += quote(**s);
    } else if (auto* i = std::get_if<std::int64_t*>(&f.target)) {
      out += std::to_string(**i);
    } else {
      out += formatDecimal(*std::get<double*>(f.target));
    }
    out += '\n';
  }
  return out;
}

Status Save(types::Config cfg) {
  Result<std::string> path = ConfigPath();
  if (!path) return path.error();
  if (Status s = base::MakeDirs(parentOf(*path)); !s) return s;
  return replaceFile(*path, Format(cfg));
}

}  // namespace tallowen::config
