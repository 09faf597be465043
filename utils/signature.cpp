#include "utils/signature.hpp"

#include <cstring>
#include <new>
#include <vector>

#include "utils/text.hpp"

// Numbers are arrays of 16-bit limbs, least significant first. Montgomery
// products use radix 2^16; all buffers are fixed-size and on the stack.
namespace {

using limb_t = std::uint16_t;
constexpr int p_limbs = 32;
constexpr int q_limbs = 10;

void load_le(limb_t* out, const unsigned char* bytes, int limbs) {
    for (int i = 0; i < limbs; ++i)
        out[i] = static_cast<limb_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
}

bool is_zero(const limb_t* a, int n) {
    for (int i = 0; i < n; ++i)
        if (a[i] != 0)
            return false;
    return true;
}

// -1, 0, 1 as a < b, a == b, a > b.
int compare(const limb_t* a, const limb_t* b, int n) {
    for (int i = n - 1; i >= 0; --i)
        if (a[i] != b[i])
            return a[i] < b[i] ? -1 : 1;
    return 0;
}

// a -= b; returns the borrow out of the top limb.
std::uint32_t subtract(limb_t* a, const limb_t* b, int n) {
    std::uint32_t borrow = 0;
    for (int i = 0; i < n; ++i) {
        const std::uint32_t v = std::uint32_t(a[i]) - b[i] - borrow;
        a[i] = static_cast<limb_t>(v);
        borrow = (v >> 16) & 1;
    }
    return borrow;
}

// a += b; returns the carry out of the top limb.
std::uint32_t add(limb_t* a, const limb_t* b, int n) {
    std::uint32_t carry = 0;
    for (int i = 0; i < n; ++i) {
        const std::uint32_t v = std::uint32_t(a[i]) + b[i] + carry;
        a[i] = static_cast<limb_t>(v);
        carry = v >> 16;
    }
    return carry;
}

// r = a b 2^(-16 N) mod m, below 2^(16 N) but possibly not below m. For each
// limb of b: add a b_i, then u m with u = t_0 m' mod 2^16, and shift one limb
// down. Inputs below 2^(16 N) keep t below a + m, so the carry limb above the
// N limbs is 0 or 1 and one subtraction of m clears it. r may alias a or b.
template <int N>
void mont_mul(limb_t* r, const limb_t* a, const limb_t* b, const limb_t* m, limb_t m_factor) {
    std::uint32_t t[N + 2] = {};
    for (int i = 0; i < N; ++i) {
        const std::uint32_t bi = b[i];
        std::uint32_t carry = 0;
        for (int j = 0; j < N; ++j) {
            const std::uint32_t v = t[j] + std::uint32_t(a[j]) * bi + carry;
            t[j] = v & 0xFFFFu;
            carry = v >> 16;
        }
        std::uint32_t v = t[N] + carry;
        t[N] = v & 0xFFFFu;
        t[N + 1] += v >> 16;

        const std::uint32_t u = (t[0] * std::uint32_t(m_factor)) & 0xFFFFu;
        v = t[0] + u * m[0];
        carry = v >> 16;
        for (int j = 1; j < N; ++j) {
            v = t[j] + u * m[j] + carry;
            t[j - 1] = v & 0xFFFFu;
            carry = v >> 16;
        }
        v = t[N] + carry;
        t[N - 1] = v & 0xFFFFu;
        t[N] = t[N + 1] + (v >> 16);
        t[N + 1] = 0;
    }
    limb_t out[N];
    for (int j = 0; j < N; ++j)
        out[j] = static_cast<limb_t>(t[j]);
    std::uint32_t top = t[N];
    while (top != 0)
        top -= subtract(out, m, N);
    std::memcpy(r, out, sizeof out);
}

// The same product for the 32-limb p, with four limbs of b taken per round:
// four 16-bit rounds fused into one of radix 2^64 (u = t_0..3 m' mod 2^64 is
// exactly u_0 + u_1 2^16 + u_2 2^32 + u_3 2^48 of the single rounds), so every
// value, the carry limb and the final subtraction are those of mont_mul<32>.
// The squarings and window products of the exponentiation all run here.
struct p_field_t {
    limb_t limbs[p_limbs];
    std::uint64_t words[p_limbs / 4];
    std::uint64_t factor;  // -p^-1 mod 2^64, lifted from the 16-bit factor
};

using wide_t = unsigned __int128;

std::uint64_t word_of(const limb_t* l) {
    return std::uint64_t(l[0]) | (std::uint64_t(l[1]) << 16) | (std::uint64_t(l[2]) << 32) |
           (std::uint64_t(l[3]) << 48);
}

void init_p_field(p_field_t& f, const unsigned char* p, limb_t p_factor) {
    load_le(f.limbs, p, p_limbs);
    for (int i = 0; i < p_limbs / 4; ++i)
        f.words[i] = word_of(f.limbs + 4 * i);
    // x = p^-1 mod 2^16; two Newton steps give it mod 2^64.
    std::uint64_t x = std::uint16_t(0u - p_factor);
    x *= 2 - f.words[0] * x;
    x *= 2 - f.words[0] * x;
    f.factor = 0 - x;
}

void mont_mul_p(limb_t* r, const limb_t* a, const limb_t* b, const p_field_t& f) {
    constexpr int n = p_limbs / 4;
    std::uint64_t aw[n], t[n + 2] = {};
    for (int j = 0; j < n; ++j)
        aw[j] = word_of(a + 4 * j);
    for (int i = 0; i < n; ++i) {
        const std::uint64_t bi = word_of(b + 4 * i);
        std::uint64_t carry = 0;
#pragma GCC unroll 8
        for (int j = 0; j < n; ++j) {
            const wide_t v = wide_t(aw[j]) * bi + t[j] + carry;
            t[j] = std::uint64_t(v);
            carry = std::uint64_t(v >> 64);
        }
        wide_t v = wide_t(t[n]) + carry;
        t[n] = std::uint64_t(v);
        t[n + 1] = std::uint64_t(v >> 64);

        const std::uint64_t u = t[0] * f.factor;
        v = wide_t(u) * f.words[0] + t[0];
        carry = std::uint64_t(v >> 64);
#pragma GCC unroll 8
        for (int j = 1; j < n; ++j) {
            v = wide_t(u) * f.words[j] + t[j] + carry;
            t[j - 1] = std::uint64_t(v);
            carry = std::uint64_t(v >> 64);
        }
        v = wide_t(t[n]) + carry;
        t[n - 1] = std::uint64_t(v);
        t[n] = t[n + 1] + std::uint64_t(v >> 64);
    }
    limb_t out[p_limbs];
    for (int j = 0; j < n; ++j) {
        out[4 * j] = static_cast<limb_t>(t[j]);
        out[4 * j + 1] = static_cast<limb_t>(t[j] >> 16);
        out[4 * j + 2] = static_cast<limb_t>(t[j] >> 32);
        out[4 * j + 3] = static_cast<limb_t>(t[j] >> 48);
    }
    std::uint64_t top = t[n];
    while (top != 0)
        top -= subtract(out, f.limbs, p_limbs);
    std::memcpy(r, out, sizeof out);
}

// r = a a 2^-512 mod p: the square first (cross products once, doubled),
// then the eight reduction rounds. U is the same as in mont_mul_p (the only
// number below 2^512 with a a + U p divisible by 2^512), so is the result.
void mont_square_p(limb_t* r, const limb_t* a, const p_field_t& f) {
    constexpr int n = p_limbs / 4;
    std::uint64_t aw[n], t[2 * n] = {};
    for (int j = 0; j < n; ++j)
        aw[j] = word_of(a + 4 * j);
    for (int i = 0; i < n; ++i) {
        std::uint64_t carry = 0;
        for (int j = i + 1; j < n; ++j) {
            const wide_t v = wide_t(aw[i]) * aw[j] + t[i + j] + carry;
            t[i + j] = std::uint64_t(v);
            carry = std::uint64_t(v >> 64);
        }
        t[i + n] = carry;
    }
    for (int k = 2 * n - 1; k > 0; --k)
        t[k] = (t[k] << 1) | (t[k - 1] >> 63);
    t[0] <<= 1;
    std::uint64_t carry = 0;
    for (int i = 0; i < n; ++i) {
        const wide_t v = wide_t(aw[i]) * aw[i] + t[2 * i] + carry;
        t[2 * i] = std::uint64_t(v);
        const wide_t v2 = wide_t(t[2 * i + 1]) + std::uint64_t(v >> 64);
        t[2 * i + 1] = std::uint64_t(v2);
        carry = std::uint64_t(v2 >> 64);
    }
    std::uint64_t top = 0;
    for (int i = 0; i < n; ++i) {
        const std::uint64_t u = t[i] * f.factor;
        carry = 0;
#pragma GCC unroll 8
        for (int j = 0; j < n; ++j) {
            const wide_t v = wide_t(u) * f.words[j] + t[i + j] + carry;
            t[i + j] = std::uint64_t(v);
            carry = std::uint64_t(v >> 64);
        }
        const wide_t v = wide_t(t[i + n]) + carry + top;
        t[i + n] = std::uint64_t(v);
        top = std::uint64_t(v >> 64);
    }
    limb_t out[p_limbs];
    for (int j = 0; j < n; ++j) {
        out[4 * j] = static_cast<limb_t>(t[n + j]);
        out[4 * j + 1] = static_cast<limb_t>(t[n + j] >> 16);
        out[4 * j + 2] = static_cast<limb_t>(t[n + j] >> 32);
        out[4 * j + 3] = static_cast<limb_t>(t[n + j] >> 48);
    }
    while (top != 0)
        top -= subtract(out, f.limbs, p_limbs);
    std::memcpy(r, out, sizeof out);
}

// r = a 2^(-16 L) mod m for an L-limb a and an N-limb m: L rounds of the
// reduction step alone. The result is at most m.
template <int N, int L>
void mont_reduce(limb_t* r, const limb_t* a, const limb_t* m, limb_t m_factor) {
    std::uint32_t t[L + N + 1] = {};
    for (int j = 0; j < L; ++j)
        t[j] = a[j];
    for (int i = 0; i < L; ++i) {
        const std::uint32_t u = (t[i] * std::uint32_t(m_factor)) & 0xFFFFu;
        std::uint32_t carry = 0;
        for (int j = 0; j < N; ++j) {
            const std::uint32_t v = t[i + j] + u * m[j] + carry;
            t[i + j] = v & 0xFFFFu;
            carry = v >> 16;
        }
        for (int j = i + N; carry != 0 && j < L + N + 1; ++j) {
            const std::uint32_t v = t[j] + carry;
            t[j] = v & 0xFFFFu;
            carry = v >> 16;
        }
    }
    for (int j = 0; j < N; ++j)
        r[j] = static_cast<limb_t>(t[L + j]);
}

// a >>= k for 0 < k < 16.
void shift_right(limb_t* a, int n, int k) {
    for (int i = 0; i < n - 1; ++i)
        a[i] = static_cast<limb_t>((a[i] >> k) | (a[i + 1] << (16 - k)));
    a[n - 1] = static_cast<limb_t>(a[n - 1] >> k);
}

// w = s^-1 mod q for 0 < s < q, q an odd prime: binary extended Euclid. A run
// of k zero bits is taken at once: x 2^-k mod q is (x + c q) / 2^k with
// c = x q' mod 2^k, which clears the low k bits (q' = -q^-1 mod 2^16). One
// extra limb holds x + c q before the shift.
void inverse_mod_q(limb_t* w, const limb_t* s, const limb_t* q, limb_t q_factor) {
    constexpr int n = q_limbs + 1;
    limb_t u[n] = {}, v[n] = {}, x1[n] = {}, x2[n] = {}, m[n] = {};
    std::memcpy(u, s, q_limbs * sizeof(limb_t));
    std::memcpy(v, q, q_limbs * sizeof(limb_t));
    std::memcpy(m, q, q_limbs * sizeof(limb_t));
    x1[0] = 1;
    const limb_t one[n] = {1};

    // Invariants: x1 s = u and x2 s = v (mod q), 0 <= x1, x2 < q.
    auto halve = [&](limb_t* a, limb_t* x) {
        while ((a[0] & 1) == 0) {
            const int k = a[0] == 0 ? 15 : __builtin_ctz(a[0]);
            shift_right(a, n, k);
            const std::uint32_t c = (std::uint32_t(x[0]) * q_factor) & ((1u << k) - 1);
            std::uint32_t carry = 0;
            for (int j = 0; j < n; ++j) {
                const std::uint32_t t = x[j] + c * m[j] + carry;
                x[j] = static_cast<limb_t>(t);
                carry = t >> 16;
            }
            shift_right(x, n, k);
        }
    };
    while (compare(u, one, n) != 0 && compare(v, one, n) != 0) {
        halve(u, x1);
        halve(v, x2);
        if (compare(u, v, n) >= 0) {
            subtract(u, v, n);
            if (subtract(x1, x2, n))
                add(x1, m, n);
        } else {
            subtract(v, u, n);
            if (subtract(x2, x1, n))
                add(x2, m, n);
        }
    }
    std::memcpy(w, compare(u, one, n) == 0 ? x1 : x2, q_limbs * sizeof(limb_t));
}

// One 40-bit piece of an exponent scanned in windows: the current window's odd
// value and the bit position of its lowest bit.
struct window_t {
    std::uint64_t bits;
    int width;
    int position;  // -1 once the piece is used up
    unsigned value;
};

// Moves to the next window at or below bit `from`.
void next_window(window_t& w, int from) {
    for (int b = from; b >= 0; --b) {
        if (((w.bits >> b) & 1) == 0)
            continue;
        int low = b - w.width + 1;
        if (low < 0)
            low = 0;
        unsigned v = static_cast<unsigned>((w.bits >> low) & ((1u << (b - low + 1)) - 1));
        while ((v & 1) == 0) {
            v >>= 1;
            ++low;
        }
        w.position = low;
        w.value = v;
        return;
    }
    w.position = -1;
}

std::uint64_t exponent_piece(const limb_t* e, int i) {
    // Bytes 5i .. 5i+4 of the little-endian exponent.
    std::uint64_t v = 0;
    for (int k = 4; k >= 0; --k) {
        const int byte = 5 * i + k;
        v = (v << 8) | ((e[byte / 2] >> (8 * (byte % 2))) & 0xFF);
    }
    return v;
}

}  // namespace

int dsa_verify(const dsa_group_tables_t& group, const unsigned char* public_key, const unsigned char* signature,
               const sha1_context_t& ctx) {
    limb_t q[q_limbs], r[q_limbs], s[q_limbs];
    load_le(q, group.q, q_limbs);
    load_le(r, signature, q_limbs);
    load_le(s, signature + 20, q_limbs);
    if (compare(r, q, q_limbs) >= 0)
        return dsa_signature_out_of_range;
    if (is_zero(r, q_limbs))
        return dsa_signature_zero;
    if (compare(s, q, q_limbs) >= 0)
        return dsa_signature_out_of_range;
    if (is_zero(s, q_limbs))
        return dsa_signature_zero;

    // H: the state words as one little-endian number, h0 lowest.
    limb_t h[q_limbs];
    for (int i = 0; i < 5; ++i) {
        h[2 * i] = static_cast<limb_t>(ctx.h[i]);
        h[2 * i + 1] = static_cast<limb_t>(ctx.h[i] >> 16);
    }

    limb_t w[q_limbs], u1[q_limbs], u2[q_limbs], conv[q_limbs];
    inverse_mod_q(w, s, q, group.q_factor);
    load_le(conv, group.q_conversion_1, q_limbs);
    mont_mul<q_limbs>(u1, h, w, q, group.q_factor);
    mont_mul<q_limbs>(u1, u1, conv, q, group.q_factor);
    mont_mul<q_limbs>(u2, r, w, q, group.q_factor);
    mont_mul<q_limbs>(u2, u2, conv, q, group.q_factor);

    // g^u1 y^u2 mod p in Montgomery form. Window i (0..3) scans piece i of u1
    // over the generator table, window 4 + i piece i of u2 over key power i.
    p_field_t p;
    init_p_field(p, group.p, group.p_factor);
    limb_t key[4][p_limbs], key_cube[4][p_limbs];
    for (int i = 0; i < 4; ++i) {
        load_le(key[i], public_key + 64 * i, p_limbs);
        mont_square_p(key_cube[i], key[i], p);
        mont_mul_p(key_cube[i], key_cube[i], key[i], p);
    }
    window_t windows[8];
    int top = -1;
    for (int i = 0; i < 8; ++i) {
        window_t& win = windows[i];
        win.bits = exponent_piece(i < 4 ? u1 : u2, i % 4);
        win.width = i < 4 ? 5 : 2;
        next_window(win, 39);
        if (win.position > top)
            top = win.position;
    }
    if (top < 0)
        return dsa_signature_mismatch;  // u2 = r w mod q is never 0; only a broken table gets here

    limb_t entry[p_limbs];
    auto table_entry = [&](const window_t& win, int i) -> const limb_t* {
        if (i < 4) {
            load_le(entry, group.generator + 64 * (16 * i + (win.value - 1) / 2), p_limbs);
            return entry;
        }
        return win.value == 1 ? key[i - 4] : key_cube[i - 4];
    };

    limb_t acc[p_limbs];
    bool started = false;
    for (int bit = top; bit >= 0; --bit) {
        if (started)
            mont_square_p(acc, acc, p);
        for (int i = 0; i < 8; ++i) {
            window_t& win = windows[i];
            if (win.position != bit)
                continue;
            const limb_t* e = table_entry(win, i);
            if (started)
                mont_mul_p(acc, acc, e, p);
            else
                std::memcpy(acc, e, sizeof acc);
            started = true;
            next_window(win, bit - 1);
        }
    }

    // Leave Montgomery form (the result is then below p), reduce the 512-bit
    // value by q, and undo the 2^-512 with 2^672 mod q.
    limb_t v[p_limbs], vq[q_limbs];
    mont_reduce<p_limbs, p_limbs>(v, acc, p.limbs, group.p_factor);
    mont_reduce<q_limbs, p_limbs>(vq, v, q, group.q_factor);
    load_le(conv, group.q_conversion_2, q_limbs);
    mont_mul<q_limbs>(vq, vq, conv, q, group.q_factor);
    if (compare(vq, q, q_limbs) >= 0)
        subtract(vq, q, q_limbs);
    return compare(vq, r, q_limbs) == 0 ? dsa_signature_valid : dsa_signature_mismatch;
}

int dsa_verify(const unsigned char* public_key, const unsigned char* signature, const sha1_context_t& ctx) {
    return dsa_verify(update_signature_key.group, public_key, signature, ctx);
}

bool verify_data_signature(const data_signature_key_t& key, const void* data, std::size_t size,
                           const std::string& signature_hex) {
    if (size == 0)
        return false;
    try {
        const std::vector<unsigned char> signature = hex_decode(signature_hex);
        if (signature.size() < 40)
            return false;
        sha1_context_t ctx;
        sha1_init(ctx);
        sha1_update(data, size, ctx);
        sha1_final(ctx);
        return dsa_verify(key.group, key.public_key, signature.data(), ctx) == dsa_signature_valid;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

bool verify_data_signature(const void* data, std::size_t size, const std::string& signature_hex) {
    return verify_data_signature(update_signature_key, data, size, signature_hex);
}
