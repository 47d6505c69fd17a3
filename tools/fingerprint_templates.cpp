/*
 * Turns fingerprint captures into pickle streams and back, and keeps them as files in a folder.
 * Writing goes from encode_record, which drives a Writer, to write_template_file, which joins the
 * streams and swaps the finished file in by rename. Reading goes from read_template_file to
 * decode_records, where one Reader runs a small stack machine over the bytes and record_of checks
 * the shape of each value it yields. load_feature_map reads a whole folder this way and groups the
 * captures by person. The state shared between calls is the folder override and the random
 * generator for temporary names, each behind its own mutex.
 */
#include "tools/fingerprint_templates.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <mutex>
#include <random>
#include <regex>

#include "common/errors.hpp"
#include "common/pyformat.hpp"
#include "package_root.hpp"
#include "tools/utf8.hpp"

namespace pelorix::fingerprint_templates {

using qlk_fpmatch::MinutiaeInfo;

namespace {

// The opcodes of protocol 4 this module writes and reads.
enum Op : uint8_t {
  PROTO = 0x80,
  FRAME = 0x95,
  EMPTY_LIST = ']',
  EMPTY_DICT = '}',
  MARK = '(',
  BININT1 = 'K',
  BININT2 = 'M',
  BININT = 'J',
  SHORT_BINUNICODE = 0x8C,
  BINUNICODE = 'X',
  TUPLE2 = 0x86,
  SETITEMS = 'u',
  APPENDS = 'e',
  APPEND = 'a',
  MEMOIZE = 0x94,
  STOP = '.',
};

constexpr const char* kMinutiaKeys[] = {"x", "y", "t", "q"};
// A template file holds a few thousand captures at most.
constexpr std::uintmax_t kMaxFileBytes = 64u << 20;

// Guards folder_override, which template_folder and set_template_folder may touch from different
// threads.
std::mutex folder_mutex;
std::optional<fs::path> folder_override;

// Walks the text for the sake of the exception alone: utf8_next moves i on and the character it
// yields is dropped.
void check_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) utf8_next(s, i);
}

// ---------------------------------------------------------------- writer

class Writer {
 public:
  void op(Op o) { out_.push_back(char(o)); }
  // Picks the shortest opcode that holds the value, low byte first. 255 becomes K FF, 10000
  // (0x2710) becomes M 10 27, and -1 becomes J FF FF FF FF, since only BININT is signed.
  void integer(int64_t v) {
    if (v >= 0 && v <= 0xFF) {
      op(BININT1);
      out_.push_back(char(v));
    } else if (v >= 0 && v <= 0xFFFF) {
      op(BININT2);
      little_endian(uint64_t(v), 2);
    } else if (v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max()) {
      op(BININT);
      little_endian(uint64_t(uint32_t(int32_t(v))), 4);
    } else {
      throw ValueError("A template value must fit in 32 bits, got " + std::to_string(v));
    }
  }
  // The length counts bytes, not characters. Up to 255 bytes it fits the single length byte of
  // SHORT_BINUNICODE; a text of 256 bytes takes BINUNICODE with the length 00 01 00 00.
  void text(const std::string& s) {
    check_utf8(s);
    if (s.size() < 256) {
      op(SHORT_BINUNICODE);
      out_.push_back(char(s.size()));
    } else {
      if (s.size() > std::numeric_limits<uint32_t>::max()) throw ValueError("A template text is too long");
      op(BINUNICODE);
      little_endian(s.size(), 4);
    }
    out_ += s;
  }
  // Moves the buffer out, so a Writer serves for one record and is done after this call.
  std::string take() { return std::move(out_); }

 private:
  void little_endian(uint64_t v, int bytes) {
    for (int k = 0; k < bytes; ++k) out_.push_back(char((v >> (8 * k)) & 0xFF));
  }
  std::string out_;
};

// ---------------------------------------------------------------- reader

// The values a record is made of.
struct Item {
  enum Kind { Int, Text, List, Tuple, Dict } kind = Int;
  int64_t integer = 0;
  std::string text;
  std::vector<Item> items;                         // List, Tuple
  std::vector<std::pair<std::string, Item>> dict;  // Dict, insertion order
  // Kept up to date by Reader::nest; an empty container and a plain value both count 0.
  int depth = 0;                                   // containers nested inside

  static Item of(Kind k) {
    Item i;
    i.kind = k;
    return i;
  }
};

// A record nests list -> list -> dict -> int: anything deeper is not one.
constexpr int kMaxDepth = 3;

// Holds a view, so the bytes must outlive the Reader. pos_ never passes the end of the bytes,
// which keeps every "size - pos_" below from wrapping, and it carries over from one record() to
// the next.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}

  bool at_end() const { return pos_ >= bytes_.size(); }

  // Runs one stream on a value stack. marks holds the stack heights at which MARK was met, and the
  // opcodes that take a variable number of values take those above the latest mark. STOP returns
  // the one value left, with pos_ at the first byte of the next record.
  Item record() {
    const size_t start = pos_;
    if (byte() != PROTO) fail(start, "a record must begin with the protocol opcode");
    const uint8_t version = byte();
    if (version != 4) fail(start, "protocol " + std::to_string(version) + " is not 4");
    std::vector<Item> stack;
    std::vector<size_t> marks;
    for (;;) {
      const size_t at = pos_;
      const uint8_t o = byte();
      switch (o) {
        case FRAME: {
          // The frame is only a length to check; its contents are read by this same loop.
          // Comparing with the bytes left, not adding to pos_, keeps a huge 64-bit length from
          // overflowing.
          const uint64_t length = number(8);
          if (length > bytes_.size() - pos_) fail(at, "the frame runs past the end of the file");
          break;
        }
        case EMPTY_LIST: stack.push_back(Item::of(Item::List)); break;
        case EMPTY_DICT: stack.push_back(Item::of(Item::Dict)); break;
        case MARK: marks.push_back(stack.size()); break;
        case BININT1: stack.push_back(integer(int64_t(number(1)))); break;
        case BININT2: stack.push_back(integer(int64_t(number(2)))); break;
        // The step through int32_t restores the sign: FF FF FF FF reads as 4294967295 and becomes
        // -1.
        case BININT: stack.push_back(integer(int64_t(int32_t(uint32_t(number(4)))))); break;
        case SHORT_BINUNICODE: stack.push_back(text(at, number(1))); break;
        case BINUNICODE: stack.push_back(text(at, number(4))); break;
        case TUPLE2: {
          // The two values must lie above the latest mark. With a mark at height 1 the stack needs
          // at least 3 entries; otherwise the tuple would take values from below the mark and
          // leave the mark above the top of the stack.
          if (stack.size() < 2 + (marks.empty() ? 0 : marks.back())) fail(at, "TUPLE2 needs two values");
          Item t = Item::of(Item::Tuple);
          t.items.assign(std::make_move_iterator(stack.end() - 2), std::make_move_iterator(stack.end()));
          stack.resize(stack.size() - 2);
          nest(at, t);
          stack.push_back(std::move(t));
          break;
        }
        case APPEND:
        case APPENDS: {
          // APPEND takes just the top value. On an empty stack this wraps, but the size check
          // below fails before it is used as an index.
          size_t first = stack.size() - 1;
          if (o == APPENDS) {
            if (marks.empty()) fail(at, "APPENDS without a mark");
            first = marks.back();
            marks.pop_back();
          } else if (stack.size() < 2 + (marks.empty() ? 0 : marks.back())) {
            fail(at, "APPEND needs a list and a value");
          }
          // The list sits right under the first value; a first of 0 means that nothing lies below
          // the mark.
          if (first == 0 || stack[first - 1].kind != Item::List) fail(at, "appending to something that is not a list");
          Item& list = stack[first - 1];
          for (size_t i = first; i < stack.size(); ++i) list.items.push_back(std::move(stack[i]));
          stack.resize(first);
          nest(at, list);
          break;
        }
        case SETITEMS: {
          if (marks.empty()) fail(at, "SETITEMS without a mark");
          const size_t first = marks.back();
          marks.pop_back();
          if (first == 0 || stack[first - 1].kind != Item::Dict) fail(at, "setting items of something that is not a dict");
          if ((stack.size() - first) % 2 != 0) fail(at, "SETITEMS needs key and value pairs");
          Item& dict = stack[first - 1];
          for (size_t i = first; i < stack.size(); i += 2) {
            if (stack[i].kind != Item::Text) fail(at, "a dict key is not a text");
            // A repeated key replaces the earlier value, as in a Python dict, so the entries stay
            // distinct and record_of can rely on their count.
            auto existing = std::find_if(dict.dict.begin(), dict.dict.end(),
                                         [&](const auto& e) { return e.first == stack[i].text; });
            if (existing != dict.dict.end())
              existing->second = std::move(stack[i + 1]);
            else
              dict.dict.emplace_back(std::move(stack[i].text), std::move(stack[i + 1]));
          }
          stack.resize(first);
          nest(at, dict);
          break;
        }
        case MEMOIZE:
          // Python's writer remembers every container; nothing here refers back.
          if (stack.empty()) fail(at, "MEMOIZE on an empty stack");
          break;
        case STOP:
          // A leftover value or an open mark means the stream was not one finished object.
          if (stack.size() != 1 || !marks.empty()) fail(at, "the record does not end with one value");
          return std::move(stack.front());
        default: {
          static const char hex[] = "0123456789abcdef";
          fail(at, std::string("opcode 0x") + hex[o >> 4] + hex[o & 0xF] + " is not allowed");
        }
      }
    }
  }

 private:
  [[noreturn]] void fail(size_t at, const std::string& why) const {
    throw ValueError("not a fingerprint template record at byte " + std::to_string(at) + ": " + why);
  }
  uint8_t byte() {
    if (pos_ >= bytes_.size()) fail(pos_, "the file ends inside a record");
    return uint8_t(bytes_[pos_++]);
  }
  uint64_t number(int count) {
    if (bytes_.size() - pos_ < size_t(count)) fail(pos_, "the file ends inside a record");
    uint64_t v = 0;
    for (int k = 0; k < count; ++k) v |= uint64_t(uint8_t(bytes_[pos_ + size_t(k)])) << (8 * k);
    pos_ += size_t(count);
    return v;
  }
  // Wraps a number already read as an Int item for the stack.
  static Item integer(int64_t v) {
    Item i = Item::of(Item::Int);
    i.integer = v;
    return i;
  }
  // at is the offset of the opcode, so a length or encoding error points at the start of the text
  // value and not into its middle.
  Item text(size_t at, uint64_t length) {
    if (length > bytes_.size() - pos_) fail(at, "the text runs past the end of the file");
    Item t = Item::of(Item::Text);
    t.text.assign(bytes_.substr(pos_, size_t(length)));
    pos_ += size_t(length);
    try {
      check_utf8(t.text);
    } catch (const ValueError& e) {
      fail(at, e.what());
    }
    return t;
  }
  // Updates the container's depth after values went into it.
  void nest(size_t at, Item& container) const {
    // Children were measured when they were filled, so one level is enough here. In a full record
    // a minutia dict has depth 1, the list of them 2 and the outer list 3, which is exactly
    // kMaxDepth. The limit also bounds the recursion when nested Items are destroyed.
    container.depth = 0;
    for (const Item& i : container.items) container.depth = std::max(container.depth, i.depth + 1);
    for (const auto& e : container.dict) container.depth = std::max(container.depth, e.second.depth + 1);
    if (container.depth > kMaxDepth) fail(at, "values are nested too deeply");
  }

  std::string_view bytes_;
  size_t pos_ = 0;
};

// Together with record_of's check for four distinct entries, finding x, y, t and q proves that the
// dict holds no other key.
int32_t minutia_value(const Item& map, const char* key) {
  for (const auto& [k, v] : map.dict)
    if (k == key) {
      if (v.kind != Item::Int) throw ValueError(std::string("minutia field ") + key + " is not an integer");
      return int32_t(v.integer);  // BININT* values are 32-bit
    }
  throw ValueError(std::string("a minutia has no field ") + key);
}

// Checks each kind and size before it indexes into items, since the Reader accepts any mix of the
// allowed values. An empty minutiae list is a valid record.
TemplateRecord record_of(const Item& item) {
  if (item.kind != Item::List || item.items.size() != 2)
    throw ValueError("a record must be a list of a key and a minutiae list");
  const Item& key = item.items[0];
  if (key.kind != Item::Tuple || key.items.size() != 2 || key.items[0].kind != Item::Int ||
      key.items[1].kind != Item::Text)
    throw ValueError("a record's key must be a (number, text) pair");
  const Item& list = item.items[1];
  if (list.kind != Item::List) throw ValueError("a record's minutiae must be a list");
  TemplateRecord r{{key.items[0].integer, key.items[1].text}, {}};
  for (const Item& m : list.items) {
    if (m.kind != Item::Dict || m.dict.size() != 4)
      throw ValueError("a minutia must be a dict of x, y, t and q");
    r.minutiae.push_back({minutia_value(m, "x"), minutia_value(m, "y"), minutia_value(m, "t"),
                          minutia_value(m, "q")});
  }
  return r;
}

// Takes the error code as an argument, so calls made while the message is built cannot change it.
OSError os_error(const std::string& what, const fs::path& path, int error) {
  return OSError(what + " " + path.string() + ": " + std::strerror(error));
}

}  // namespace

std::string person_tag(const std::string& name, int64_t id) { return name + "-" + py_int(id); }

// The lazy name group grows only until the rest is "-" and a whole number: "a-1-2" gives ("a-1",
// 2), because "1-2" is no number. The name may be empty, and digits parse_int does not accept give
// none.
std::optional<std::pair<std::string, int64_t>> split_person_tag(std::string_view tag) {
  // The shortest name that leaves a whole number: "a--5" is ("a", -5).
  static const std::regex pattern("^([\\s\\S]*?)-(-?[0-9]+)$");
  std::match_results<std::string_view::const_iterator> m;
  if (!std::regex_match(tag.begin(), tag.end(), m, pattern)) return std::nullopt;
  const auto id = parse_int(m[2].str());
  if (!id) return std::nullopt;
  return std::make_pair(m[1].str(), *id);
}

fs::path template_folder() {
  {
    std::lock_guard lock(folder_mutex);
    // Returns a copy made under the lock, so a later set_template_folder cannot change it under
    // the caller.
    if (folder_override) return *folder_override;
  }
  return package::SAVE_IMAGE_PATH() / "qlk_fingerprint" / "fp_data";
}

// nullopt brings back the default folder.
void set_template_folder(std::optional<fs::path> folder) {
  std::lock_guard lock(folder_mutex);
  folder_override = std::move(folder);
}

// The first mark gathers the key tuple and the minutiae list, and the last APPENDS puts both into
// the outer list. Key (10000, "a-1") without minutiae gives 80 04 ] ( M 10 27 8C 03 a-1 86 ] e and
// the final dot: 16 bytes.
std::string encode_record(const TemplateRecord& record) {
  Writer w;
  w.op(PROTO);
  // The protocol number is a plain byte, not an opcode; Op has a fixed underlying type, so it can
  // carry the value 4.
  w.op(Op(4));
  w.op(EMPTY_LIST);
  w.op(MARK);
  w.integer(record.key.first);
  w.text(record.key.second);
  w.op(TUPLE2);
  w.op(EMPTY_LIST);
  // An empty list is written as EMPTY_LIST alone, with no mark and no APPENDS.
  if (!record.minutiae.empty()) {
    w.op(MARK);
    for (const MinutiaeInfo& m : record.minutiae) {
      w.op(EMPTY_DICT);
      w.op(MARK);
      const int32_t values[] = {m.x, m.y, m.t, m.q};
      // The values array and kMinutiaKeys run in the same order, x, y, t, q; change one only with
      // the other.
      for (int k = 0; k < 4; ++k) {
        w.text(kMinutiaKeys[k]);
        w.integer(values[k]);
      }
      w.op(SETITEMS);
    }
    w.op(APPENDS);
  }
  w.op(APPENDS);
  w.op(STOP);
  return w.take();
}

std::vector<TemplateRecord> decode_records(std::string_view bytes) {
  // Without this check an empty file would skip the loop and pass as a file of no records.
  if (bytes.empty()) throw ValueError("not a fingerprint template file: it is empty");
  std::vector<TemplateRecord> records;
  Reader reader(bytes);
  while (!reader.at_end()) records.push_back(record_of(reader.record()));
  return records;
}

// All records are encoded before any file is created, so a value that cannot be written throws
// with the disk untouched.
void write_template_file(const fs::path& path, const std::vector<TemplateRecord>& records) {
  std::string bytes;
  for (const TemplateRecord& r : records) bytes += encode_record(r);

  // A fresh name beside the file: created exclusively, so nothing that
  // already stands there (a symlink included) is opened.
  static std::mutex rng_mutex;
  // The generator is shared by all threads and is not thread-safe by itself, hence the lock around
  // each draw.
  static std::mt19937_64 rng{std::random_device{}()};
  fs::path temp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    uint64_t suffix;
    {
      std::lock_guard lock(rng_mutex);
      suffix = rng();
    }
    // The same folder keeps the rename within one file system, and the ending .tmp keeps
    // list_template_files from picking the file up.
    temp = path.parent_path() / ("." + path.filename().string() + "." + std::to_string(suffix) + ".tmp");
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    // Only a name already taken is worth another draw; any other error would come back on each
    // attempt.
    if (fd < 0 && errno != EEXIST) throw os_error("Could not write", path, errno);
  }
  if (fd < 0) throw os_error("Could not write", path, EEXIST);

  int error = 0;
  // write may take only part of the bytes, so done moves on by what was taken. EINTR sets no error
  // and the same bytes are tried again.
  for (size_t done = 0; done < bytes.size() && !error;) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno != EINTR) error = errno;
    if (n > 0) done += size_t(n);
  }
  // The data goes to disk before the rename, so that after a crash the name does not stand for a
  // file whose contents were never written.
  if (!error && ::fsync(fd) != 0) error = errno;
  if (::close(fd) != 0 && !error) error = errno;
  // rename replaces a symlink at `path` itself, never what it points to.
  if (!error && ::rename(temp.c_str(), path.c_str()) != 0) error = errno;
  if (error) {
    ::unlink(temp.c_str());
    throw os_error("Could not write", path, error);
  }
}

std::vector<TemplateRecord> read_template_file(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec) throw os_error("Could not read", path, ec.value());
  // Checked before the buffer is allocated; the limit is 64 << 20 = 67108864 bytes.
  if (size > kMaxFileBytes) throw ValueError("not a fingerprint template file: it is too large");
  std::ifstream in(path, std::ios::binary);
  std::string bytes(size_t(size), '\0');
  if (!in || !in.read(bytes.data(), std::streamsize(bytes.size())))
    throw os_error("Could not read", path, errno ? errno : EIO);
  return decode_records(bytes);
}

std::vector<std::string> list_template_files(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return names;
  fs::directory_iterator it(folder, ec);
  if (ec) throw os_error("Could not list", folder, ec.value());
  // A failed increment turns the iterator into the end iterator, so the loop stops and the check
  // after it reports the error.
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() >= 4 && name.compare(name.size() - 4, 4, ".pkl") == 0) names.push_back(name);
  }
  if (ec) throw os_error("Could not list", folder, ec.value());
  std::sort(names.begin(), names.end());  // bytes of UTF-8 sort as code points
  return names;
}

// A folder that cannot be listed throws; only errors from single files are caught.
qlk_fpmatch::FeatureMap load_feature_map(const fs::path& folder, const log::Logger& logger) {
  qlk_fpmatch::FeatureMap people;
  for (const std::string& name : list_template_files(folder)) {
    std::vector<TemplateRecord> records;
    try {
      // Decoding is all or nothing: one bad record leaves out the whole file, the good records
      // before it included.
      records = read_template_file(folder / name);
    } catch (const std::exception& e) {
      if (logger) logger->warn("Skipping fingerprint template file {}: {}", name, e.what());
      continue;
    }
    for (const TemplateRecord& r : records) {
      const auto person = split_person_tag(r.key.second);
      if (!person) {
        if (logger)
          logger->warn("Skipping a record of {}: its tag '{}' carries no ID", name, r.key.second);
        continue;
      }
      if (r.minutiae.empty()) continue;
      // People are keyed by the tag inside the record, not by the file name, so captures from
      // several files join under one person. A negative ID wraps in the cast: -5 becomes 2^64 - 5.
      people[{uint64_t(person->second), person->first}].push_back(r.minutiae);
    }
  }
  return people;
}

}  // namespace pelorix::fingerprint_templates
