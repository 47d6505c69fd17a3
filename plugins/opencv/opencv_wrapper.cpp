#include "plugins/opencv/opencv_wrapper.hpp"

#include <mutex>

#include "common/log.hpp"
#include "plugins/opencv/opencv_runtime.hpp"

namespace pelorix::plugins::opencv_wrapper {

namespace {

template <class Fn>
bool bind_one(const SharedLibrary& library, const std::string& name, Fn& fn, std::string& missing) {
  fn = library.function<Fn>(name.c_str());
  if (!fn) missing = name;
  return fn != nullptr;
}

template <class Fam>
bool bind_family(const SharedLibrary& library, const std::string& family, Fam& f,
                 std::string& missing) {
  return bind_one(library, family + "_u8_u8", f.u8_u8, missing) &&
         bind_one(library, family + "_u8_u16", f.u8_u16, missing) &&
         bind_one(library, family + "_u8_f64", f.u8_f64, missing) &&
         bind_one(library, family + "_u16_u8", f.u16_u8, missing) &&
         bind_one(library, family + "_u16_u16", f.u16_u16, missing) &&
         bind_one(library, family + "_u16_f64", f.u16_f64, missing) &&
         bind_one(library, family + "_f64_u8", f.f64_u8, missing) &&
         bind_one(library, family + "_f64_u16", f.f64_u16, missing) &&
         bind_one(library, family + "_f64_f64", f.f64_f64, missing);
}

struct Cache {
  std::mutex mutex;
  SharedLibraryPtr bound_from;  // the library the table below was bound from
  KernelsPtr kernels;
};

Cache& cache() {
  static Cache c;
  return c;
}

}  // namespace

std::shared_ptr<const Kernels> Kernels::bind(SharedLibraryPtr library, std::string& missing) {
  if (!library) return nullptr;
  auto k = std::make_shared<Kernels>();
  const SharedLibrary& lib = *library;
  const bool ok = bind_family(lib, "normalize", k->normalize_, missing) &&
                  bind_family(lib, "gaussian_blur", k->gaussian_blur_, missing) &&
                  bind_family(lib, "unsharp_mask", k->unsharp_mask_, missing) &&
                  bind_family(lib, "dilate", k->dilate_, missing) &&
                  bind_family(lib, "erode", k->erode_, missing) &&
                  bind_family(lib, "morph_open", k->morph_open_, missing) &&
                  bind_family(lib, "morph_close", k->morph_close_, missing) &&
                  bind_family(lib, "adaptive_threshold", k->adaptive_threshold_, missing) &&
                  bind_family(lib, "clahe", k->clahe_, missing) &&
                  bind_family(lib, "equalize_hist", k->equalize_hist_, missing) &&
                  bind_family(lib, "canny", k->canny_, missing) &&
                  bind_family(lib, "multi_gabor", k->multi_gabor_, missing) &&
                  bind_family(lib, "thinning", k->thinning_, missing) &&
                  bind_one(lib, "multi_gabor_hold_work", k->multi_gabor_hold_work_, missing) &&
                  bind_one(lib, "multi_gabor_release_work", k->multi_gabor_release_work_, missing);
  if (!ok) return nullptr;
  k->library_ = std::move(library);
  return k;
}

WorkHold Kernels::hold_multi_gabor_work() const {
  multi_gabor_hold_work_();
  return WorkHold(library_.get(), [library = library_, release = multi_gabor_release_work_](
                                      const void*) { release(); });
}

KernelsPtr kernels() {
  SharedLibraryPtr library = opencv_runtime::cvkernels_library();
  auto& c = cache();
  std::lock_guard lock(c.mutex);
  if (library == c.bound_from) return c.kernels;
  c.bound_from = library;
  c.kernels.reset();
  if (!library) return nullptr;
  std::string missing;
  c.kernels = Kernels::bind(library, missing);
  if (!c.kernels)
    log::get("Pelorix.plugins.opencv.opencv_wrapper")
        ->warn("{} lacks {} - OpenCV steps will pass frames through", library->path().string(),
               missing);
  return c.kernels;
}

int initialize_opencv() { return kernels() ? 1 : 0; }

bool check_opencv_available() { return kernels() != nullptr; }

bool preload_dll() { return kernels() != nullptr; }

}  // namespace pelorix::plugins::opencv_wrapper
