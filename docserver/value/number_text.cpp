#include "docserver/value/number_text.h"

#include <cmath>
#include <cstdint>
#include <cstring>

namespace plexora::docserver {

namespace {

// A floating-point number with a 64-bit significand: f * 2^e.
struct DiyFp {
  uint64_t f = 0;
  int e = 0;

  static constexpr int kSignificandBits = 52;
  static constexpr int kExponentBias = 0x3FF + kSignificandBits;
  static constexpr uint64_t kHiddenBit = uint64_t{1} << kSignificandBits;
  static constexpr uint64_t kSignificandMask = kHiddenBit - 1;

  DiyFp() = default;
  DiyFp(uint64_t f, int e) : f(f), e(e) {}

  explicit DiyFp(double d) {
    uint64_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    int biased = static_cast<int>((bits >> kSignificandBits) & 0x7FF);
    uint64_t significand = bits & kSignificandMask;
    if (biased != 0) {
      f = significand + kHiddenBit;
      e = biased - kExponentBias;
    } else {
      f = significand;
      e = 1 - kExponentBias;
    }
  }

  DiyFp operator-(const DiyFp& o) const { return DiyFp(f - o.f, e); }

  // The product, rounded to 64 bits.
  DiyFp operator*(const DiyFp& o) const {
    const uint64_t m32 = 0xFFFFFFFFu;
    const uint64_t a = f >> 32, b = f & m32, c = o.f >> 32, d = o.f & m32;
    const uint64_t ac = a * c, bc = b * c, ad = a * d, bd = b * d;
    uint64_t tmp = (bd >> 32) + (ad & m32) + (bc & m32);
    tmp += uint64_t{1} << 31;
    return DiyFp(ac + (ad >> 32) + (bc >> 32) + (tmp >> 32), e + o.e + 64);
  }

  DiyFp Normalize() const {
    int s = __builtin_clzll(f);
    return DiyFp(f << s, e - s);
  }

  DiyFp NormalizeBoundary() const {
    DiyFp r = *this;
    while (!(r.f & (kHiddenBit << 1))) {
      r.f <<= 1;
      r.e--;
    }
    r.f <<= 64 - kSignificandBits - 2;
    r.e -= 64 - kSignificandBits - 2;
    return r;
  }

  void NormalizedBoundaries(DiyFp* minus, DiyFp* plus) const {
    DiyFp pl = DiyFp((f << 1) + 1, e - 1).NormalizeBoundary();
    DiyFp mi = (f == kHiddenBit) ? DiyFp((f << 2) - 1, e - 2) : DiyFp((f << 1) - 1, e - 1);
    mi.f <<= mi.e - pl.e;
    mi.e = pl.e;
    *plus = pl;
    *minus = mi;
  }
};

// 10^k for k = -348, -340, ..., 340, as normalized 64-bit significands.
constexpr uint64_t kCachedPowersF[] = {
    0xfa8fd5a0081c0288ull, 0xbaaee17fa23ebf76ull, 0x8b16fb203055ac76ull, 0xcf42894a5dce35eaull,
    0x9a6bb0aa55653b2dull, 0xe61acf033d1a45dfull, 0xab70fe17c79ac6caull, 0xff77b1fcbebcdc4full,
    0xbe5691ef416bd60cull, 0x8dd01fad907ffc3cull, 0xd3515c2831559a83ull, 0x9d71ac8fada6c9b5ull,
    0xea9c227723ee8bcbull, 0xaecc49914078536dull, 0x823c12795db6ce57ull, 0xc21094364dfb5637ull,
    0x9096ea6f3848984full, 0xd77485cb25823ac7ull, 0xa086cfcd97bf97f4ull, 0xef340a98172aace5ull,
    0xb23867fb2a35b28eull, 0x84c8d4dfd2c63f3bull, 0xc5dd44271ad3cdbaull, 0x936b9fcebb25c996ull,
    0xdbac6c247d62a584ull, 0xa3ab66580d5fdaf6ull, 0xf3e2f893dec3f126ull, 0xb5b5ada8aaff80b8ull,
    0x87625f056c7c4a8bull, 0xc9bcff6034c13053ull, 0x964e858c91ba2655ull, 0xdff9772470297ebdull,
    0xa6dfbd9fb8e5b88full, 0xf8a95fcf88747d94ull, 0xb94470938fa89bcfull, 0x8a08f0f8bf0f156bull,
    0xcdb02555653131b6ull, 0x993fe2c6d07b7facull, 0xe45c10c42a2b3b06ull, 0xaa242499697392d3ull,
    0xfd87b5f28300ca0eull, 0xbce5086492111aebull, 0x8cbccc096f5088ccull, 0xd1b71758e219652cull,
    0x9c40000000000000ull, 0xe8d4a51000000000ull, 0xad78ebc5ac620000ull, 0x813f3978f8940984ull,
    0xc097ce7bc90715b3ull, 0x8f7e32ce7bea5c70ull, 0xd5d238a4abe98068ull, 0x9f4f2726179a2245ull,
    0xed63a231d4c4fb27ull, 0xb0de65388cc8ada8ull, 0x83c7088e1aab65dbull, 0xc45d1df942711d9aull,
    0x924d692ca61be758ull, 0xda01ee641a708deaull, 0xa26da3999aef774aull, 0xf209787bb47d6b85ull,
    0xb454e4a179dd1877ull, 0x865b86925b9bc5c2ull, 0xc83553c5c8965d3dull, 0x952ab45cfa97a0b3ull,
    0xde469fbd99a05fe3ull, 0xa59bc234db398c25ull, 0xf6c69a72a3989f5cull, 0xb7dcbf5354e9beceull,
    0x88fcf317f22241e2ull, 0xcc20ce9bd35c78a5ull, 0x98165af37b2153dfull, 0xe2a0b5dc971f303aull,
    0xa8d9d1535ce3b396ull, 0xfb9b7cd9a4a7443cull, 0xbb764c4ca7a44410ull, 0x8bab8eefb6409c1aull,
    0xd01fef10a657842cull, 0x9b10a4e5e9913129ull, 0xe7109bfba19c0c9dull, 0xac2820d9623bf429ull,
    0x80444b5e7aa7cf85ull, 0xbf21e44003acdd2dull, 0x8e679c2f5e44ff8full, 0xd433179d9c8cb841ull,
    0x9e19db92b4e31ba9ull, 0xeb96bf6ebadf77d9ull, 0xaf87023b9bf0ee6bull};
constexpr int16_t kCachedPowersE[] = {
    -1220, -1193, -1166, -1140, -1113, -1087, -1060, -1034, -1007, -980, -954, -927, -901,
    -874,  -847,  -821,  -794,  -768,  -741,  -715,  -688,  -661,  -635, -608, -582, -555,
    -529,  -502,  -475,  -449,  -422,  -396,  -369,  -343,  -316,  -289, -263, -236, -210,
    -183,  -157,  -130,  -103,  -77,   -50,   -24,   3,     30,    56,   83,   109,  136,
    162,   189,   216,   242,   269,   295,   322,   348,   375,   402,  428,  455,  481,
    508,   534,   561,   588,   614,   641,   667,   694,   720,   747,  774,  800,  827,
    853,   880,   907,   933,   960,   986,   1013,  1039,  1066};

DiyFp CachedPower(int e, int* k) {
  double dk = (-61 - e) * 0.30102999566398114 + 347;
  int ik = static_cast<int>(dk);
  if (dk - ik > 0.0) ik++;
  unsigned index = static_cast<unsigned>((ik >> 3) + 1);
  *k = -(-348 + static_cast<int>(index << 3));
  return DiyFp(kCachedPowersF[index], kCachedPowersE[index]);
}

constexpr uint64_t kPow10[] = {1ull,
                               10ull,
                               100ull,
                               1000ull,
                               10000ull,
                               100000ull,
                               1000000ull,
                               10000000ull,
                               100000000ull,
                               1000000000ull,
                               10000000000ull,
                               100000000000ull,
                               1000000000000ull,
                               10000000000000ull,
                               100000000000000ull,
                               1000000000000000ull,
                               10000000000000000ull,
                               100000000000000000ull,
                               1000000000000000000ull,
                               10000000000000000000ull};

void GrisuRound(char* buffer, int len, uint64_t delta, uint64_t rest, uint64_t ten_kappa,
                uint64_t wp_w) {
  while (rest < wp_w && delta - rest >= ten_kappa &&
         (rest + ten_kappa < wp_w || wp_w - rest > rest + ten_kappa - wp_w)) {
    buffer[len - 1]--;
    rest += ten_kappa;
  }
}

int CountDecimalDigits(uint32_t n) {
  int digits = 1;
  while (n >= 10) {
    n /= 10;
    ++digits;
  }
  return digits;
}

void DigitGen(const DiyFp& w, const DiyFp& mp, uint64_t delta, char* buffer, int* len, int* k) {
  const DiyFp one(uint64_t{1} << -mp.e, mp.e);
  const DiyFp wp_w = mp - w;
  uint32_t p1 = static_cast<uint32_t>(mp.f >> -one.e);
  uint64_t p2 = mp.f & (one.f - 1);
  int kappa = CountDecimalDigits(p1);
  *len = 0;
  while (kappa > 0) {
    const uint32_t div = static_cast<uint32_t>(kPow10[kappa - 1]);
    const uint32_t d = p1 / div;
    p1 %= div;
    if (d || *len) buffer[(*len)++] = static_cast<char>('0' + d);
    kappa--;
    uint64_t tmp = (static_cast<uint64_t>(p1) << -one.e) + p2;
    if (tmp <= delta) {
      *k += kappa;
      GrisuRound(buffer, *len, delta, tmp, kPow10[kappa] << -one.e, wp_w.f);
      return;
    }
  }
  for (;;) {
    p2 *= 10;
    delta *= 10;
    char d = static_cast<char>(p2 >> -one.e);
    if (d || *len) buffer[(*len)++] = static_cast<char>('0' + d);
    p2 &= one.f - 1;
    kappa--;
    if (p2 < delta) {
      *k += kappa;
      int index = -kappa;
      // RethinkDB's writer keeps powers of ten up to 10^9 only: past them
      // it does not round the last digit, and neither may we.
      GrisuRound(buffer, *len, delta, p2, one.f, wp_w.f * (index < 10 ? kPow10[index] : 0));
      return;
    }
  }
}

// The digits of a positive finite value and its exponent: value is about
// digits * 10^k (Grisu2, as RethinkDB's JSON writer has it).
void Grisu2(double value, char* buffer, int* length, int* k) {
  const DiyFp v(value);
  DiyFp w_m, w_p;
  v.NormalizedBoundaries(&w_m, &w_p);
  const DiyFp c_mk = CachedPower(w_p.e, k);
  const DiyFp w = v.Normalize() * c_mk;
  DiyFp wp = w_p * c_mk;
  DiyFp wm = w_m * c_mk;
  wm.f++;
  wp.f--;
  DigitGen(w, wp, wp.f - wm.f, buffer, length, k);
}

void AppendExponent(std::string& out, int e) {
  if (e < 0) {
    out += '-';
    e = -e;
  }
  out += std::to_string(e);
}

}  // namespace

void AppendNumberText(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  if (d == std::trunc(d) && std::fabs(d) <= 9007199254740992.0 && !(d == 0 && std::signbit(d))) {
    out += std::to_string(static_cast<int64_t>(d));
    return;
  }
  if (d == 0) {
    out += "-0.0";
    return;
  }
  if (d < 0) {
    out += '-';
    d = -d;
  }
  char digits[32];
  int n = 0, k = 0;
  Grisu2(d, digits, &n, &k);
  const int kk = n + k;  // 10^(kk-1) <= d < 10^kk
  if (k >= 0 && kk <= 21) {
    out.append(digits, static_cast<size_t>(n));
    out.append(static_cast<size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 21) {
    out.append(digits, static_cast<size_t>(kk));
    out += '.';
    out.append(digits + kk, static_cast<size_t>(n - kk));
  } else if (kk > -6 && kk <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-kk), '0');
    out.append(digits, static_cast<size_t>(n));
  } else {
    out += digits[0];
    if (n > 1) {
      out += '.';
      out.append(digits + 1, static_cast<size_t>(n - 1));
    }
    out += 'e';
    AppendExponent(out, kk - 1);
  }
}

}  // namespace plexora::docserver
