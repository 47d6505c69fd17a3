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

// Writes the open attribute `attr` anew as the attribute `name` of `to`; a
// long variable-length text as the writer stores long texts.
void copy_attribute(hid_t attr, const std::string& name, hid_t to) {
  const auto where = [&] { return join_path(object_path(to), name); };
  H5Id type(check(H5Aget_type(attr), "cannot read attribute type"));
  H5Id space(check(H5Aget_space(attr), "cannot read attribute space"));
  const hssize_t n = H5Sget_simple_extent_npoints(space);
  if (n < 0) fail("cannot read the shape of attribute '" + where() + "'");
  // A transient copy: a type committed in the other file cannot be used here.
  H5Id file_type(check(H5Tcopy(type), "cannot copy attribute type"));
  const auto create = [&] {
    return H5Id(check(H5Acreate2(to, name.c_str(), file_type, space, H5P_DEFAULT, H5P_DEFAULT),
                      "cannot create attribute '" + where() + "'"));
  };
  if (H5Tis_variable_str(type) > 0) {
    H5Id mem = vlen_string_type();
    H5Tset_cset(mem, H5Tget_cset(type));
    struct Texts {
      std::vector<char*> p;
      ~Texts() {
        for (char* t : p) H5free_memory(t);
      }
    } texts{std::vector<char*>(size_t(n), nullptr)};
    if (n > 0 && H5Aread(attr, mem, texts.p.data()) < 0) fail("cannot read attribute '" + where() + "'");
    if (H5Sget_simple_extent_type(space) == H5S_SCALAR && texts.p[0] && is_long_utf8(texts.p[0])) {
      write_long_text(to, name, texts.p[0]);
      return;
    }
    H5Id copy = create();
    if (n > 0 && H5Awrite(copy, mem, texts.p.data()) < 0) fail("cannot write attribute '" + where() + "'");
    return;
  }
  if (!plain_type(type))
    throw RuntimeError("attribute '" + where() + "' holds references or variable-length data, which are not copied");
  std::vector<unsigned char> bytes(size_t(n) * H5Tget_size(type));
  if (n > 0 && H5Aread(attr, type, bytes.data()) < 0) fail("cannot read attribute '" + where() + "'");
  H5Id copy = create();
  if (n > 0 && H5Awrite(copy, type, bytes.data()) < 0) fail("cannot write attribute '" + where() + "'");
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
    // A dataset's data as stored: chunks, filters and checksums unchanged.
    H5Id ocpypl(check(H5Pcreate(H5P_OBJECT_COPY), "cannot create an object copy list"));
    check(H5Pset_copy_object(ocpypl, H5O_COPY_WITHOUT_ATTR_FLAG), "cannot set up the copy of", name);
    check(H5Ocopy(from, name.c_str(), to, name.c_str(), ocpypl, H5P_DEFAULT), "cannot copy",
          join_path(object_path(from), name));
    H5Id copy(H5Oopen(to, name.c_str(), H5P_DEFAULT));
    if (!copy.valid()) fail("cannot open the copy of '" + join_path(object_path(from), name) + "'");
    copied.emplace(address, object_path(copy));
    attributes(source, copy);
  }
};

}  // namespace

void copy_member(hid_t from, const std::string& name, hid_t to, std::vector<std::string>& seen) {
  Hdf5Quiet quiet;
  MemberCopy copy{seen, {}};
  copy.link(from, name, to);
}

}  // namespace pelorix::h5detail
