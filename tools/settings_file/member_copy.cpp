// A top-level member of the settings file copied by value into another
// file, as the rebuild of a file copies its members.
#include "tools/hdf5_internal.hpp"

#include <unordered_map>
#include <vector>

#include "common/errors.hpp"

namespace pelorix::h5detail {

namespace {

// Whether a value of `type` is its bytes alone, with no variable-length part
// and no reference into its file: such a value copies as it is.
bool plain_type(hid_t type) {
  switch (H5Tget_class(type)) {
    case H5T_INTEGER:
    case H5T_FLOAT:
    case H5T_TIME:
    case H5T_BITFIELD:
    case H5T_OPAQUE: return true;
    case H5T_STRING: return H5Tis_variable_str(type) == 0;
    case H5T_COMPOUND: {
      const int n = H5Tget_nmembers(type);
      for (int i = 0; i < n; ++i) {
        H5Id member(H5Tget_member_type(type, unsigned(i)));
        if (!member.valid() || !plain_type(member)) return false;
      }
      return n >= 0;
    }
    case H5T_ENUM:
    case H5T_ARRAY: {
      H5Id base(H5Tget_super(type));
      return base.valid() && plain_type(base);
    }
    default: return false;  // references, variable-length sequences
  }
}

// The values of an attribute or a dataset, read into memory as they are:
// variable-length texts as the library's strings, plain values as their
// bytes. Values holding references or variable-length sequences are not
// copied (RuntimeError).
class Values {
 public:
  // `read(memory_type, buffer)` reads all `n` values of `type`; `what` names
  // the object in errors ("attribute 'A/x'").
  template <class Read>
  Values(hid_t type, hssize_t n, const std::string& what, Read&& read) {
    if (n < 0) fail("cannot read the shape of " + what);
    if (H5Tis_variable_str(type) > 0) {
      memory_type_ = vlen_string_type();
      H5Tset_cset(memory_type_, H5Tget_cset(type));
      texts_.assign(size_t(n), nullptr);
    } else if (plain_type(type)) {
      memory_type_ = H5Id(check(H5Tcopy(type), "cannot copy a type"));
      bytes_.resize(size_t(n) * H5Tget_size(type));
    } else {
      throw RuntimeError(what + " holds references or variable-length data, which are not copied");
    }
    if (n > 0 && read(memory_type_.get(), data()) < 0) fail("cannot read " + what);
  }
  Values(const Values&) = delete;
  Values& operator=(const Values&) = delete;
  ~Values() {
    for (char* t : texts_) H5free_memory(t);
  }

  hid_t memory_type() const { return memory_type_; }
  void* data() { return texts_.empty() ? static_cast<void*>(bytes_.data()) : texts_.data(); }
  // The first text, when these are texts; null otherwise.
  const char* first_text() const { return texts_.empty() ? nullptr : texts_[0]; }
  bool empty() const { return texts_.empty() && bytes_.empty(); }

 private:
  H5Id memory_type_;
  std::vector<char*> texts_;
  std::vector<unsigned char> bytes_;
};

// Writes the open attribute `attr` anew as the attribute `name` of `to`; a
// long variable-length text as the writer stores long texts.
void copy_attribute(hid_t attr, const std::string& name, hid_t to) {
  const std::string what = "attribute '" + join_path(object_path(to), name) + "'";
  H5Id type(check(H5Aget_type(attr), "cannot read attribute type"));
  H5Id space(check(H5Aget_space(attr), "cannot read attribute space"));
  Values values(type, H5Sget_simple_extent_npoints(space), what,
                [&](hid_t memory, void* buffer) { return H5Aread(attr, memory, buffer); });
  if (H5Sget_simple_extent_type(space) == H5S_SCALAR && values.first_text() && is_long_utf8(values.first_text())) {
    write_long_text(to, name, values.first_text());
    return;
  }
  // A transient copy: a type committed in the other file cannot be used here.
  H5Id file_type(check(H5Tcopy(type), "cannot copy attribute type"));
  H5Id copy(check(H5Acreate2(to, name.c_str(), file_type, space, H5P_DEFAULT, H5P_DEFAULT), "cannot create " + what));
  if (!values.empty() && H5Awrite(copy, values.memory_type(), values.data()) < 0) fail("cannot write " + what);
}

// Writes the open dataset `ds` anew as the dataset `name` of `to`, by value:
// its elements as a read reads them, its type, shape and creation list
// (layout, chunks, filters) as they were. The library's object copy walks
// the chunk index, which carries no checksum, and a damaged one kills it.
H5Id copy_dataset(hid_t ds, const std::string& name, hid_t to) {
  const std::string what = "dataset '" + join_path(object_path(to), name) + "'";
  H5Id type(check(H5Dget_type(ds), "cannot read dataset type"));
  H5Id space(check(H5Dget_space(ds), "cannot read dataset space"));
  H5Id dcpl(check(H5Dget_create_plist(ds), "cannot read dataset layout"));
  Values values(type, H5Sget_simple_extent_npoints(space), what, [&](hid_t memory, void* buffer) {
    return H5Dread(ds, memory, H5S_ALL, H5S_ALL, H5P_DEFAULT, buffer);
  });
  H5Id file_type(check(H5Tcopy(type), "cannot copy dataset type"));
  H5Id copy(check(H5Dcreate2(to, name.c_str(), file_type, space, H5P_DEFAULT, dcpl, H5P_DEFAULT),
                  "cannot create " + what));
  if (!values.empty() && H5Dwrite(copy, values.memory_type(), H5S_ALL, H5S_ALL, H5P_DEFAULT, values.data()) < 0)
    fail("cannot write " + what);
  return copy;
}

struct MemberCopy {
  std::vector<std::string>& seen;
  std::unordered_map<haddr_t, std::string> copied;  // object address -> path of its copy

  void attributes(hid_t from, hid_t to) {
    for_each_attribute(from, seen, [&](const std::string& name, hid_t attr) { copy_attribute(attr, name, to); });
  }

  void link(hid_t from, const std::string& name, hid_t to) {
    H5L_info_t info{};
    check(H5Lget_info(from, name.c_str(), &info, H5P_DEFAULT), "cannot read link", name);
    if (info.type == H5L_TYPE_HARD) return object(from, name, info.u.address, to);
    if (info.type != H5L_TYPE_SOFT && info.type != H5L_TYPE_EXTERNAL)
      throw RuntimeError("link '" + join_path(object_path(from), name) + "' is of a kind that is not copied");
    std::vector<char> value(info.u.val_size + 1, '\0');
    check(H5Lget_val(from, name.c_str(), value.data(), value.size(), H5P_DEFAULT), "cannot read link", name);
    if (info.type == H5L_TYPE_SOFT) {
      check(H5Lcreate_soft(value.data(), to, name.c_str(), H5P_DEFAULT, H5P_DEFAULT), "cannot create link", name);
      return;
    }
    unsigned flags = 0;
    const char *file = nullptr, *path = nullptr;
    check(H5Lunpack_elink_val(value.data(), info.u.val_size, &flags, &file, &path), "cannot read link", name);
    check(H5Lcreate_external(file, path, to, name.c_str(), H5P_DEFAULT, H5P_DEFAULT), "cannot create link", name);
  }

  void object(hid_t from, const std::string& name, haddr_t address, hid_t to) {
    if (const auto it = copied.find(address); it != copied.end()) {
      check(H5Lcreate_hard(to, it->second.c_str(), to, name.c_str(), H5P_DEFAULT, H5P_DEFAULT), "cannot create link",
            name);
      return;
    }
    MemberKind kind = MemberKind::None;
    H5Id source = open_member(from, name, &kind);
    if (kind == MemberKind::Group) {
      H5Id group = create_group(to, name);
      copied.emplace(address, object_path(group));
      attributes(source, group);
      for (const Member& m : members(source)) link(source, m.name, group);
      return;
    }
    H5Id copy = copy_dataset(source, name, to);
    copied.emplace(address, object_path(copy));
    attributes(source, copy);
  }
};

}  // namespace

void copy_member(hid_t from, const std::string& name, hid_t to, std::vector<std::string>& seen) {
  Hdf5Quiet quiet;
  // A member whose arrays a load reports damaged is not made whole by a copy.
  check_arrays_of(from, name);
  MemberCopy copy{seen, {}};
  copy.link(from, name, to);
}

}  // namespace pelorix::h5detail
