#include "tools/json_text.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <opencv2/core.hpp>

#include "common/errors.hpp"
#include "common/pyformat.hpp"
#include "tools/array_shape.hpp"
#include "tools/utf8.hpp"

namespace pelorix {

// ---- writing ------------------------------------------------------------------

namespace {

void append_hex4(std::string& out, uint32_t v) {
  static const char digits[] = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += digits[(v >> shift) & 0xF];
}

void dump_string(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    const uint32_t cp = utf8_next(s, i, true);
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (cp >= 0x20 && cp < 0x7F) {
          out += char(cp);
        } else if (cp < 0x10000) {
          append_hex4(out, cp);
        } else {
          const uint32_t v = cp - 0x10000;
          append_hex4(out, 0xD800 | (v >> 10));
          append_hex4(out, 0xDC00 | (v & 0x3FF));
        }
    }
  }
  out += '"';
}

void dump_float(std::string& out, double v) {
  if (std::isnan(v))
    out += "NaN";
  else if (std::isinf(v))
    out += v > 0 ? "Infinity" : "-Infinity";
  else
    out += py_float(v);
}

[[noreturn]] void not_serializable(const char* type) {
  throw TypeError(std::string("Object of type ") + type + " is not JSON serializable");
}

// Layout of containers: compact (", " and ": " on one line, json.dumps's
// default) or indented (each element on its own line, "," at line ends).
struct Layout {
  int indent = -1;  // below 0: compact
  int level = 0;

  Layout deeper() const { return {indent, level + 1}; }
  void open(std::string& out, char bracket) const { out += bracket; }
  void before_element(std::string& out, bool first) const {
    if (indent < 0) {
      if (!first) out += ", ";
      return;
    }
    if (!first) out += ',';
    out += '\n';
    out.append(size_t(indent) * size_t(level + 1), ' ');
  }
  void close(std::string& out, char bracket, bool empty) const {
    if (indent >= 0 && !empty) {
      out += '\n';
      out.append(size_t(indent) * size_t(level), ' ');
    }
    out += bracket;
  }
};

// One level of an array's nested lists; `shape` is the numpy shape (sizes,
// then channels when above one), `pos` walks the float64 copy.
void dump_array_level(std::string& out, const cv::Mat& flat, bool integral, const std::vector<int>& shape,
                      size_t level, size_t& pos, const Layout& layout) {
  if (level == shape.size()) {
    const double v = flat.ptr<double>()[pos++];
    if (integral)
      out += py_int(int64_t(v));
    else
      dump_float(out, v);
    return;
  }
  layout.open(out, '[');
  for (int i = 0; i < shape[level]; ++i) {
    layout.before_element(out, i == 0);
    dump_array_level(out, flat, integral, shape, level + 1, pos, layout.deeper());
  }
  layout.close(out, ']', shape[level] == 0);
}

void dump(std::string& out, const Value& v, const Layout& layout) {
  switch (v.kind()) {
    case Value::Kind::None: out += "null"; return;
    case Value::Kind::Bool: out += v.as_bool() ? "true" : "false"; return;
    case Value::Kind::Int: out += py_int(v.as_int()); return;
    case Value::Kind::Float: dump_float(out, v.as_float()); return;
    case Value::Kind::Complex: not_serializable("complex");
    case Value::Kind::String: dump_string(out, v.as_string()); return;
    case Value::Kind::List: {
      layout.open(out, '[');
      bool first = true;
      for (const auto& e : v.as_list()) {
        layout.before_element(out, first);
        first = false;
        dump(out, e, layout.deeper());
      }
      layout.close(out, ']', first);
      return;
    }
    case Value::Kind::Dict: {
      layout.open(out, '{');
      bool first = true;
      for (const auto& [k, e] : v.as_dict()) {
        layout.before_element(out, first);
        first = false;
        dump_string(out, k);
        out += ": ";
        dump(out, e, layout.deeper());
      }
      layout.close(out, '}', first);
      return;
    }
    case Value::Kind::Array: {
      const cv::Mat& m = v.as_array();
      if (m.type() == CV_64FC2) not_serializable("complex");
      size_t pos = 0;
      dump_array_level(out, array_elements_f64(m), m.depth() <= CV_32S, array_shape(m), 0, pos, layout);
      return;
    }
  }
}

// ---- reading -------------------------------------------------------------------------

class Parser {
 public:
  explicit Parser(std::string_view text, int kept_depth = std::numeric_limits<int>::max())
      : s_(text), kept_depth_(kept_depth) {}

  Value parse_document() {
    skip_ws();
    Value v = parse_value(0);
    skip_ws();
    if (pos_ != s_.size()) error("Extra data", pos_);
    return v;
  }

 private:
  static constexpr int kMaxDepth = 512;

  [[noreturn]] void error(const std::string& msg, size_t at) const {
    size_t line = 1, line_start = 0;
    for (size_t i = 0; i < at && i < s_.size(); ++i)
      if (s_[i] == '\n') ++line, line_start = i + 1;
    throw ValueError(msg + ": line " + std::to_string(line) + " column " + std::to_string(at - line_start + 1) +
                     " (char " + std::to_string(at) + ")");
  }

  void skip_ws() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r'))
      ++pos_;
  }

  bool take(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  Value parse_value(int depth) {
    if (depth > kMaxDepth) error("Nested too deeply", pos_);
    if (pos_ >= s_.size()) error("Expecting value", pos_);
    switch (s_[pos_]) {
      case '"': return parse_string();
      case '{':
      case '[':
        if (depth > kept_depth_) {
          skip_container();
          return Value();
        }
        return s_[pos_] == '{' ? parse_object(depth) : parse_array(depth);
      default: break;
    }
    if (take("null")) return Value();
    if (take("true")) return true;
    if (take("false")) return false;
    if (take("NaN")) return std::nan("");
    if (take("Infinity")) return HUGE_VAL;
    if (take("-Infinity")) return -HUGE_VAL;
    return parse_number();
  }

  Value parse_number() {
    const size_t start = pos_;
    size_t i = pos_;
    auto digits = [&] {
      const size_t from = i;
      while (i < s_.size() && s_[i] >= '0' && s_[i] <= '9') ++i;
      return i > from;
    };
    if (i < s_.size() && s_[i] == '-') ++i;
    if (i < s_.size() && s_[i] == '0')
      ++i;
    else if (!digits())
      error("Expecting value", start);
    bool is_float = false;
    if (i + 1 < s_.size() && s_[i] == '.' && s_[i + 1] >= '0' && s_[i + 1] <= '9') {
      ++i;
      digits();
      is_float = true;
    }
    if (i < s_.size() && (s_[i] == 'e' || s_[i] == 'E')) {
      size_t j = i + 1;
      if (j < s_.size() && (s_[j] == '+' || s_[j] == '-')) ++j;
      if (j < s_.size() && s_[j] >= '0' && s_[j] <= '9') {
        i = j;
        digits();
        is_float = true;
      }
    }
    pos_ = i;
    const char* first = s_.data() + start;
    const char* last = s_.data() + i;
    if (!is_float) {
      int64_t v = 0;
      if (std::from_chars(first, last, v).ec != std::errc())
        throw ValueError("integer out of range: " + std::string(first, last));
      return v;
    }
    double v = 0;
    const auto res = std::from_chars(first, last, v);
    if (res.ec == std::errc::result_out_of_range) {
      // As float() does: overflow gives an infinity, underflow a zero.
      const bool negative = *first == '-';
      const auto e = std::string_view(first, size_t(last - first)).find_first_of("eE");
      const bool tiny = e != std::string_view::npos && first[e + 1] == '-';
      v = tiny ? (negative ? -0.0 : 0.0) : (negative ? -HUGE_VAL : HUGE_VAL);
    }
    return v;
  }

  static void append_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out += char(cp);
    } else if (cp < 0x800) {
      out += char(0xC0 | (cp >> 6));
      out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += char(0xE0 | (cp >> 12));
      out += char(0x80 | ((cp >> 6) & 0x3F));
      out += char(0x80 | (cp & 0x3F));
    } else {
      out += char(0xF0 | (cp >> 18));
      out += char(0x80 | ((cp >> 12) & 0x3F));
      out += char(0x80 | ((cp >> 6) & 0x3F));
      out += char(0x80 | (cp & 0x3F));
    }
  }

  std::optional<uint32_t> hex4(size_t at) const {
    if (at + 4 > s_.size()) return std::nullopt;
    uint32_t v = 0;
    for (size_t k = 0; k < 4; ++k) {
      const char c = s_[at + k];
      v <<= 4;
      if (c >= '0' && c <= '9')
        v |= uint32_t(c - '0');
      else if (c >= 'a' && c <= 'f')
        v |= uint32_t(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        v |= uint32_t(c - 'A' + 10);
      else
        return std::nullopt;
    }
    return v;
  }

  std::string parse_string() {
    const size_t start = pos_++;
    std::string out;
    for (;;) {
      if (pos_ >= s_.size()) error("Unterminated string starting at", start);
      const char c = s_[pos_];
      if (c == '"') {
        ++pos_;
        return out;
      }
      if (static_cast<unsigned char>(c) < 0x20) error("Invalid control character at", pos_);
      if (c != '\\') {
        out += c;
        ++pos_;
        continue;
      }
      if (pos_ + 1 >= s_.size()) error("Unterminated string starting at", start);
      const char e = s_[pos_ + 1];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          auto cp = hex4(pos_ + 2);
          if (!cp) error("Invalid \\uXXXX escape", pos_ + 1);
          pos_ += 6;
          if (*cp >= 0xD800 && *cp <= 0xDBFF && s_.substr(pos_, 2) == "\\u") {
            auto low = hex4(pos_ + 2);
            if (!low) error("Invalid \\uXXXX escape", pos_ + 1);
            if (*low >= 0xDC00 && *low <= 0xDFFF) {
              cp = 0x10000 + ((*cp - 0xD800) << 10) + (*low - 0xDC00);
              pos_ += 6;
            }
          }
          append_utf8(out, *cp);
          continue;
        }
        default: error("Invalid \\escape", pos_);
      }
      pos_ += 2;
    }
  }

  // Passes over the object or array at pos_: brackets must pair up and
  // strings end, nothing else is looked at.
  void skip_container() {
    std::string open;
    while (pos_ < s_.size()) {
      const char c = s_[pos_];
      if (c == '"') {
        const size_t start = pos_++;
        while (pos_ < s_.size() && s_[pos_] != '"') pos_ += s_[pos_] == '\\' ? 2 : 1;
        if (pos_ >= s_.size()) error("Unterminated string starting at", start);
      } else if (c == '{' || c == '[') {
        open += c == '{' ? '}' : ']';
      } else if (c == '}' || c == ']') {
        if (c != open.back()) error("Expecting ',' delimiter", pos_);
        open.pop_back();
        if (open.empty()) {
          ++pos_;
          return;
        }
      }
      ++pos_;
    }
    error("Expecting value", pos_);
  }

  Value parse_object(int depth) {
    ++pos_;
    Dict d;
    skip_ws();
    if (pos_ < s_.size() && s_[pos_] == '}') {
      ++pos_;
      return d;
    }
    for (;;) {
      if (pos_ >= s_.size() || s_[pos_] != '"')
        error("Expecting property name enclosed in double quotes", pos_);
      std::string key = parse_string();
      skip_ws();
      if (pos_ >= s_.size() || s_[pos_] != ':') error("Expecting ':' delimiter", pos_);
      ++pos_;
      skip_ws();
      d.set(key, parse_value(depth + 1));
      skip_ws();
      if (pos_ < s_.size() && s_[pos_] == '}') {
        ++pos_;
        return d;
      }
      if (pos_ >= s_.size() || s_[pos_] != ',') error("Expecting ',' delimiter", pos_);
      ++pos_;
      skip_ws();
    }
  }

  Value parse_array(int depth) {
    ++pos_;
    List l;
    skip_ws();
    if (pos_ < s_.size() && s_[pos_] == ']') {
      ++pos_;
      return l;
    }
    for (;;) {
      l.push_back(parse_value(depth + 1));
      skip_ws();
      if (pos_ < s_.size() && s_[pos_] == ']') {
        ++pos_;
        return l;
      }
      if (pos_ >= s_.size() || s_[pos_] != ',') error("Expecting ',' delimiter", pos_);
      ++pos_;
      skip_ws();
    }
  }

  std::string_view s_;
  size_t pos_ = 0;
  int kept_depth_;
};

}  // namespace

std::string json_dumps(const Value& value) {
  std::string out;
  dump(out, value, Layout{});
  return out;
}

std::string json_dumps(const Value& value, int indent) {
  std::string out;
  dump(out, value, Layout{indent < 0 ? 0 : indent, 0});
  return out;
}

Value json_loads(std::string_view text) { return Parser(text).parse_document(); }

Value json_loads_outline(std::string_view text, int depth) { return Parser(text, depth).parse_document(); }

}  // namespace pelorix
