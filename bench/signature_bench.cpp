// Data-file signature check: verifications per second of verify_data_signature
// against OpenSSL's generic DSA verification (EVP) on the same key and data,
// and the cost per byte of our SHA-1 against OpenSSL's. The two sides take
// turns in rounds (the first side alternates), so a change in the machine's
// load falls on both; each line ends in "ours/theirs time": higher is worse.
// Usage: signature_bench [seconds per measurement, default 1] [data bytes, default 1024]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <utility>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <openssl/bio.h>
#include <openssl/dsa.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "bench/rate.hpp"
#include "bench/spread.hpp"
#include "tools/signature_tables.hpp"
#include "tools/signer.hpp"
#include "utils/sha1.hpp"
#include "utils/signature.hpp"

namespace {

// Verifications and hash blocks are cheap: look at the clock every 16 calls.
template <class F>
double rate(double seconds, F&& step) {
    return tavik_bench::rate(seconds, step, 16);
}

constexpr int rounds = 5;

// Calls per second of each side in every round, the side that goes first
// alternating; `seconds` is split over the rounds.
std::vector<std::pair<double, double>> interleaved(double seconds, const std::function<void()>& ours,
                                                   const std::function<void()>& theirs) {
    std::vector<std::pair<double, double>> out;
    const double slice = seconds / rounds;
    for (int r = 0; r < rounds; ++r) {
        std::pair<double, double> round;
        tavik_bench::in_turns(
            r, [&] { round.first = rate(slice, ours); }, [&] { round.second = rate(slice, theirs); });
        out.push_back(round);
    }
    return out;
}

double median(const std::vector<double>& v) {
    return tavik_bench::spread(v).median;
}

// Median rates of both sides and the median of the rounds' time ratios.
struct result_t {
    double ours = 0, theirs = 0, time_ratio = 0, min_ratio = 0, max_ratio = 0;
};

result_t summarise(const std::vector<std::pair<double, double>>& runs) {
    std::vector<double> ours, theirs, ratio;
    for (const auto& r : runs) {
        ours.push_back(r.first);
        theirs.push_back(r.second);
        ratio.push_back(r.second / r.first);  // time per call: ours / theirs
    }
    return {median(ours), median(theirs), median(ratio), *std::min_element(ratio.begin(), ratio.end()),
            *std::max_element(ratio.begin(), ratio.end())};
}

std::string from_hex(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2)
        out += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
    return out;
}

volatile int sink;

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 1.0;
    const std::size_t size = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 1024;
    if (seconds <= 0 || size == 0) {
        std::fprintf(stderr, "usage: signature_bench [seconds] [data bytes]\n");
        return 2;
    }

    std::mt19937 gen(1);
    std::string data(size, '\0');
    for (auto& c : data)
        c = static_cast<char>(gen());
    const auto& key = tavik_tools::development_key();
    const data_signature_key_t tables = tavik_tools::make_signature_tables(key);
    const std::string sig_hex = tavik_tools::sign_hex(key, data);
    if (!verify_data_signature(tables, data.data(), data.size(), sig_hex)) {
        std::fprintf(stderr, "our check refuses the benchmark signature\n");
        return 1;
    }

    // OpenSSL: the same key as a DSA EVP_PKEY, the signature as DER, H big-endian.
    BIO* bio = BIO_new_file(TAVIK_SOURCE_DIR "/keys/development_public.pem", "r");
    EVP_PKEY* pkey = bio ? PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(bio);
    if (!pkey) {
        std::fprintf(stderr, "cannot read the development public key PEM\n");
        return 1;
    }
    const std::string sig = from_hex(sig_hex);
    DSA_SIG* dsig = DSA_SIG_new();
    DSA_SIG_set0(dsig, BN_lebin2bn(reinterpret_cast<const unsigned char*>(sig.data()), 20, nullptr),
                 BN_lebin2bn(reinterpret_cast<const unsigned char*>(sig.data()) + 20, 20, nullptr));
    unsigned char der[128];
    unsigned char* der_end = der;
    const int der_len = i2d_DSA_SIG(dsig, &der_end);
    DSA_SIG_free(dsig);
    EVP_PKEY_CTX* vctx = EVP_PKEY_CTX_new(pkey, nullptr);
    EVP_PKEY_verify_init(vctx);
    auto openssl_verify = [&] {
        unsigned char d[20], h[20];
        unsigned int len = 0;
        EVP_Digest(data.data(), data.size(), d, &len, EVP_sha1(), nullptr);
        // H as the service defines it, handed over big-endian.
        for (int w = 0; w < 5; ++w)
            for (int b = 0; b < 4; ++b)
                h[19 - (4 * w + b)] = d[4 * w + 3 - b];
        return EVP_PKEY_verify(vctx, der, std::size_t(der_len), h, sizeof h);
    };
    if (openssl_verify() != 1) {
        std::fprintf(stderr, "OpenSSL refuses the benchmark signature\n");
        return 1;
    }

    const auto verify = summarise(interleaved(
        2 * seconds, [&] { sink = verify_data_signature(tables, data.data(), data.size(), sig_hex); },
        [&] { sink = openssl_verify(); }));
    std::printf("signature check, %zu data bytes, %d interleaved rounds:\n", size, rounds);
    std::printf("  verify_data_signature         %10.0f verifications/s (median)\n", verify.ours);
    std::printf("  OpenSSL EVP_PKEY_verify (DSA) %10.0f verifications/s (median)\n", verify.theirs);
    std::printf("  ours/theirs time              %10.2f (rounds %.2f to %.2f)\n", verify.time_ratio, verify.min_ratio,
                verify.max_ratio);

    // SHA-1 cost per byte on a 1 MiB buffer.
    std::string big(1 << 20, '\0');
    for (auto& c : big)
        c = static_cast<char>(gen());
    const auto sha = summarise(interleaved(
        2 * seconds,
        [&] {
            sha1_context_t ctx;
            sha1_init(ctx);
            sha1_update(big.data(), big.size(), ctx);
            sha1_final(ctx);
            sink = static_cast<int>(ctx.h[0]);
        },
        [&] {
            unsigned char d[20];
            unsigned int len = 0;
            EVP_Digest(big.data(), big.size(), d, &len, EVP_sha1(), nullptr);
            sink = d[0];
        }));
    std::printf("SHA-1, 1 MiB buffers, %d interleaved rounds:\n", rounds);
    std::printf("  sha1_update                   %10.3f ns/byte (%6.0f MB/s, median)\n", 1e9 / (sha.ours * big.size()),
                sha.ours * big.size() / 1e6);
    std::printf("  OpenSSL EVP SHA-1             %10.3f ns/byte (%6.0f MB/s, median)\n",
                1e9 / (sha.theirs * big.size()), sha.theirs * big.size() / 1e6);
    std::printf("  ours/theirs time              %10.2f (rounds %.2f to %.2f)\n", sha.time_ratio, sha.min_ratio,
                sha.max_ratio);

    EVP_PKEY_CTX_free(vctx);
    EVP_PKEY_free(pkey);
    return 0;
}
