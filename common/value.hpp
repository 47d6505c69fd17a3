// Settings values: the one dynamic type of the settings dictionaries, HDF5
// records and application profiles.
#pragma once

#include <complex>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <opencv2/core/mat.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace pelorix {

class Value;
class Dict;
using List = std::vector<Value>;

// Ordered string-keyed dictionary: insertion order is kept, as tabs and files
// rely on it. Settings dictionaries are small, so lookup is a linear scan.
class Dict {
 public:
  using Entry = std::pair<std::string, Value>;
  using iterator = std::vector<Entry>::iterator;
  using const_iterator = std::vector<Entry>::const_iterator;

  Dict() = default;
  Dict(std::initializer_list<Entry> entries);

  bool contains(std::string_view key) const;
  // Throws KeyError naming the key when absent.
  const Value& at(std::string_view key) const;
  Value& at(std::string_view key);
  // Inserts none at the end when absent.
  Value& operator[](std::string_view key);
  const Value* get(std::string_view key) const;
  Value* get(std::string_view key);
  // Replaces in place (keeping the position) or appends.
  void set(std::string_view key, Value value);
  bool erase(std::string_view key);
  void clear() { entries_.clear(); }

  iterator find(std::string_view key);
  const_iterator find(std::string_view key) const;
  iterator begin() { return entries_.begin(); }
  iterator end() { return entries_.end(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  std::vector<std::string> keys() const;

  // Deep equality (arrays compared element-wise).
  bool operator==(const Dict& other) const;

 private:
  std::vector<Entry> entries_;
};

using DictPtr = std::shared_ptr<Dict>;

// none, bool, int64, double, complex, string, list, dict or n-d array.
// int and float stay distinct (2 is not 2.0), as Python's repr shows them.
class Value {
 public:
  enum class Kind { None, Bool, Int, Float, Complex, String, List, Dict, Array };

  Value() = default;
  // cv::Mat moves without throwing but does not say so: without noexcept
  // here, a List or Dict that grows copies every value it holds (every long
  // text) instead of moving it.
  Value(const Value&) = default;
  Value(Value&& other) noexcept : v_(std::move(other.v_)) {}
  Value& operator=(const Value&) = default;
  Value& operator=(Value&& other) noexcept {
    v_ = std::move(other.v_);
    return *this;
  }
  Value(std::nullptr_t) {}
  Value(bool v) : v_(v) {}
  Value(int v) : v_(int64_t{v}) {}
  Value(long v) : v_(int64_t{v}) {}
  Value(long long v) : v_(int64_t(v)) {}
  Value(unsigned v) : v_(int64_t{v}) {}
  Value(unsigned long v) : v_(int64_t(v)) {}
  Value(double v) : v_(v) {}
  Value(std::complex<double> v) : v_(v) {}
  Value(const char* v) : v_(std::string(v)) {}
  Value(std::string v) : v_(std::move(v)) {}
  Value(std::string_view v) : v_(std::string(v)) {}
  Value(List v) : v_(std::move(v)) {}
  Value(Dict v) : v_(std::move(v)) {}
  Value(cv::Mat v) : v_(std::move(v)) {}

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_none() const { return kind() == Kind::None; }
  bool is_bool() const { return kind() == Kind::Bool; }
  bool is_int() const { return kind() == Kind::Int; }
  bool is_float() const { return kind() == Kind::Float; }
  bool is_number() const { return is_bool() || is_int() || is_float(); }
  bool is_complex() const { return kind() == Kind::Complex; }
  bool is_string() const { return kind() == Kind::String; }
  bool is_list() const { return kind() == Kind::List; }
  bool is_dict() const { return kind() == Kind::Dict; }
  bool is_array() const { return kind() == Kind::Array; }

  // Strict accessors: TypeError when the kind differs.
  bool as_bool() const;
  int64_t as_int() const;
  double as_float() const;
  std::complex<double> as_complex() const;
  const std::string& as_string() const;
  const List& as_list() const;
  List& as_list();
  const Dict& as_dict() const;
  Dict& as_dict();
  const cv::Mat& as_array() const;
  cv::Mat& as_array();

  // Conversions with Python's rules: an integer accepts bool, int and a float
  // that is a whole number (a fractional one is a TypeError); a double accepts
  // any number. `what` names the value in the error message.
  int64_t to_int(std::string_view what = "value") const;
  double to_double(std::string_view what = "value") const;
  // Python truth value.
  bool truthy() const;

  // Python's repr: 50.0, 1e-06, True, 'text', [1, 2], {'a': 1}, None.
  std::string repr() const;
  // Python type name: int, float, str, list, dict, ndarray, ...
  std::string type_name() const;

  bool operator==(const Value& other) const;

 private:
  std::variant<std::monostate, bool, int64_t, double, std::complex<double>, std::string, List, Dict,
               cv::Mat>
      v_;
};

std::string repr(const Dict& d);
std::string repr(const List& l);

// numpy's name of an OpenCV element depth: "uint8", "float64", ...
const char* dtype_name(int depth);

// Deep copy: arrays get their own buffer (clone), so the copy can be written.
Value deep_copy(const Value& v);
Dict deep_copy(const Dict& d);

// (rows, columns) and (row, column) pairs as settings hold them.
List int_pair(int64_t a, int64_t b);
List float_triple(double a, double b, double c);
// Reads a two-element list of integers; ValueError naming `what` otherwise.
std::pair<int64_t, int64_t> to_int_pair(const Value& v, std::string_view what);
// Nested lists of numbers (arrays read back from JSON text) as a float64
// array; none when the lists are not a rectangle of numbers.
std::optional<cv::Mat> mat_from_lists(const List& rows);

}  // namespace pelorix
