// The white-balance loops for AVX2 and AVX-512 processors (built with AVX2
// code generation; the AVX-512 ones by their own target). Everything they
// call is inlined into them, so no baseline code is built with these
// instructions.
#include "pp/pp_scaling/pp_scaling.h"

namespace pelorix::kernels::scaling {

#if defined(__x86_64__)
template <class In, class Out>
__attribute__((target("avx2"))) void balance_rows_avx2(const BalanceJob<In, Out>& job, int r0,
                                                       int r1) {
  balance_rows(job, r0, r1);
}
template <class In, class Out>
__attribute__((target("avx512f,avx512bw,avx512vl,avx512dq,prefer-vector-width=512"))) void
balance_rows_avx512(const BalanceJob<In, Out>& job, int r0, int r1) {
  balance_rows(job, r0, r1);
}

#define PP_SCALING_LEVELS(IN, OUT)                                                 \
  template void balance_rows_avx2<IN, OUT>(const BalanceJob<IN, OUT>&, int, int); \
  template void balance_rows_avx512<IN, OUT>(const BalanceJob<IN, OUT>&, int, int);
PP_SCALING_LEVELS(uint8_t, uint8_t)
PP_SCALING_LEVELS(uint8_t, uint16_t)
PP_SCALING_LEVELS(uint8_t, double)
PP_SCALING_LEVELS(uint16_t, uint8_t)
PP_SCALING_LEVELS(uint16_t, uint16_t)
PP_SCALING_LEVELS(uint16_t, double)
PP_SCALING_LEVELS(double, uint8_t)
PP_SCALING_LEVELS(double, uint16_t)
PP_SCALING_LEVELS(double, double)
#undef PP_SCALING_LEVELS
#endif

}  // namespace pelorix::kernels::scaling
