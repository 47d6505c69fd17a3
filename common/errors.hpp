// Exception kinds, named after the Python kinds that callers tell apart.
#pragma once

#include <stdexcept>
#include <string>

namespace pelorix {

class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  virtual const char* kind() const noexcept { return "Exception"; }
};

#define PELORIX_ERROR_KIND(Name, Base)                            \
  class Name : public Base {                                      \
   public:                                                        \
    using Base::Base;                                             \
    const char* kind() const noexcept override { return #Name; } \
  };

PELORIX_ERROR_KIND(ValueError, Error)
PELORIX_ERROR_KIND(TypeError, Error)
PELORIX_ERROR_KIND(RuntimeError, Error)
PELORIX_ERROR_KIND(IndexError, Error)
PELORIX_ERROR_KIND(AttributeError, Error)
PELORIX_ERROR_KIND(OverflowError, Error)
PELORIX_ERROR_KIND(NotImplementedError, RuntimeError)
PELORIX_ERROR_KIND(TimeoutError, Error)
PELORIX_ERROR_KIND(OSError, Error)
PELORIX_ERROR_KIND(FileNotFoundError, OSError)
// A file another program holds for longer than it is waited for.
PELORIX_ERROR_KIND(InUseError, OSError)

#undef PELORIX_ERROR_KIND

// Python's KeyError shows its key quoted: KeyError: 'pixel_size'.
class KeyError : public Error {
 public:
  explicit KeyError(const std::string& key) : Error("'" + key + "'"), key_(key) {}
  const char* kind() const noexcept override { return "KeyError"; }
  const std::string& key() const { return key_; }

 private:
  std::string key_;
};

}  // namespace pelorix
