// Writes the seed corpora of the list readers' fuzz targets into
// <dir>/zsl_file_fuzz, <dir>/ini_fuzz and <dir>/lst_file_fuzz, made by the
// fixture writer. The first byte of each seed picks the target's form: 0 read
// as is, 1 signed by the target.
#include <fstream>
#include <iostream>
#include <string>

#include <boost/filesystem.hpp>

#include "tests/fixtures/lst_builder.hpp"
#include "tests/fixtures/zone_ini_builder.hpp"
#include "tests/fixtures/zsl_builder.hpp"

namespace {

// Creates the target's directory on first use and replaces a seed of the same name, so a repeated
// run refreshes the corpus in place.
void write_seed(const boost::filesystem::path& dir, const std::string& name, char form, const std::string& text) {
    boost::filesystem::create_directories(dir);
    std::ofstream out((dir / name).string(), std::ios::binary | std::ios::trunc);
    // form is a char, so the byte 0 or 1 itself goes out, not a digit; the LST and ZSL targets
    // test its lowest bit.
    out << form << text;
    if (!out)
        throw std::runtime_error("cannot write " + (dir / name).string());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: " << argv[0] << " DIR\n";
        return 2;
    }
    const boost::filesystem::path root = argv[1];
    using namespace tavik_test;
    try {
        const auto zsl_dir = root / "zsl_file_fuzz";
        write_seed(zsl_dir, "valid", 0,
                   zsl_builder_t().url("http://a.example/").url("https://b.example:8443/x").text());
        // The second "a" gives the target's comparison of urls with url_set a duplicate to work
        // on.
        write_seed(zsl_dir, "lf", 0, zsl_builder_t().line_break("\n").url("a").url("a").line("sign=").url("b").text());
        write_seed(zsl_dir, "signed", 1, "url=http://a/\r\nurl= b \r\n\r\n");

        const auto ini_dir = root / "ini_fuzz";
        write_seed(ini_dir, "valid", 0,
                   zone_ini_builder_t().zsl_url("http://z/update.zsl").fallback_url("http://f/").text());
        write_seed(ini_dir, "signed", 1,
                   "; zone\r\n[zsl]\r\nurl = http://z/ # c\r\n[FallBack]\r\nURL=http://f1/\r\nurl=\r\nkey=v");
        // A blank section name, an empty key and a line without "=".
        write_seed(ini_dir, "bad", 1, "[zsl]\r\n[ ]\r\n=x\r\nnoequals");

        const auto lst_dir = root / "lst_file_fuzz";
        const std::string digest(32, '\x5a');
        write_seed(lst_dir, "valid", 0,
                   lst_builder_t(1700000000)
                       .entry("base.avc", digest, 1234, digest, 99)
                       .entry("kernel.dat", digest, 7)
                       .line("+<v2>tagged.bin, 00ff, 3")
                       .pattern("*.avc", "rest")
                       .text());
        write_seed(lst_dir, "lf", 0, lst_builder_t(3).line_break("\n").entry("a", digest, 1).pattern("k?*").text());
        // Mixes all the breaks break_at knows: CR LF, LF, CR and form feed. The five lines give
        // the entries a.avc, b (its tag skipped) and c-d_e.f, and the patterns *.avc and b?.
        write_seed(lst_dir, "body", 1,
                   "+a.avc, 0011aabb, 1\r\n+<t>b, ff, 2, 00, 3\n-*.avc,x\r-b?,\f+c-d_e.f, 0, 0\r\n");
        // Numbers past their range in signed lists: an invalid list like any bad line.
        write_seed(lst_dir, "big_numbers", 0,
                   lst_builder_t().timestamp("2147483648").line("+a, 00, 4294967296, 00, 4294967296").text());
        // 4294967296 is 2^32, one past a 32-bit size, so to_number refuses it and parse fails on
        // the first line; the second is reached only after a mutation mends that.
        write_seed(lst_dir, "big_size", 1, "+a, 00, 4294967296\r\n+b, 00, 1, 00, 99999999999\r\n");
    } catch (const std::exception& e) {
        // The first failure ends the run; seeds written before it stay on disk.
        std::cerr << e.what() << "\n";
        return 1;
    }
    return 0;
}
