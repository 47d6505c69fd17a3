#include "common/value.hpp"

#include <cmath>
#include <cstring>
#include <opencv2/core.hpp>

#include "common/errors.hpp"
#include "common/pyformat.hpp"

namespace pelorix {

// ---- Dict -------------------------------------------------------------------

Dict::Dict(std::initializer_list<Entry> entries) {
  for (const auto& e : entries) set(e.first, e.second);
}

Dict::iterator Dict::find(std::string_view key) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it)
    if (it->first == key) return it;
  return entries_.end();
}

Dict::const_iterator Dict::find(std::string_view key) const {
  for (auto it = entries_.begin(); it != entries_.end(); ++it)
    if (it->first == key) return it;
  return entries_.end();
}

bool Dict::contains(std::string_view key) const { return find(key) != end(); }

const Value& Dict::at(std::string_view key) const {
  auto it = find(key);
  if (it == end()) throw KeyError(std::string(key));
  return it->second;
}

Value& Dict::at(std::string_view key) {
  auto it = find(key);
  if (it == end()) throw KeyError(std::string(key));
  return it->second;
}

Value& Dict::operator[](std::string_view key) {
  auto it = find(key);
  if (it != end()) return it->second;
  entries_.emplace_back(std::string(key), Value());
  return entries_.back().second;
}

const Value* Dict::get(std::string_view key) const {
  auto it = find(key);
  return it == end() ? nullptr : &it->second;
}

Value* Dict::get(std::string_view key) {
  auto it = find(key);
  return it == end() ? nullptr : &it->second;
}

void Dict::set(std::string_view key, Value value) { (*this)[key] = std::move(value); }

bool Dict::erase(std::string_view key) {
  auto it = find(key);
  if (it == end()) return false;
  entries_.erase(it);
  return true;
}

std::vector<std::string> Dict::keys() const {
  std::vector<std::string> out;
  out.reserve(entries_.size());
  for (const auto& e : entries_) out.push_back(e.first);
  return out;
}

bool Dict::operator==(const Dict& other) const {
  // Python dict equality ignores order.
  if (size() != other.size()) return false;
  for (const auto& [k, v] : entries_) {
    const Value* o = other.get(k);
    if (!o || !(*o == v)) return false;
  }
  return true;
}

// ---- Value ------------------------------------------------------------------

namespace {
const char* kind_name(Value::Kind k) {
  switch (k) {
    case Value::Kind::None: return "NoneType";
    case Value::Kind::Bool: return "bool";
    case Value::Kind::Int: return "int";
    case Value::Kind::Float: return "float";
    case Value::Kind::Complex: return "complex";
    case Value::Kind::String: return "str";
    case Value::Kind::List: return "list";
    case Value::Kind::Dict: return "dict";
    case Value::Kind::Array: return "ndarray";
  }
  return "object";
}

[[noreturn]] void wrong_kind(const Value& v, const char* wanted) {
  throw TypeError(std::string("expected ") + wanted + ", got " + v.type_name());
}

bool arrays_equal(const cv::Mat& a, const cv::Mat& b) {
  if (a.type() != b.type() || a.dims != b.dims) return false;
  for (int i = 0; i < a.dims; ++i)
    if (a.size[i] != b.size[i]) return false;
  if (a.empty()) return true;
  const cv::Mat ca = a.isContinuous() ? a : a.clone();
  const cv::Mat cb = b.isContinuous() ? b : b.clone();
  return std::memcmp(ca.data, cb.data, ca.total() * ca.elemSize()) == 0;
}

}  // namespace

std::string Value::type_name() const { return kind_name(kind()); }

bool Value::as_bool() const {
  if (auto p = std::get_if<bool>(&v_)) return *p;
  wrong_kind(*this, "bool");
}
int64_t Value::as_int() const {
  if (auto p = std::get_if<int64_t>(&v_)) return *p;
  wrong_kind(*this, "int");
}
double Value::as_float() const {
  if (auto p = std::get_if<double>(&v_)) return *p;
  wrong_kind(*this, "float");
}
std::complex<double> Value::as_complex() const {
  if (auto p = std::get_if<std::complex<double>>(&v_)) return *p;
  wrong_kind(*this, "complex");
}
const std::string& Value::as_string() const {
  if (auto p = std::get_if<std::string>(&v_)) return *p;
  wrong_kind(*this, "str");
}
const List& Value::as_list() const {
  if (auto p = std::get_if<List>(&v_)) return *p;
  wrong_kind(*this, "list");
}
List& Value::as_list() {
  if (auto p = std::get_if<List>(&v_)) return *p;
  wrong_kind(*this, "list");
}
const Dict& Value::as_dict() const {
  if (auto p = std::get_if<Dict>(&v_)) return *p;
  wrong_kind(*this, "dict");
}
Dict& Value::as_dict() {
  if (auto p = std::get_if<Dict>(&v_)) return *p;
  wrong_kind(*this, "dict");
}
const cv::Mat& Value::as_array() const {
  if (auto p = std::get_if<cv::Mat>(&v_)) return *p;
  wrong_kind(*this, "ndarray");
}
cv::Mat& Value::as_array() {
  if (auto p = std::get_if<cv::Mat>(&v_)) return *p;
  wrong_kind(*this, "ndarray");
}

int64_t Value::to_int(std::string_view what) const {
  switch (kind()) {
    case Kind::Bool: return as_bool() ? 1 : 0;
    case Kind::Int: return as_int();
    case Kind::Float: {
      const double d = as_float();
      if (std::isfinite(d) && d == std::trunc(d) && d >= -9.2233720368547758e18 &&
          d < 9.2233720368547758e18)
        return static_cast<int64_t>(d);
      throw TypeError(std::string(what) + " must be an integer, got " + py_float(d));
    }
    default:
      throw TypeError(std::string(what) + " must be an integer, got " + type_name());
  }
}

double Value::to_double(std::string_view what) const {
  switch (kind()) {
    case Kind::Bool: return as_bool() ? 1.0 : 0.0;
    case Kind::Int: return static_cast<double>(as_int());
    case Kind::Float: return as_float();
    default:
      throw TypeError(std::string(what) + " must be a real number, not " + type_name());
  }
}

bool Value::truthy() const {
  switch (kind()) {
    case Kind::None: return false;
    case Kind::Bool: return as_bool();
    case Kind::Int: return as_int() != 0;
    case Kind::Float: return as_float() != 0.0;
    case Kind::Complex: return as_complex() != std::complex<double>{};
    case Kind::String: return !as_string().empty();
    case Kind::List: return !as_list().empty();
    case Kind::Dict: return !as_dict().empty();
    case Kind::Array: return !as_array().empty();
  }
  return false;
}

std::string Value::repr() const {
  switch (kind()) {
    case Kind::None: return "None";
    case Kind::Bool: return py_bool(as_bool());
    case Kind::Int: return py_int(as_int());
    case Kind::Float: return py_float(as_float());
    case Kind::Complex: {
      const auto c = as_complex();
      std::string im = py_float(c.imag());
      if (im.size() > 2 && im.compare(im.size() - 2, 2, ".0") == 0) im.resize(im.size() - 2);
      std::string re = py_float(c.real());
      if (re.size() > 2 && re.compare(re.size() - 2, 2, ".0") == 0) re.resize(re.size() - 2);
      if (c.real() == 0.0 && !std::signbit(c.real())) return im + "j";
      return "(" + re + (std::signbit(c.imag()) ? "" : "+") + im + "j)";
    }
    case Kind::String: return py_str_repr(as_string());
    case Kind::List: return pelorix::repr(as_list());
    case Kind::Dict: return pelorix::repr(as_dict());
    case Kind::Array: {
      const cv::Mat& m = as_array();
      std::string shape;
      for (int i = 0; i < m.dims; ++i) shape += (i ? ", " : "") + std::to_string(m.size[i]);
      if (m.channels() > 1) shape += ", " + std::to_string(m.channels());
      if (m.dims == 1) shape += ",";
      return "array(shape=(" + shape + "), dtype=" + dtype_name(m.depth()) + ")";
    }
  }
  return "?";
}

bool Value::operator==(const Value& other) const {
  // Numbers compare by value across bool/int/float, as in Python.
  if (is_number() && other.is_number()) {
    if (is_float() || other.is_float()) return to_double() == other.to_double();
    return to_int() == other.to_int();
  }
  if (kind() != other.kind()) return false;
  switch (kind()) {
    case Kind::None: return true;
    case Kind::Complex: return as_complex() == other.as_complex();
    case Kind::String: return as_string() == other.as_string();
    case Kind::List: return as_list() == other.as_list();
    case Kind::Dict: return as_dict() == other.as_dict();
    case Kind::Array: return arrays_equal(as_array(), other.as_array());
    default: return false;
  }
}

const char* dtype_name(int depth) {
  switch (depth) {
    case CV_8U: return "uint8";
    case CV_8S: return "int8";
    case CV_16U: return "uint16";
    case CV_16S: return "int16";
    case CV_32S: return "int32";
    case CV_32F: return "float32";
    case CV_64F: return "float64";
    case CV_16F: return "float16";
    default: return "unknown";
  }
}

std::string repr(const Dict& d) {
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : d) {
    if (!first) out += ", ";
    first = false;
    out += py_str_repr(k) + ": " + v.repr();
  }
  return out + "}";
}

std::string repr(const List& l) {
  std::string out = "[";
  for (size_t i = 0; i < l.size(); ++i) {
    if (i) out += ", ";
    out += l[i].repr();
  }
  return out + "]";
}

Value deep_copy(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::List: {
      List out;
      out.reserve(v.as_list().size());
      for (const auto& e : v.as_list()) out.push_back(deep_copy(e));
      return out;
    }
    case Value::Kind::Dict: return deep_copy(v.as_dict());
    case Value::Kind::Array: {
      // clone() of an empty array loses its shape and type ((0, 2) int32).
      const cv::Mat& a = v.as_array();
      return a.empty() ? cv::Mat(a.dims, a.size.p, a.type()) : a.clone();
    }
    default: return v;
  }
}

Dict deep_copy(const Dict& d) {
  Dict out;
  for (const auto& [k, v] : d) out.set(k, deep_copy(v));
  return out;
}

List int_pair(int64_t a, int64_t b) { return List{Value(a), Value(b)}; }

List float_triple(double a, double b, double c) { return List{Value(a), Value(b), Value(c)}; }

std::optional<cv::Mat> mat_from_lists(const List& rows) {
  if (rows.empty() || !rows[0].is_list()) return std::nullopt;
  const size_t cols = rows[0].as_list().size();
  cv::Mat m(static_cast<int>(rows.size()), static_cast<int>(cols), CV_64F);
  for (size_t r = 0; r < rows.size(); ++r) {
    if (!rows[r].is_list() || rows[r].as_list().size() != cols) return std::nullopt;
    for (size_t c = 0; c < cols; ++c) {
      const Value& x = rows[r].as_list()[c];
      if (!x.is_number()) return std::nullopt;
      m.at<double>(int(r), int(c)) = x.to_double();
    }
  }
  return m;
}

std::pair<int64_t, int64_t> to_int_pair(const Value& v, std::string_view what) {
  if (v.is_list() && v.as_list().size() == 2)
    return {v.as_list()[0].to_int(what), v.as_list()[1].to_int(what)};
  if (v.is_array() && v.as_array().total() == 2) {
    cv::Mat m;
    v.as_array().reshape(1, 1).convertTo(m, CV_64F);
    const double a = m.at<double>(0), b = m.at<double>(1);
    return {Value(a).to_int(what), Value(b).to_int(what)};
  }
  throw ValueError(std::string(what) + " must be a (rows, columns) pair, got " + v.repr());
}

}  // namespace pelorix
