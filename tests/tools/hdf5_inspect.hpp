// Looks at what is really in an HDF5 file, independent of our reader, and
// writes objects the way other tools write them.
#pragma once

#include <hdf5.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "tools/hdf5_utils.hpp"

namespace pelorix::test_support {

inline std::string type_text(hid_t t) {
  const auto bits = std::to_string(8 * H5Tget_size(t));
  const std::string order = H5Tget_order(t) == H5T_ORDER_LE ? "le" : "be";
  switch (H5Tget_class(t)) {
    case H5T_INTEGER: return (H5Tget_sign(t) == H5T_SGN_2 ? "i" : "u") + bits + order;
    case H5T_FLOAT: return "f" + bits + order;
    case H5T_STRING:
      return std::string(H5Tis_variable_str(t) > 0 ? "vlen-str-" : "fixed-str-") +
             (H5Tget_cset(t) == H5T_CSET_UTF8 ? "utf8" : "ascii");
    case H5T_ENUM: {
      H5Id base(H5Tget_super(t));
      std::string s = "enum<" + type_text(base) + ">{";
      for (int i = 0; i < H5Tget_nmembers(t); ++i) {
        char* name = H5Tget_member_name(t, unsigned(i));
        int64_t v = 0;
        H5Tget_member_value(t, unsigned(i), &v);
        s += std::string(i ? "," : "") + name + "=" + std::to_string(int8_t(v));
        H5free_memory(name);
      }
      return s + "}";
    }
    case H5T_COMPOUND: {
      std::string s = "compound{";
      for (int i = 0; i < H5Tget_nmembers(t); ++i) {
        char* name = H5Tget_member_name(t, unsigned(i));
        H5Id mt(H5Tget_member_type(t, unsigned(i)));
        s += std::string(i ? "," : "") + name + ":" + type_text(mt);
        H5free_memory(name);
      }
      return s + "}";
    }
    default: return "other";
  }
}

inline std::string space_text(hid_t s) {
  if (H5Sget_simple_extent_type(s) == H5S_SCALAR) return "()";
  const int rank = H5Sget_simple_extent_ndims(s);
  std::vector<hsize_t> dims(static_cast<size_t>(rank));
  H5Sget_simple_extent_dims(s, dims.data(), nullptr);
  std::string out = "(";
  for (size_t i = 0; i < dims.size(); ++i) out += (i ? ", " : "") + std::to_string(dims[i]);
  return out + (rank == 1 ? ",)" : ")");
}

// "i64le ()", "vlen-str-utf8 (3,)", ...
inline std::string attr_layout(hid_t obj, const std::string& name) {
  Hdf5Quiet quiet;
  H5Id attr(H5Aopen(obj, name.c_str(), H5P_DEFAULT));
  if (!attr.valid()) return "absent";
  H5Id type(H5Aget_type(attr)), space(H5Aget_space(attr));
  return type_text(type) + " " + space_text(space);
}

// "f64le (800, 800) contiguous", "u16le (2, 3) compact" or
// "f64le (800, 800) chunked (40, 800) shuffle deflate fletcher32".
inline std::string dataset_layout(hid_t grp, const std::string& name) {
  Hdf5Quiet quiet;
  H5Id ds(H5Dopen2(grp, name.c_str(), H5P_DEFAULT));
  if (!ds.valid()) return "absent";
  H5Id type(H5Dget_type(ds)), space(H5Dget_space(ds)), dcpl(H5Dget_create_plist(ds));
  std::string out = type_text(type) + " " + space_text(space);
  switch (H5Pget_layout(dcpl)) {
    case H5D_COMPACT: return out + " compact";
    case H5D_CONTIGUOUS: return out + " contiguous";
    case H5D_CHUNKED: break;
    default: return out + " other";
  }
  hsize_t chunk[H5S_MAX_RANK];
  const int rank = H5Pget_chunk(dcpl, H5S_MAX_RANK, chunk);
  out += " chunked (";
  for (int i = 0; i < rank; ++i) out += (i ? ", " : "") + std::to_string(chunk[i]);
  out += rank == 1 ? ",)" : ")";
  for (int i = 0; i < H5Pget_nfilters(dcpl); ++i) {
    unsigned flags = 0;
    size_t nelmts = 0;
    char filter_name[64];
    switch (H5Pget_filter2(dcpl, unsigned(i), &flags, &nelmts, nullptr, sizeof filter_name, filter_name, nullptr)) {
      case H5Z_FILTER_SHUFFLE: out += " shuffle"; break;
      case H5Z_FILTER_DEFLATE: out += " deflate"; break;
      case H5Z_FILTER_FLETCHER32: out += " fletcher32"; break;
      default: out += " other";
    }
  }
  return out;
}

inline int h5_member_count(hid_t grp) {
  H5G_info_t info{};
  H5Gget_info(grp, &info);
  return int(info.nlinks);
}

inline void write_raw_attr(hid_t obj, const std::string& name, hid_t type, const std::vector<hsize_t>& dims,
                           const void* buf) {
  H5Id space(dims.empty() ? H5Screate(H5S_SCALAR) : H5Screate_simple(int(dims.size()), dims.data(), nullptr));
  H5Id attr(H5Acreate2(obj, name.c_str(), type, space, H5P_DEFAULT, H5P_DEFAULT));
  H5Awrite(attr, type, buf);
}

inline H5Id fixed_string_type(size_t size) {
  H5Id t(H5Tcopy(H5T_C_S1));
  H5Tset_size(t, size);
  H5Tset_strpad(t, H5T_STR_NULLPAD);
  return t;
}

inline void write_vlen_str_attr(hid_t obj, const std::string& name, const std::string& text) {
  H5Id t(H5Tcopy(H5T_C_S1));
  H5Tset_size(t, H5T_VARIABLE);
  H5Tset_cset(t, H5T_CSET_UTF8);
  const char* p = text.c_str();
  write_raw_attr(obj, name, t, {}, &p);
}

// `good` (the bytes of `file`) with a byte in the middle of the object header
// of `object` changed: the header no longer matches its checksum.
inline std::string with_damaged_header(const std::filesystem::path& file, const std::string& good,
                                       const char* object, char flip = 0x21) {
  H5O_info_t info{};
  {
    H5Id h5file = open_hdf5_file(file, H5Mode::ReadOnly);
    if (H5Oget_info_by_name2(h5file, object, &info, H5O_INFO_BASIC | H5O_INFO_HDR, H5P_DEFAULT) < 0)
      throw std::runtime_error(std::string("no object ") + object);
  }
  std::string bytes = good;
  bytes[size_t(info.addr + info.hdr.space.total / 2)] ^= flip;
  return bytes;
}

}  // namespace pelorix::test_support
