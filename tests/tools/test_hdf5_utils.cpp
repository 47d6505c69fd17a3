/*
 * Checks how Dict values are turned into HDF5 attributes, datasets and groups, and how they are
 * read back. The fixture gives each test a new file; its write and read helpers run the two
 * conversions on the root group, and the results are compared by value or by the layout found in
 * the file. Some tests build or delete objects with plain HDF5 calls, to give the reader forms
 * that the writer does not leave behind. One global steers the replaced filter check for the whole
 * process, so a test that sets it must put back -1. Tests that open the file again by its path
 * close root and file first.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>

#include "common/errors.hpp"
#include "hdf5_inspect.hpp"
#include "settings_fixtures.hpp"
#include "tools/hdf5_utils.hpp"

using namespace pelorix;
using namespace pelorix::test_support;

// Stands in for the library's filter check, so that a test can take a filter
// away; every other question goes to the library.
static std::atomic<int> g_missing_filter{-1};
// C linkage gives this function the exact symbol name of the library's own check, which is what
// lets it stand in for it.
extern "C" htri_t H5Zfilter_avail(H5Z_filter_t id) {
  // No filter has the id -1, so the starting value takes nothing away.
  if (id == g_missing_filter.load()) return 0;
  using Check = htri_t (*)(H5Z_filter_t);
  // RTLD_NEXT searches the objects after this one; a plain lookup by name could find this very
  // function and recurse without end. The static keeps the search to the first call.
  static const auto library = reinterpret_cast<Check>(dlsym(RTLD_NEXT, "H5Zfilter_avail"));
  return library(id);
}

namespace {

// GoogleTest builds a new fixture object for each test, so nothing stored by one test is seen by
// the next. The members depend on their order: file needs dir and root needs file when they are
// set up, and they are destroyed in reverse, root first.
class Hdf5Mapping : public ::testing::Test {
 protected:
  // With no arguments the result holds just what is stored under root, because the merge starts
  // from an empty dictionary. Pass data to test the merge itself.
  Dict read(const Dict& data = {}, bool overwrite = false) {
    return SaveAsHDF5::populate_dict_from_hdf5_group(root, data, overwrite);
  }
  // The overwrite flag has no default here, so each test has to say which of the two rules it
  // relies on.
  void write(const Dict& info, bool overwrite) { SaveAsHDF5::populate_hdf5_group_from_dict(root, info, overwrite); }
  // The path starts at the file and not at root, so both "sub" and "/1234/camera_settings" work.
  H5Id group(const std::string& path) { return open_hdf5_group(file, path); }

  ScratchDir dir;
  H5Id file = create_hdf5_file(dir / "t.h5");
  H5Id root = open_hdf5_group(file, "/");
};

// Fills a matrix row by row with start, start + 1 and so on, counting each channel as a column of
// its own: mat(2, 3, CV_8UC3) holds 1 to 18 and its first pixel is 1, 2, 3. No two elements are
// equal as long as the values fit the type, so a swapped row or column shows up in a comparison.
cv::Mat mat(int rows, int cols, int type, double start = 1) {
  cv::Mat m(rows, cols, type);
  cv::Mat f(rows, cols * m.channels(), CV_64F);
  for (int i = 0; i < f.rows * f.cols; ++i) f.at<double>(i / f.cols, i % f.cols) = start + i;
  // The conversion changes the depth only and keeps the channels of its source, so the wide
  // single-channel matrix must first be reshaped to the wanted channel count.
  f.reshape(m.channels(), rows).convertTo(m, type);
  return m;
}

// Returns two channels, real then imaginary. The real part counts up from 1 and the imaginary part
// from -5, so they differ by 6 in each element and exchanged halves cannot pass as equal.
cv::Mat complex_mat(int rows, int cols) {
  cv::Mat re = mat(rows, cols, CV_64F, 1), im = mat(rows, cols, CV_64F, -5), c;
  cv::merge(std::vector<cv::Mat>{re, im}, c);
  return c;
}

}  // namespace

// Writes one dictionary with many kinds of value and reads it back. The expected side is as_stored
// of the same dictionary, apart from two lists whose stored form is spelled out by hand.
TEST_F(Hdf5Mapping, EveryValueKindRoundTrips) {
  const int dims3[] = {2, 3, 4};
  // Several values sit where a careless conversion would lose something: -9007199254740993 is one
  // step past what a double can hold exactly, the texts contain two- and three-byte UTF-8
  // characters, -70000 does not fit 16 bits, and bad_pixels has columns but no rows.
  const Dict info{
      {"text", "Kamera \xc3\xa9\xe2\x82\xac"},
      {"empty_text", ""},
      {"int", 42},
      {"negative", int64_t(-9007199254740993)},
      {"float", 3.45e-06},
      {"nan", std::nan("")},
      {"inf", -std::numeric_limits<double>::infinity()},
      {"yes", true},
      {"no", false},
      {"complex", std::complex<double>(0.1, -2.0)},
      {"ints", List{720, 540}},
      {"mixed_numbers", List{1, 2.5, true}},
      {"bools", List{true, false, true}},
      {"texts", List{"red", "gr\xc3\xbcn", ""}},
      {"matrix", List{float_triple(1, 0, 0), float_triple(0, 1, 0)}},
      {"complexes", List{std::complex<double>(1, 2), 3.0}},
      {"empty_list", List{}},
      {"empty_dict", Dict{}},
      {"nested", Dict{{"deeper", Dict{{"x", 1}}}, {"arr", mat(2, 2, CV_64F)}}},
      {"u8", mat(3, 4, CV_8U)},
      {"i8", mat(2, 2, CV_8S, -2)},
      {"u16", mat(2, 3, CV_16U, 1020)},
      {"i16", mat(2, 3, CV_16S, -300)},
      {"i32", mat(5, 2, CV_32S, -70000)},
      {"f32", mat(2, 2, CV_32F, 0.25)},
      {"f64", mat(4, 3, CV_64F, 0.5)},
      {"f16", mat(2, 2, CV_16F, 0.5)},
      {"rgb", mat(2, 3, CV_8UC3)},
      {"cube", cv::Mat(3, dims3, CV_64F, cv::Scalar(2.5))},
      {"psf", complex_mat(3, 5)},
      {"bad_pixels", cv::Mat(0, 2, CV_32S)},
      {"unset", Value()},
  };
  write(info, true);
  const Dict back = read();
  const Value expected = as_stored(info);

  Dict want = expected.as_dict();
  // Lists of numbers take the widest kind; arrays in lists stay nested lists.
  want.set("mixed_numbers", float_triple(1, 2.5, 1));
  // One array has one element type, so the plain 3.0 next to a complex number comes back as 3 +
  // 0i.
  want.set("complexes", List{std::complex<double>(1, 2), std::complex<double>(3, 0)});
  // The loop below looks up wanted keys only and would not notice an extra one, so the sizes are
  // compared as well.
  EXPECT_EQ(back.size(), want.size());
  for (const auto& [key, value] : want) {
    // A missing key gives a null pointer; the ASSERT ends the test before it is dereferenced.
    const Value* got = back.get(key);
    ASSERT_TRUE(got) << key;
    EXPECT_TRUE(same_value(*got, value)) << key << ": " << got->repr() << " vs " << value.repr();
  }
}

// A round trip would still pass if writer and reader changed their format together. This test
// therefore pins the stored types and shapes themselves, which existing files depend on.
TEST_F(Hdf5Mapping, FileLayoutFollowsTheSettingsFormat) {
  write(Dict{{"text", "abc"},
             {"int", 5},
             {"float", 1.5},
             {"flag", true},
             {"z", std::complex<double>(1, 2)},
             {"pair", int_pair(720, 540)},
             {"floats", List{1, 2.5}},
             {"flags", List{true, false}},
             {"names", List{"a", "b", "c"}},
             {"matrix", List{List{1, 2, 3}, List{4, 5, 6}}},
             {"u16", mat(2, 3, CV_16U)},
             {"f32", mat(4, 5, CV_32F)},
             {"psf", complex_mat(2, 2)},
             {"sub", Dict{{"k", 1}}}},
        true);
  // Plain values and lists become attributes with one element type each: the list of 1 and 2.5 is
  // stored as doubles, flags as an 8-bit enum with the names FALSE and TRUE, and equally long
  // inner lists as a second dimension.
  const std::pair<const char*, const char*> attrs[] = {
      {"text", "vlen-str-utf8 ()"},
      {"int", "i64le ()"},
      {"float", "f64le ()"},
      {"flag", "enum<i8le>{FALSE=0,TRUE=1} ()"},
      {"z", "compound{r:f64le,i:f64le} ()"},
      {"pair", "i64le (2,)"},
      {"floats", "f64le (2,)"},
      {"flags", "enum<i8le>{FALSE=0,TRUE=1} (2,)"},
      {"names", "vlen-str-utf8 (3,)"},
      {"matrix", "i64le (2, 3)"},
  };
  for (const auto& [name, layout] : attrs) EXPECT_EQ(attr_layout(root, name), layout) << name;
  // Small arrays live in their checksummed object header.
  EXPECT_EQ(dataset_layout(root, "u16"), "u16le (2, 3) compact");
  EXPECT_EQ(dataset_layout(root, "f32"), "f32le (4, 5) compact");
  // A complex matrix is split into two datasets with the suffixes _real and _imag, and nothing is
  // stored under the bare key.
  EXPECT_EQ(dataset_layout(root, "psf_real"), "f64le (2, 2) compact");
  EXPECT_EQ(dataset_layout(root, "psf_imag"), "f64le (2, 2) compact");
  EXPECT_EQ(dataset_layout(root, "psf"), "absent");
  EXPECT_EQ(attr_layout(group("sub"), "k"), "i64le ()");
}

// The fixed seed makes calls with the same size return the same plane, so a test can build the
// expected value a second time. The random low bits of the doubles leave deflate little to remove.
cv::Mat noisy_plane(int rows, int cols, uint64_t seed = 1) {
  cv::Mat m(rows, cols, CV_64F);
  cv::RNG(seed).fill(m, cv::RNG::UNIFORM, 0.5, 1.5);
  return m;
}

// Gains that change by row, in quarter steps: packs well, but not uniform.
cv::Mat smooth_plane(int rows, int cols) {
  // The rows repeat with a period of seven: row 0 holds 1.0, row 6 holds 2.5 and row 7 is back at
  // 1.0.
  cv::Mat m(rows, cols, CV_64F);
  for (int r = 0; r < rows; ++r) m.row(r).setTo(1.0 + 0.25 * (r % 7));
  return m;
}

// Large arrays are stored in chunks, each with a Fletcher-32 checksum, packed
// with shuffle and deflate where that pays (uniform gains, pixel lists) and
// not where it does not (noisy floats, random bytes); all read back exactly,
// also where a whole chunk holds zeros, which a read gives for a chunk it
// cannot find (packed, unpacked, a short last chunk of three dimensions).
TEST_F(Hdf5Mapping, LargeArraysAreStoredInChecksummedChunks) {
  // The raw sizes are 24000 bytes for bad_pixels, 360000 for rgb and 400000 for line, so the first
  // fits in one chunk and the other two need two chunks each.
  cv::Mat bad_pixels(3000, 2, CV_32S), rgb(300, 400, CV_8UC3), line(100000, 1, CV_32F);
  cv::RNG rng(5);
  // Values below 2592 leave the two upper bytes of each 32-bit number zero. Shuffle groups those
  // bytes together, which is why this list packs although it is random.
  rng.fill(bad_pixels, cv::RNG::UNIFORM, 0, 2592);
  rng.fill(rgb, cv::RNG::UNIFORM, 0, 256);
  rng.fill(line, cv::RNG::UNIFORM, 0.0, 1.0);
  // The clone is needed because copies of a cv::Mat share their pixels; without it, blackening
  // rows of rgb_dark would change rgb too.
  cv::Mat smooth_dark = smooth_plane(800, 800), noisy_dark = noisy_plane(800, 800), rgb_dark = rgb.clone();
  // With 40 rows to a chunk, rows 760 to 799 are exactly the last chunk of the packed plane.
  // Below, rows 0 to 39 are the first chunk of the unpacked one, and rows 218 to 299 the short
  // last chunk of the colour image.
  smooth_dark.rowRange(760, 800).setTo(0.0);
  noisy_dark.rowRange(0, 40).setTo(0.0);
  rgb_dark.rowRange(218, 300).setTo(cv::Scalar::all(0));
  const Dict info{{"ones", cv::Mat(800, 800, CV_64F, cv::Scalar(1.0))},
                  {"smooth", smooth_plane(800, 800)},
                  {"noisy", noisy_plane(800, 800)},
                  {"bad_pixels", bad_pixels},
                  {"rgb", rgb},
                  {"line", line},
                  {"smooth_dark", smooth_dark},
                  {"noisy_dark", noisy_dark},
                  {"rgb_dark", rgb_dark}};
  write(info, true);
  // The chunk heights agree with as many whole rows as fit into 262144 bytes. A row of 800 doubles
  // has 6400 bytes, so 40 rows take 256000 and 41 would take 262400; a colour row has 1200 bytes,
  // so 218 rows take 261600; 65536 floats take exactly 262144.
  const std::pair<const char*, const char*> layouts[] = {
      {"ones", "f64le (800, 800) chunked (40, 800) shuffle deflate fletcher32"},
      {"smooth", "f64le (800, 800) chunked (40, 800) shuffle deflate fletcher32"},
      {"noisy", "f64le (800, 800) chunked (40, 800) fletcher32"},
      {"bad_pixels", "i32le (3000, 2) chunked (3000, 2) shuffle deflate fletcher32"},
      {"rgb", "u8le (300, 400, 3) chunked (218, 400, 3) fletcher32"},
      {"line", "f32le (100000, 1) chunked (65536, 1) fletcher32"},
  };
  for (const auto& [name, layout] : layouts) EXPECT_EQ(dataset_layout(root, name), layout) << name;
  // A plane of uniform gains is its fill value alone; a smooth one shrinks.
  H5Id ones(H5Dopen2(root, "ones", H5P_DEFAULT)), smooth(H5Dopen2(root, "smooth", H5P_DEFAULT));
  // Zero stored bytes mean that no chunk was written at all; a read then gets the value 1.0 from
  // the dataset's fill value.
  EXPECT_EQ(H5Dget_storage_size(ones), 0u);
  // The raw plane has 800 * 800 * 8 = 5120000 bytes, so this bound asks for less than 4 percent of
  // it.
  EXPECT_LT(H5Dget_storage_size(smooth), 200000u);

  const Dict back = read();
  for (const auto& [key, value] : info) EXPECT_TRUE(same_value(back.at(key), as_stored(value))) << key;
}

// A library without one of the filters stores large arrays contiguous, as
// files were written before, and reads them back the same.
TEST_F(Hdf5Mapping, WithoutTheFiltersLargeArraysAreContiguous) {
  const cv::Mat plane = noisy_plane(400, 400);
  // Each filter is taken away alone. Noisy data is stored with the checksum only, yet a missing
  // shuffle or deflate also leads to contiguous storage, so the writer wants all three before it
  // chunks anything.
  for (H5Z_filter_t missing : {H5Z_FILTER_SHUFFLE, H5Z_FILTER_DEFLATE, H5Z_FILTER_FLETCHER32}) {
    SCOPED_TRACE(missing);
    g_missing_filter = missing;
    write(Dict{{"plane", plane}}, true);
    // The global outlives this test, so it is put back at once. Only the write runs without the
    // filter; the layout check and the read ask the library again.
    g_missing_filter = -1;
    EXPECT_EQ(dataset_layout(root, "plane"), "f64le (400, 400) contiguous");
    EXPECT_TRUE(same_value(read().at("plane"), plane));
  }
}

// Damaged array data is reported, never read as numbers: byte flips at the
// start, middle and end of the first, middle and last chunk of each packed
// and unpacked plane, and inside the header holding a small array.
TEST_F(Hdf5Mapping, DamagedArrayDataIsReportedNotRead) {
  write(Dict{{"smooth", smooth_plane(800, 800)}, {"noisy", noisy_plane(800, 800)}, {"small", mat(3, 4, CV_64F)}},
        true);
  // A run of bytes in the file that holds one chunk or one object header, with the dataset name
  // that the error must mention.
  struct Region {
    std::string dataset;
    haddr_t address;
    hsize_t size;
  };
  std::vector<Region> regions;
  for (const char* name : {"smooth", "noisy"}) {
    H5Id ds(H5Dopen2(root, name, H5P_DEFAULT));
    H5Id space(H5Dget_space(ds));
    hsize_t n = 0;
    ASSERT_GE(H5Dget_num_chunks(ds, space, &n), 0) << name;
    // Each plane has 800 / 40 = 20 chunks, so the indices are 0, 10 and 19.
    for (hsize_t idx : {hsize_t(0), n / 2, n - 1}) {
      // HDF5 writes one offset per dimension, so this array fits two-dimensional datasets only.
      hsize_t offset[2];
      unsigned mask = 0;
      haddr_t address = 0;
      hsize_t size = 0;
      // The size reported here is the stored one, after packing. The flip positions derived from
      // it therefore stay inside the chunk's bytes for the packed plane as well.
      ASSERT_GE(H5Dget_chunk_info(ds, space, idx, offset, &mask, &address, &size), 0);
      regions.push_back({name, address, size});
    }
  }
  H5O_info_t small{};
  ASSERT_GE(H5Oget_info_by_name2(root, "small", &small, H5O_INFO_ALL, H5P_DEFAULT), 0);
  // The 96 data bytes of this array lie in its object header, so the header as a whole is the
  // region to damage.
  regions.push_back({"small", small.addr, small.hdr.space.total});
  // Both handles are closed before the bytes are read, so that data still held in HDF5's buffers
  // has reached the disk.
  root.close();
  file.close();
  const std::string good = read_file(dir / "t.h5");

  // Seven regions with three positions each give 21 damaged files.
  for (const auto& r : regions) {
    for (hsize_t at : {hsize_t(0), r.size / 2, r.size - 1}) {
      SCOPED_TRACE(r.dataset + " +" + std::to_string(at));
      // Each round starts from the good bytes, so exactly one byte is wrong in the file under
      // test.
      std::string bytes = good;
      // XOR with a non-zero constant changes the byte whatever its value was; writing a fixed
      // value could leave it as it is.
      bytes[size_t(r.address + at)] ^= 0x5a;
      write_file_bytes(dir / "m.h5", bytes);
      // Opening is kept outside the try block: the damage must be reported by the read, and a
      // failure to open would fail the test.
      H5Id f = open_hdf5_file(dir / "m.h5", H5Mode::ReadOnly);
      H5Id g = open_hdf5_group(f, "/");
      try {
        SaveAsHDF5::populate_dict_from_hdf5_group(g, Dict{});
        // ADD_FAILURE records the failure and goes on, so the other positions are still tried;
        // FAIL would leave the test at the first one.
        ADD_FAILURE() << "damaged data was read";
      } catch (const Error& e) {
        EXPECT_NE(std::string(e.what()).find(r.dataset), std::string::npos) << e.what();
      }
    }
  }
}

TEST_F(Hdf5Mapping, OverwriteDecidesWhetherStoredValuesAreReplaced) {
  write(Dict{{"gain", 1}, {"arr", mat(2, 2, CV_64F)}, {"sub", Dict{{"a", 1}, {"b", 2}}}}, true);

  // Without overwrite the stored gain and the 2x2 array stand, while the group is merged key by
  // key: a keeps 1, c is added. The arrays differ in shape so that the row count tells which one
  // is stored.
  write(Dict{{"gain", 2}, {"arr", mat(3, 3, CV_64F)}, {"sub", Dict{{"a", 9}, {"c", 3}}}, {"new", 5}}, false);
  Dict d = read();
  EXPECT_EQ(d.at("gain").as_int(), 1);
  EXPECT_EQ(d.at("arr").as_array().rows, 2);
  EXPECT_TRUE(same_value(d.at("sub"), Dict{{"a", 1}, {"b", 2}, {"c", 3}}));
  EXPECT_EQ(d.at("new").as_int(), 5);

  write(Dict{{"gain", 2}, {"arr", mat(3, 3, CV_64F)}, {"sub", Dict{{"a", 9}}}}, true);
  d = read();
  EXPECT_EQ(d.at("gain").as_int(), 2);
  EXPECT_EQ(d.at("arr").as_array().rows, 3);
  // A dictionary merges into the stored group: keys it lacks stay.
  EXPECT_TRUE(same_value(d.at("sub"), Dict{{"a", 9}, {"b", 2}, {"c", 3}}));
}

TEST_F(Hdf5Mapping, NoneRemovesEveryStoredFormOnlyWithOverwrite) {
  write(Dict{{"gain", 1}, {"arr", mat(2, 2, CV_64F)}, {"psf", complex_mat(2, 2)}, {"sub", Dict{{"a", 1}}}}, true);
  const Dict none_of_them{{"gain", Value()}, {"arr", Value()}, {"psf", Value()}, {"sub", Value()}};
  write(none_of_them, false);
  // The count is four and not five because the two halves of psf are read back as one key.
  EXPECT_EQ(read().size(), 4u);
  write(none_of_them, true);
  EXPECT_TRUE(read().empty());
  // The reader skips a half without its partner, so an empty dictionary does not prove that both
  // are gone. The file itself is asked.
  EXPECT_EQ(dataset_layout(root, "psf_real"), "absent");
}

// A key that changes form must not leave its old form behind, where it would
// shadow the new value on the next load (attributes are read last).
TEST_F(Hdf5Mapping, NoStaleObjectShadowsANewerValueOfTheSameKey) {
  // One key written twice in different forms; both writes use overwrite.
  struct Case {
    const char* name;
    Value before, after;
  };
  const Case cases[] = {
      {"number then array", 1.5, mat(2, 2, CV_64F)},
      {"array then number", mat(2, 2, CV_64F), 1.5},
      {"number then dict", 7, Dict{{"x", 1}}},
      {"dict then number", Dict{{"x", 1}}, 7},
      {"complex then array", complex_mat(2, 2), mat(2, 2, CV_64F)},
      {"complex then number", complex_mat(2, 2), 3},
      {"array then complex", mat(2, 2, CV_64F), complex_mat(2, 2)},
      {"dict then complex", Dict{{"x", 1}}, complex_mat(2, 2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A directory and file for each case keep the leftovers of one case out of the next.
    ScratchDir local;
    H5Id f = create_hdf5_file(local / "s.h5");
    H5Id g = open_hdf5_group(f, "/");
    SaveAsHDF5::populate_hdf5_group_from_dict(g, Dict{{"key", c.before}}, true);
    SaveAsHDF5::populate_hdf5_group_from_dict(g, Dict{{"key", c.after}}, true);
    const Dict back = SaveAsHDF5::populate_dict_from_hdf5_group(g, Dict{});
    // A key left over in another form, such as a complex pair beside a new array, would be read
    // under the same name. The size alone cannot show that, so the value is compared too.
    EXPECT_EQ(back.size(), 1u) << repr(back);
    EXPECT_TRUE(same_value(back.at("key"), as_stored(c.after))) << back.at("key").repr();
  }
}

// Without overwrite the writer only adds what is missing, and each name space
// on its own: an attribute does not stop a group or dataset of the same name.
TEST_F(Hdf5Mapping, WithoutOverwriteEachNameSpaceGainsWhatItLacks) {
  // Stores one form under each key; the next write brings another form for five of them. Of the
  // complex pair only psf_real exists, with values from 100 up, so that it can be told from a
  // newly written half.
  write(Dict{{"sub", 7}, {"arr", 1}, {"num", mat(1, 2, CV_64F)}, {"grp", Dict{{"a", 1}}},
             {"data", mat(1, 2, CV_64F)}, {"psf_real", mat(2, 2, CV_64F, 100)}},
        true);
  write(Dict{{"sub", Dict{{"x", 1}}},
             {"arr", mat(2, 3, CV_32S)},
             {"num", 5},
             {"grp", mat(1, 1, CV_64F)},
             {"psf", complex_mat(2, 2)}},
        false);
  // A dictionary over an attribute creates the group; the attribute stays.
  EXPECT_TRUE(same_value(SaveAsHDF5::populate_dict_from_hdf5_group(group("sub"), Dict{}), Dict{{"x", 1}}));
  // A load of root returns the number for this key, which is why the group's content was read
  // through its own handle above.
  EXPECT_EQ(attr_layout(root, "sub"), "i64le ()");
  // An array over an attribute creates the dataset; a plain value over a
  // dataset creates the attribute.
  EXPECT_EQ(dataset_layout(root, "arr"), "i32le (2, 3) compact");
  EXPECT_EQ(attr_layout(root, "arr"), "i64le ()");
  EXPECT_EQ(dataset_layout(root, "num"), "f64le (1, 2) compact");
  EXPECT_EQ(attr_layout(root, "num"), "i64le ()");
  // A member of the name stands: the group keeps its content, the stored
  // complex half stays as it was and only the missing one is added.
  EXPECT_EQ(dataset_layout(root, "grp"), "absent");
  EXPECT_TRUE(same_value(SaveAsHDF5::populate_dict_from_hdf5_group(group("grp"), Dict{}), Dict{{"a", 1}}));
  const Dict d = read();
  cv::Mat expected_psf;
  // The stored real half, 100 to 103, is joined with the newly added imaginary half, -5 to -2.
  cv::merge(std::vector<cv::Mat>{mat(2, 2, CV_64F, 100), mat(2, 2, CV_64F, -5)}, expected_psf);
  EXPECT_TRUE(same_value(d.at("psf"), expected_psf));
  // Attributes are read after members, so they are what a load returns.
  EXPECT_TRUE(same_value(d.at("sub"), 7));
  EXPECT_TRUE(same_value(d.at("num"), 5));
  // A dictionary cannot go into a dataset.
  try {
    write(Dict{{"data", Dict{{"x", 1}}}}, false);
    FAIL() << "no error";
  } catch (const TypeError& e) {
    // The path is the group name, a slash and the key, so a key directly in the root group shows
    // two slashes.
    EXPECT_NE(std::string(e.what()).find("'//data'"), std::string::npos) << e.what();
  }
}

// The first two keys contain _real and _imag in the middle of the name. A search anywhere in the
// name would take them for halves of a complex matrix and drop them.
TEST_F(Hdf5Mapping, ComplexHalvesAreFoundByTheirExactSuffix) {
  write(Dict{{"my_realign_data", mat(2, 3, CV_64F)},
             {"imaginary_imaging", mat(1, 2, CV_64F)},
             {"psf", complex_mat(2, 3)},
             {"lonely_real", mat(2, 2, CV_64F)}},
        true);
  const Dict d = read();
  EXPECT_TRUE(same_value(d.at("my_realign_data"), mat(2, 3, CV_64F)));
  EXPECT_TRUE(same_value(d.at("imaginary_imaging"), mat(1, 2, CV_64F)));
  EXPECT_TRUE(same_value(d.at("psf"), complex_mat(2, 3)));
  // A half without its partner is no value of its own.
  EXPECT_FALSE(d.contains("lonely_real"));
  // The half must not appear under its shortened name either.
  EXPECT_FALSE(d.contains("lonely"));
  // The link is deleted with a plain HDF5 call, because the writer removes both halves together.
  // What remains is a lone real half.
  H5Ldelete(root, "psf_imag", H5P_DEFAULT);
  EXPECT_FALSE(read().contains("psf"));
}

TEST_F(Hdf5Mapping, ReadingMergesIntoTheGivenDictionary) {
  // The same number is stored once as a dataset and once as an attribute, since the two follow
  // different rules when the dictionary already has the key.
  write(Dict{{"gain_ds", mat(1, 1, CV_64F, 7)}, {"gain_attr", 7}, {"sub", Dict{{"a", 1}}}}, true);
  const Dict data{{"gain_ds", 1}, {"gain_attr", 1}, {"sub", Dict{{"kept", true}}}, {"other", "x"}};
  Dict d = read(data, false);
  EXPECT_TRUE(same_value(d.at("gain_ds"), 1));  // datasets only fill keys that are new
  EXPECT_TRUE(same_value(d.at("gain_attr"), 7));  // attributes always replace
  EXPECT_TRUE(same_value(d.at("sub"), Dict{{"kept", true}, {"a", 1}}));
  EXPECT_TRUE(same_value(d.at("other"), "x"));
  EXPECT_TRUE(same_value(data.at("gain_attr"), 1));  // the argument is not changed
  d = read(data, true);
  EXPECT_TRUE(same_value(d.at("gain_ds"), mat(1, 1, CV_64F, 7)));
  // The file has a group where the dictionary has a number. There is nothing to merge into, so
  // this is an error even without overwrite.
  EXPECT_THROW(read(Dict{{"sub", 5}}), TypeError);
}

TEST_F(Hdf5Mapping, AttributeFailuresNameThePathTypeAndValue) {
  // The lambda stores the nested groups first and opens the inner one after that, so that cam can
  // be initialised in a single statement.
  H5Id cam = [&] {
    write(Dict{{"1234", Dict{{"camera_settings", Dict{}}}}}, true);
    return group("/1234/camera_settings");
  }();
  try {
    // Text and number in one list have no common element type, so the second of three entries
    // fails.
    SaveAsHDF5::populate_hdf5_group_from_dict(cam, Dict{{"first", 1}, {"gain", List{"a", 1}}, {"after", 2}}, true);
    FAIL() << "no error";
  } catch (const TypeError& e) {
    // rfind with position 0 can match only at the start, so this is a prefix test; the reason that
    // follows the colon is left open.
    EXPECT_EQ(std::string(e.what()).rfind("HDF5 attr write failed at '/1234/camera_settings/gain' (type=list, "
                                          "value=['a', 1]): ",
                                          0),
              0u)
        << e.what();
  }
  // Entries before the failure stay; the write stopped there.
  const Dict stored = SaveAsHDF5::populate_dict_from_hdf5_group(cam, Dict{});
  EXPECT_TRUE(stored.contains("first"));
  // This holds only because entries are written in the order in which the dictionary lists them.
  EXPECT_FALSE(stored.contains("after"));

  try {
    write(Dict{{"gain", List{Dict{}}}}, true);
    FAIL() << "no error";
  } catch (const TypeError& e) {
    EXPECT_NE(std::string(e.what()).find("at '//gain' (type=list, value=[{}])"), std::string::npos) << e.what();
  }
  // A None inside a list is a wrong type, while rows of unequal length, or a number next to a
  // list, are a wrong value. The two exception types are part of what callers see.
  EXPECT_THROW(write(Dict{{"none_in_list", List{1, Value()}}}, true), TypeError);
  EXPECT_THROW(write(Dict{{"ragged", List{List{1, 2}, List{3}}}}, true), ValueError);
  EXPECT_THROW(write(Dict{{"ragged2", List{1, List{2}}}}, true), ValueError);
}

TEST_F(Hdf5Mapping, NamesThatWouldLeaveTheirGroupAreRefused) {
  // HDF5 would take several of these as paths: "a/b" leads into a subgroup, "/abs" starts at the
  // root and "." is the group itself.
  for (const char* bad : {"", ".", "..", "a/b", "/abs"}) {
    // A number, a dictionary and a matrix stand for the three stored forms, attribute, group and
    // dataset, so that the key check is tried for each.
    for (const Value& v : {Value(1), Value(Dict{}), Value(mat(1, 1, CV_64F))}) {
      try {
        write(Dict{{bad, v}}, true);
        ADD_FAILURE() << "accepted '" << bad << "'";
      } catch (const ValueError& e) {
        EXPECT_NE(std::string(e.what()).find("Invalid key '" + std::string(bad) + "'"), std::string::npos);
      }
    }
  }
  // A refused write must leave nothing behind, such as a group made on the way to "a/b".
  EXPECT_TRUE(read().empty());
  EXPECT_EQ(dataset_layout(root, "a"), "absent");
}

TEST_F(Hdf5Mapping, AttributesOfOtherToolsAreDecoded) {
  H5Id fixed = fixed_string_type(8);
  // An element takes 8 bytes whatever its text: three letters, two bytes for the accented one and
  // three null bytes of padding. The padding must be gone after the read.
  write_raw_attr(root, "bytes", fixed, {}, "caf\xc3\xa9\0\0\0");
  write_raw_attr(root, "byte_list", fixed, {2}, "one\0\0\0\0\0two\0\0\0\0\0");
  const int32_t i32[] = {3, -4};
  write_raw_attr(root, "i32_pair", H5T_NATIVE_INT32, {2}, i32);
  const uint8_t u8 = 200;
  write_raw_attr(root, "u8", H5T_NATIVE_UINT8, {}, &u8);
  const float f32 = 0.1f;
  write_raw_attr(root, "f32", H5T_NATIVE_FLOAT, {}, &f32);
  // An array with one element is not a scalar, so it has to come back as a list of one number.
  const double one[] = {2.5};
  write_raw_attr(root, "one_element", H5T_NATIVE_DOUBLE, {1}, one);
  {
    // A null dataspace has a type but no elements, and is read as None. The inner braces end the
    // life of both handles before the read.
    H5Id space(H5Screate(H5S_NULL));
    H5Id a(H5Acreate2(root, "empty", H5T_NATIVE_INT32, space, H5P_DEFAULT, H5P_DEFAULT));
  }
  const Dict d = read();
  EXPECT_TRUE(same_value(d.at("bytes"), "caf\xc3\xa9"));
  EXPECT_TRUE(same_value(d.at("byte_list"), List{"one", "two"}));
  EXPECT_TRUE(same_value(d.at("i32_pair"), List{3, -4}));
  EXPECT_TRUE(same_value(d.at("u8"), 200));
  // Widening keeps the rounding of the 32-bit value, so the result equals double(0.1f) and not
  // 0.1.
  EXPECT_TRUE(same_value(d.at("f32"), double(0.1f)));
  EXPECT_TRUE(same_value(d.at("one_element"), List{2.5}));
  EXPECT_TRUE(d.at("empty").is_none());

  // The byte 0xff never occurs in UTF-8 and stands here after two good letters, hence position 2.
  // This attribute is added last because it makes the whole read fail.
  write_raw_attr(root, "broken", fixed, {}, "ab\xff\0\0\0\0\0");
  try {
    read();
    FAIL() << "no error";
  } catch (const ValueError& e) {
    EXPECT_NE(std::string(e.what()).find("can't decode byte 0xff in position 2"), std::string::npos) << e.what();
  }
}

TEST_F(Hdf5Mapping, DatasetsOfAnyNumericTypeReadAsFloat64) {
  // A bool dataset as h5py writes it, a 1-D and a scalar dataset.
  H5Id bool_t(H5Tenum_create(H5T_NATIVE_INT8));
  const int8_t f = 0, t = 1;
  H5Tenum_insert(bool_t, "FALSE", &f);
  H5Tenum_insert(bool_t, "TRUE", &t);
  const int8_t flags[] = {1, 0, 1};
  const hsize_t n3 = 3;
  H5Id s3(H5Screate_simple(1, &n3, nullptr));
  H5Id bools(H5Dcreate2(root, "flags", bool_t, s3, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT));
  H5Dwrite(bools, bool_t, H5S_ALL, H5S_ALL, H5P_DEFAULT, flags);
  const int64_t line[] = {4, 5, 6};
  // The dataset is stored as little-endian 64-bit integers and written from native ones; HDF5
  // converts between the two types by itself.
  H5Id ints(H5Dcreate2(root, "line", H5T_STD_I64LE, s3, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT));
  H5Dwrite(ints, H5T_NATIVE_INT64, H5S_ALL, H5S_ALL, H5P_DEFAULT, line);
  H5Id scalar_space(H5Screate(H5S_SCALAR));
  const uint16_t u = 1023;
  H5Id scalar(H5Dcreate2(root, "scalar", H5T_STD_U16LE, scalar_space, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT));
  H5Dwrite(scalar, H5T_NATIVE_UINT16, H5S_ALL, H5S_ALL, H5P_DEFAULT, &u);
  H5Id text_t(H5Tcopy(H5T_C_S1));
  // Four bytes hold the three letters and the terminating null.
  H5Tset_size(text_t, 4);
  H5Id text(H5Dcreate2(root, "text", text_t, scalar_space, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT));
  H5Dwrite(text, text_t, H5S_ALL, H5S_ALL, H5P_DEFAULT, "abc");

  const Dict d = read();
  // The expected form of a one-dimensional dataset is a matrix with one column. The data is copied
  // because the vector ends with the lambda. A scalar dataset is expected as a 1x1 matrix.
  auto column = [](std::vector<double> v) { return Value(cv::Mat(v, true)); };
  EXPECT_TRUE(same_value(d.at("flags"), column({1, 0, 1})));
  EXPECT_TRUE(same_value(d.at("line"), column({4, 5, 6})));
  EXPECT_TRUE(same_value(d.at("scalar"), column({1023})));
  EXPECT_FALSE(d.contains("text"));  // no numbers: left out with a warning
}

TEST_F(Hdf5Mapping, ListingShowsGroupsAndDatasetShapes) {
  const int dims3[] = {2, 3, 4};
  write(Dict{{"a", Dict{{"b", mat(2, 5, CV_8U)}, {"c", 1}, {"d", Dict{}}}},
             {"cube", cv::Mat(3, dims3, CV_32F, cv::Scalar(0))},
             {"rgb", mat(2, 2, CV_8UC3)},
             {"top", 5}},
        true);
  // The listing leaves out attributes, so c and top are missing here. An empty group shows as an
  // empty dictionary, and the channels of the colour image count as its last dimension.
  const Dict expected{{"a", Dict{{"b", Dict{{"shape", List{2, 5}}}}, {"d", Dict{}}}},
                      {"cube", Dict{{"shape", List{2, 3, 4}}}},
                      {"rgb", Dict{{"shape", List{2, 2, 3}}}}};
  // The given dictionary is kept and the listing is added to it; the lambda builds that same union
  // for the comparison.
  EXPECT_TRUE(same_value(SaveAsHDF5::get_groups_in_hdf5_file(root, Dict{{"kept", 1}}),
                         [&] {
                           Dict e = expected;
                           e.set("kept", 1);
                           return e;
                         }()))
      << repr(SaveAsHDF5::get_groups_in_hdf5_file(root, Dict{}));
  // The next call opens the file by its path, so the handles of the fixture are closed first.
  root.close();
  file.close();
  EXPECT_TRUE(same_value(SaveAsHDF5::FileContent(dir / "t.h5"), expected));
  EXPECT_THROW(SaveAsHDF5::FileContent(dir / "missing.h5"), FileNotFoundError);
}

TEST_F(Hdf5Mapping, AGroupThatContainsItselfIsAnErrorNotAHang) {
  write(Dict{{"a", Dict{{"b", Dict{{"x", 1}}}}}}, true);
  // The hard link makes /a/b/loop the same object as /a, so a plain walk would go through b and
  // loop again and again.
  H5Lcreate_hard(root, "a", root, "a/b/loop", H5P_DEFAULT, H5P_DEFAULT);
  EXPECT_THROW(read(), RuntimeError);
  EXPECT_THROW(SaveAsHDF5::get_groups_in_hdf5_file(root, Dict{}), RuntimeError);
  // A soft link is not followed.
  H5Ldelete(root, "a/b/loop", H5P_DEFAULT);
  // The target exists, so the link is missing from the result because of its kind and not because
  // it leads nowhere.
  H5Lcreate_soft("/a", root, "a/b/soft", H5P_DEFAULT, H5P_DEFAULT);
  EXPECT_TRUE(same_value(read(), Dict{{"a", Dict{{"b", Dict{{"x", 1}}}}}}));
}

// The arguments after the two dictionaries are the defaults, the control dictionary and the
// overwrite flag. In the control case the nested gain stays 1 although gain is a control key,
// because camera_settings is not one and its whole branch is held back.
TEST(PopulateDict, MergesDictionariesByTheOverwriteAndControlRules) {
  const Dict orig{{"gain", 1}, {"camera_settings", Dict{{"gain", 1}, {"exp", 5}}}, {"keep", "x"}};
  const Dict incoming{{"gain", 2}, {"camera_settings", Dict{{"gain", 2}, {"new", 3}}}, {"added", true}};

  EXPECT_TRUE(same_value(SaveAsHDF5::populate_dict(orig, incoming),
                         Dict{{"gain", 1},
                              {"camera_settings", Dict{{"gain", 1}, {"exp", 5}, {"new", 3}}},
                              {"keep", "x"},
                              {"added", true}}));
  EXPECT_TRUE(same_value(SaveAsHDF5::populate_dict(orig, incoming, {}, {}, true),
                         Dict{{"gain", 2},
                              {"camera_settings", Dict{{"gain", 2}, {"exp", 5}, {"new", 3}}},
                              {"keep", "x"},
                              {"added", true}}));
  // Only the control dictionary's keys pass, at every depth.
  EXPECT_TRUE(same_value(SaveAsHDF5::populate_dict(orig, incoming, {}, Dict{{"gain", Value()}}, true),
                         Dict{{"gain", 2}, {"camera_settings", Dict{{"gain", 1}, {"exp", 5}}}, {"keep", "x"}}));
  // Defaults come before the new dictionary.
  EXPECT_TRUE(same_value(SaveAsHDF5::populate_dict(Dict{}, Dict{{"a", 1}}, Dict{{"a", 0}, {"b", 0}}),
                         Dict{{"a", 0}, {"b", 0}}));
  // The defaults go in first, so with overwrite the incoming 1 replaces the default 0; without it,
  // above, the default stands.
  EXPECT_TRUE(same_value(SaveAsHDF5::populate_dict(Dict{}, Dict{{"a", 1}}, Dict{{"a", 0}, {"b", 0}}, {}, true),
                         Dict{{"a", 1}, {"b", 0}}));
  // A dictionary cannot be merged into a number, and this is an error even when overwrite is off.
  EXPECT_THROW(SaveAsHDF5::populate_dict(Dict{{"a", 1}}, Dict{{"a", Dict{}}}), TypeError);
}
