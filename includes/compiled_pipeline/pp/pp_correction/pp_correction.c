#include "pp/pp_correction/pp_correction.h"

#include <memory>
#include <unordered_map>

namespace pelorix::kernels::correction {

void link_neighbours(PixelList& list) {
  struct Hash {
    size_t operator()(const std::pair<int64_t, int64_t>& p) const {
      return std::hash<int64_t>()(p.first * 1000003 ^ p.second);
    }
  };
  std::unordered_map<std::pair<int64_t, int64_t>, int32_t, Hash> latest;
  latest.reserve(list.size() * 2);
  list.earlier.resize(list.size());
  const int64_t dr[4] = {-1, 1, 0, 0}, dc[4] = {0, 0, -1, 1};
  for (size_t i = 0; i < list.size(); ++i) {
    for (int k = 0; k < 4; ++k) {
      auto it = latest.find({list.rows[i] + dr[k], list.cols[i] + dc[k]});
      list.earlier[i][k] = it == latest.end() ? -1 : it->second;
    }
    latest[{list.rows[i], list.cols[i]}] = int32_t(i);
  }
}

namespace {

struct Kernel {
  PixelList list;
  std::vector<double> corrected;
};

template <class In, class Out>
int process(void* handle, PipelineContext* ctx, const pp_plane* in, pp_plane* out) {
  if (!handle || !ctx || !in || !out) return -1;
  return guarded([&] {
    auto& k = *static_cast<Kernel*>(handle);
    const Converter<In, Out> convert(*ctx);
    cv::Mat dst = mat_of(*out);
    correct_plane<In, Out>(*ctx, convert, mat_of(*in), dst, k.list, k.corrected);
    convert.record(*ctx);
  });
}

}  // namespace
}  // namespace pelorix::kernels::correction

using namespace pelorix::kernels::correction;

void* pp_correction_create(int64_t, int64_t, int32_t count, const int64_t* rows,
                           const int64_t* cols) {
  if (count < 0 || (count > 0 && (!rows || !cols))) return nullptr;
  try {
    auto k = std::make_unique<Kernel>();
    k->list.rows.assign(rows, rows + count);
    k->list.cols.assign(cols, cols + count);
    link_neighbours(k->list);
    k->corrected.resize(size_t(count));
    return k.release();
  } catch (...) {
    return nullptr;
  }
}

void pp_correction_destroy(void* handle) { delete static_cast<Kernel*>(handle); }

#define PP_CORRECTION_ENTRY(IN, OUT, TIN, TOUT)                                             \
  int pp_correction_process_##IN##_##OUT(void* handle, pelorix::PipelineContext* ctx,   \
                                         const pp_plane* in, pp_plane* out) {             \
    return process<TIN, TOUT>(handle, ctx, in, out);                                      \
  }
PP_CORRECTION_ENTRY(u8, u8, uint8_t, uint8_t)
PP_CORRECTION_ENTRY(u8, u16, uint8_t, uint16_t)
PP_CORRECTION_ENTRY(u8, f64, uint8_t, double)
PP_CORRECTION_ENTRY(u16, u8, uint16_t, uint8_t)
PP_CORRECTION_ENTRY(u16, u16, uint16_t, uint16_t)
PP_CORRECTION_ENTRY(u16, f64, uint16_t, double)
PP_CORRECTION_ENTRY(f64, u8, double, uint8_t)
PP_CORRECTION_ENTRY(f64, u16, double, uint16_t)
PP_CORRECTION_ENTRY(f64, f64, double, double)
