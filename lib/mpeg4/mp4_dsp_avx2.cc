// AVX2 kernels of the software transform: the macroblock kernels take two
// blocks at a time, one in each 128-bit lane of the 256-bit registers, with
// the same register-level code as the SSE2 set (mp4_dsp_x86.inc), so they
// give the portable reference's results exactly. Single blocks (and pairs
// that take different short cuts) use the SSE2 code. Compiled with target
// attributes only, so nothing here runs unless dsp_avx2() found AVX2.
#include "lib/mpeg4/mp4_dsp.h"

#if (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__)

#include <immintrin.h>

#include <cstring>
#include <initializer_list>

#include "lib/mpeg4/mp4_dsp_impl.h"

namespace dv::mp4 {

namespace {

// Target macros for the included kernel code: DV_FN functions are forced inline and compiled for
// AVX2, so they can only be inlined into callers that also carry the AVX2 target, such as the
// DV_TARGET members of Avx2Mb.
#define DV_TARGET __attribute__((target("avx2")))
#define DV_FN __attribute__((always_inline, target("avx2"))) inline
#define DV_FN_STATIC __attribute__((always_inline, target("avx2"))) static

namespace x128 {
// Builds the 128-bit kernel set here, under AVX2 target attributes. It backs the single-block
// table entries and the blocks a pair cannot share.
#define V __m128i
#define VOP(op) _mm_##op
#define VOR _mm_or_si128
#define VAND _mm_and_si128
#define VANDNOT _mm_andnot_si128
#define VXOR _mm_xor_si128
#define VZERO _mm_setzero_si128
#include "lib/mpeg4/mp4_dsp_x86.inc"
#include "lib/mpeg4/mp4_dsp_x86_blocks.inc"
#undef V
#undef VOP
#undef VOR
#undef VAND
#undef VANDNOT
#undef VXOR
#undef VZERO
}  // namespace x128

namespace x256 {
// Builds the same register-level code again with 256-bit types, so each operation works on two
// blocks at once, one per 128-bit lane.
#define V __m256i
#define VOP(op) _mm256_##op
#define VOR _mm256_or_si256
#define VAND _mm256_and_si256
#define VANDNOT _mm256_andnot_si256
#define VXOR _mm256_xor_si256
#define VZERO _mm256_setzero_si256
#include "lib/mpeg4/mp4_dsp_x86.inc"
#undef V
#undef VOP
#undef VOR
#undef VAND
#undef VANDNOT
#undef VXOR
#undef VZERO
}  // namespace x256

using x128::Blocks;

// Row k of block a in the low lane, row k of block b in the high lane.
DV_FN __m256i load_pair(const int16_t* a, const int16_t* b) {
  // Row k of each block is 8 int16 values, 16 bytes, exactly one lane.
  return _mm256_inserti128_si256(
      _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a))),
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(b)), 1);
}

// Stores each lane back to its own block, undoing load_pair.
DV_FN void store_pair(int16_t* a, int16_t* b, __m256i v) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(a), _mm256_castsi256_si128(v));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(b), _mm256_extracti128_si256(v, 1));
}

// Eight rows of 8 pixels of blocks a and b, widened to 16 bits.
DV_FN void load_pixel_pair(const uint8_t* a, const uint8_t* b, __m256i x[8]) {
  // unpacklo_epi64 joins row k of a (8 bytes) and row k of b into 16 bytes. cvtepu8 widens them so
  // that a's row lands in the low lane and b's row in the high lane.
  for (int k = 0; k < 8; ++k)
    x[k] = _mm256_cvtepu8_epi16(
        _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(a + 8 * k)),
                           _mm_loadl_epi64(reinterpret_cast<const __m128i*>(b + 8 * k))));
}

// Quantises the registers of two blocks and stores them; the non-zero masks
// of both blocks.
DV_FN void quant_store_pair(__m256i x[8], int16_t* a, int16_t* b, int q, int bias, uint64_t* mask_a,
                            uint64_t* mask_b) {
  // Rounded-up reciprocal of 2q for a 16-bit multiply, e.g. q = 3 gives (65536 + 5) / 6 = 10923.
  const __m256i recip = _mm256_set1_epi16(static_cast<int16_t>((65536 + 2 * q - 1) / (2 * q)));
  const __m256i vbias = _mm256_set1_epi16(static_cast<int16_t>(bias));
  const __m256i lmax = _mm256_set1_epi16(static_cast<int16_t>(max_level(q)));
  uint64_t za = 0, zb = 0;
  // Takes two rows per step. packs_epi16 works per lane, so the low lane gets a's rows k and k + 1
  // and the high lane b's rows. movemask bits 0..15 then belong to block a and bits 16..31 to
  // block b.
  for (int k = 0; k < 8; k += 2) {
    __m256i eq0, eq1;
    store_pair(a + 8 * k, b + 8 * k, x256::quant8(x[k], recip, vbias, lmax, &eq0));
    store_pair(a + 8 * k + 8, b + 8 * k + 8, x256::quant8(x[k + 1], recip, vbias, lmax, &eq1));
    uint32_t bits = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_packs_epi16(eq0, eq1)));
    // Rows k and k + 1 cover stored indices 8k..8k + 15. The eq masks mark zero levels, so the
    // final masks are their complements.
    za |= static_cast<uint64_t>(bits & 0xffff) << (8 * k);
    zb |= static_cast<uint64_t>(bits >> 16) << (8 * k);
  }
  *mask_a = ~za;
  *mask_b = ~zb;
}

// Dequantised level rows of blocks a and b (all eight, or the first four).
DV_FN void load_dequant_pair(const int16_t* a, const int16_t* b, int q, int rows, __m256i r[8]) {
  const __m256i mul = _mm256_set1_epi16(static_cast<int16_t>(2 * q));
  // Adds q for odd q and q - 1 for even q, giving |F'| = 2q|level| + add. For example, q = 4 and
  // level 2 give 16 + 3 = 19 = 4 × 5 - 1.
  const __m256i add = _mm256_set1_epi16(static_cast<int16_t>((q - 1) | 1));
  for (int k = 0; k < rows; ++k) r[k] = x256::dequant8(load_pair(a + 8 * k, b + 8 * k), mul, add);
}

DV_FN void idct_pair(__m256i r[8], bool low) {
  if (low)
    x256::idct_2d_low(r);
  else
    x256::idct_2d(r);
}

// Stores the limited rows of both blocks (rows y and y + 1 are adjacent in a
// macroblock pixel block).
DV_FN void put_pair(uint8_t* a, uint8_t* b, const __m256i r[8]) {
  // packus limits to 0..255 and puts rows y and y + 1 of a block in one 16-byte lane. Storing them
  // with one write relies on the 8-byte row step of a macroblock pixel block.
  for (int y = 0; y < 8; y += 2) {
    __m256i p = _mm256_packus_epi16(r[y], r[y + 1]);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(a + 8 * y), _mm256_castsi256_si128(p));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(b + 8 * y), _mm256_extracti128_si256(p, 1));
  }
}

DV_FN void add_pair(uint8_t* a, uint8_t* b, const __m256i r[8]) {
  for (int y = 0; y < 8; y += 2) {
    __m128i da = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + 8 * y));
    __m128i db = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 8 * y));
    // d0 holds row y of both blocks and d1 holds row y + 1. Adding with saturation and then packus
    // keeps each result within 0..255.
    __m256i d0 = _mm256_cvtepu8_epi16(_mm_unpacklo_epi64(da, db));
    __m256i d1 = _mm256_cvtepu8_epi16(_mm_unpackhi_epi64(da, db));
    __m256i p = _mm256_packus_epi16(_mm256_adds_epi16(d0, r[y]), _mm256_adds_epi16(d1, r[y + 1]));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(a + 8 * y), _mm256_castsi256_si128(p));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(b + 8 * y), _mm256_extracti128_si256(p, 1));
  }
}

// Bits 0..3 of bytes 0..3 select indices v × 8 + u with u, v < 4. When every non-zero level lies
// there, only the first four level rows are loaded and the reduced IDCT is used.
constexpr uint64_t kLow = 0x0F0F0F0Full;  // stored indices of the lowest 4 x 4 frequencies

struct Avx2Mb {
  DV_TARGET static void forward_intra(const uint8_t* pix, int16_t* coef, int q, int dcs_luma,
                                      int dcs_chroma, uint64_t nz[6]) {
    for (int a = 0; a < 6; a += 2) {
      // Pairs are (0, 1), (2, 3) and (4, 5), so a pair never mixes the luma and chroma scalers.
      const int b = a + 1, s = a < 4 ? dcs_luma : dcs_chroma;
      __m256i x[8];
      load_pixel_pair(pix + 64 * a, pix + 64 * b, x);
      x256::fdct_pass<11>(x);
      x256::transpose8(x);
      x256::fdct_pass<19>(x);
      // Reads the DC coefficient of each block from element 0 of its lane before quantisation.
      // quant_store_pair treats DC as an AC coefficient, so its result is overwritten below.
      int dc_a = static_cast<int16_t>(_mm_cvtsi128_si32(_mm256_castsi256_si128(x[0])));
      int dc_b = static_cast<int16_t>(_mm_cvtsi128_si32(_mm256_extracti128_si256(x[0], 1)));
      uint64_t ma, mb;
      // A bias of 0 gives the intra AC rule, |F| / (2q).
      quant_store_pair(x, coef + 64 * a, coef + 64 * b, q, 0, &ma, &mb);
      int la = quant_intra_dc(dc_a, s), lb = quant_intra_dc(dc_b, s);
      coef[64 * a] = static_cast<int16_t>(la);
      coef[64 * b] = static_cast<int16_t>(lb);
      // Bit 0 of the mask is replaced by the state of the DC level that is actually stored.
      nz[a] = (ma & ~uint64_t{1}) | (la ? 1 : 0);
      nz[b] = (mb & ~uint64_t{1}) | (lb ? 1 : 0);
    }
  }

  DV_TARGET static void forward_inter(int16_t* coef, int q, unsigned zero, uint64_t nz[6]) {
    const int bound = inter_skip_bound(q);
    for (int a = 0; a < 6; a += 2) {
      const int b = a + 1;
      const bool za = zero & (1u << a), zb = zero & (1u << b);
      // A pair with a block to skip is handled one block at a time. Each block then gets exactly
      // what the macroblock loop of the SSE2 set gives it.
      if (za || zb) {
        for (int k : {a, b}) {
          if (zero & (1u << k)) {
            Blocks::zero_block(coef + 64 * k);
            nz[k] = 0;
          } else {
            nz[k] = Blocks::fdct_quant_inter(coef + 64 * k, q, bound);
          }
        }
        continue;
      }
      __m256i x[8];
      for (int k = 0; k < 8; ++k) x[k] = load_pair(coef + 64 * a + 8 * k, coef + 64 * b + 8 * k);
      x256::fdct_pass<11>(x);
      x256::transpose8(x);
      // The all-zero short cut (see inter_skip_bound), for both blocks; a
      // block that could take it alone gives zero levels below anyway.
      const __m256i z = _mm256_setzero_si256();
      // Sums |x[k]| over k for each element. This is the per-row B_u of inter_skip_bound, worked
      // out for both blocks at once. Saturation can only raise a sum, which makes the short cut
      // rarer but never wrong.
      __m256i sum = z;
      for (int k = 0; k < 8; ++k)
        sum = _mm256_adds_epu16(sum, _mm256_max_epi16(x[k], _mm256_sub_epi16(z, x[k])));
      // A lane is zero after the unsigned saturating subtraction exactly when its sum is at most
      // bound.
      __m256i over = _mm256_subs_epu16(sum, _mm256_set1_epi16(static_cast<int16_t>(bound)));
      // The short cut is taken only when all 16 sums, eight per block, are within bound.
      if (static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi16(over, z))) == 0xffffffffu) {
        Blocks::zero_block(coef + 64 * a);
        Blocks::zero_block(coef + 64 * b);
        nz[a] = nz[b] = 0;
        continue;
      }
      x256::fdct_pass<19>(x);
      quant_store_pair(x, coef + 64 * a, coef + 64 * b, q, inter_bias(q), &nz[a], &nz[b]);
    }
  }

  // The SSE2 decision, 32 samples (half a block) per step.
  DV_TARGET static int residual_sad(const uint8_t* cur, const uint8_t* ref, int16_t* residual,
                                    int threshold, int quiet_sad, int quiet_peak, unsigned* quiet) {
    const __m256i z = _mm256_setzero_si256();
    // The peak test compares bytes, so any quiet_peak above 255 is held at 255.
    const __m256i peak = _mm256_set1_epi8(static_cast<char>(quiet_peak > 255 ? 255 : quiet_peak));
    int budget = threshold;
    unsigned q = 0;
    for (int b = 0; b < 6; ++b) {
      const uint8_t* c = cur + 64 * b;
      const uint8_t* r = ref + 64 * b;
      __m256i c0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(c));
      __m256i c1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(c + 32));
      __m256i r0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r));
      __m256i r1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r + 32));
      // sad_epu8 gives four 64-bit partial sums. Folding lanes and then halves yields the block
      // SAD, which is at most 64 × 255 = 16320.
      __m256i sad = _mm256_add_epi64(_mm256_sad_epu8(c0, r0), _mm256_sad_epu8(c1, r1));
      __m256i ad0 = _mm256_or_si256(_mm256_subs_epu8(c0, r0), _mm256_subs_epu8(r0, c0));
      __m256i ad1 = _mm256_or_si256(_mm256_subs_epu8(c1, r1), _mm256_subs_epu8(r1, c1));
      // A byte of over is non-zero only where |cur - ref| exceeds the peak.
      __m256i over = _mm256_or_si256(_mm256_subs_epu8(ad0, peak), _mm256_subs_epu8(ad1, peak));
      __m128i s2 = _mm_add_epi64(_mm256_castsi256_si128(sad), _mm256_extracti128_si256(sad, 1));
      int sum = _mm_cvtsi128_si32(s2) + _mm_cvtsi128_si32(_mm_srli_si128(s2, 8));
      // The quiet test runs for all six blocks, chroma included, before the budget check.
      if (sum < quiet_sad &&
          static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(over, z))) == 0xffffffffu)
        q |= 1u << b;
      // Only luma counts against the budget. The check runs after blocks 1 and 3, that is after
      // 128 and 256 samples. An intra result returns before any residual is written and before
      // *quiet is set.
      if (b < 4) {
        budget -= sum;
        if ((b & 1) && budget < 0) return 1;
      }
    }
    // The residual is formed only after the decision. Each step widens 16 bytes of cur and ref and
    // stores 16 differences in the range -255..255.
    for (int b = 0; b < 6; ++b) {
      if (q & (1u << b)) continue;
      for (int i = 64 * b; i < 64 * b + 64; i += 16) {
        __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cur + i));
        __m128i r = _mm_loadu_si128(reinterpret_cast<const __m128i*>(ref + i));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(residual + i),
                            _mm256_sub_epi16(_mm256_cvtepu8_epi16(c), _mm256_cvtepu8_epi16(r)));
      }
    }
    *quiet = q;
    return 0;
  }

  DV_TARGET static void recon_intra(uint8_t* mb, const int16_t* levels, int q, int dcs_luma,
                                    int dcs_chroma, const uint64_t nz[6]) {
    for (int a = 0; a < 6; a += 2) {
      const int b = a + 1, s = a < 4 ? dcs_luma : dcs_chroma;
      // A block whose only possible non-zero level is DC reconstructs to one constant value. If
      // either block of a pair is like that, the pair is handled one block at a time.
      const bool dc_a = (nz[a] & ~uint64_t{1}) == 0, dc_b = (nz[b] & ~uint64_t{1}) == 0;
      if (dc_a || dc_b) {
        for (int k : {a, b}) {
          if ((nz[k] & ~uint64_t{1}) == 0)
            std::memset(mb + 64 * k, clip_pixel(idct_dc_only_value(levels[64 * k] * s)), 64);
          else
            Blocks::dequant_idct_put(mb + 64 * k, levels + 64 * k, q, s, nz[k]);
        }
        continue;
      }
      const bool low = ((nz[a] | nz[b]) & ~kLow) == 0;
      __m256i r[8];
      load_dequant_pair(levels + 64 * a, levels + 64 * b, q, low ? 4 : 8, r);
      // Replaces element 0 of each lane (element 8 is the high lane's first) with the intra DC
      // reconstruction level × dc_scaler. For example, level 100 with scaler 8 gives 800, where
      // dequant8 would give the AC result.
      r[0] = _mm256_insert_epi16(r[0], static_cast<int16_t>(levels[64 * a] * s), 0);
      r[0] = _mm256_insert_epi16(r[0], static_cast<int16_t>(levels[64 * b] * s), 8);
      idct_pair(r, low);
      put_pair(mb + 64 * a, mb + 64 * b, r);
    }
  }

  DV_TARGET static void recon_inter(uint8_t* mb, const int16_t* levels, int q, int cbp,
                                    const uint64_t nz[6]) {
    for (int a = 0; a < 6; a += 2) {
      const int b = a + 1;
      const bool ca = cbp & (32 >> a), cb = cbp & (32 >> b);
      // The paired path needs both blocks coded and neither DC-only (nz == 1). Any other pair goes
      // through the single-block kernels.
      if (!ca || !cb || nz[a] == 1 || nz[b] == 1) {
        for (int k : {a, b}) {
          // cbp gives block k in bit 5 - k, so block 0 is tested with 32 and block 5 with 1.
          if (!(cbp & (32 >> k))) continue;
          if (nz[k] == 1)
            Blocks::add_constant(mb + 64 * k,
                                 idct_dc_only_value(dequant_inter_level(levels[64 * k], q)));
          else
            Blocks::dequant_idct_add(mb + 64 * k, levels + 64 * k, q, nz[k]);
        }
        continue;
      }
      const bool low = ((nz[a] | nz[b]) & ~kLow) == 0;
      __m256i r[8];
      load_dequant_pair(levels + 64 * a, levels + 64 * b, q, low ? 4 : 8, r);
      idct_pair(r, low);
      add_pair(mb + 64 * a, mb + 64 * b, r);
    }
  }
};

#undef DV_FN_STATIC
#undef DV_FN
#undef DV_TARGET

// The single-block entries and the SSE2 decision code come from the 128-bit set. The four
// macroblock entries and the decision use the paired code above.
DspFunctions make_avx2() {
  DspFunctions f;
  f.fdct = Blocks::fdct;
  f.idct_put = Blocks::idct_put;
  f.idct_add = Blocks::idct_add;
  f.quant_intra = Blocks::quant_intra;
  f.quant_inter = Blocks::quant_inter;
  f.dequant_intra = Blocks::dequant_intra;
  f.dequant_inter = Blocks::dequant_inter;
  f.residual_sad = Avx2Mb::residual_sad;
  f.mb_forward_intra = Avx2Mb::forward_intra;
  f.mb_forward_inter = Avx2Mb::forward_inter;
  f.mb_recon_intra = Avx2Mb::recon_intra;
  f.mb_recon_inter = Avx2Mb::recon_inter;
  return f;
}

}  // namespace

// The table is built once, on first call, and is returned only when the processor reports AVX2.
// Building it only copies pointers.
const DspFunctions* dsp_avx2() {
  static const DspFunctions table = make_avx2();
  return __builtin_cpu_supports("avx2") ? &table : nullptr;
}

}  // namespace dv::mp4

#else  // not an x86 build

namespace dv::mp4 {
// Builds that are not x86 or not GNU-compatible have no AVX2 set, so mp4_dsp_init falls back to
// SSE2 or the portable kernels.
const DspFunctions* dsp_avx2() { return nullptr; }
}  // namespace dv::mp4

#endif
