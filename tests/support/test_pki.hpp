// A throw-away certificate authority and server certificates made with the
// openssl tool for TLS tests: one for "localhost" (and 127.0.0.1), one whose
// only name is wrong. Test-only; built once per test program, files live in
// its own temporary directory.
#pragma once

#include <string>

#include <boost/filesystem/path.hpp>

#include "tests/support/temp_dir.hpp"

namespace tavik_test {

class test_pki_t {
public:
    test_pki_t();

    // The process-wide instance (made on first use).
    static const test_pki_t& instance();

    // Makes OpenSSL's default verify paths trust the test CA: sets
    // SSL_CERT_FILE and drops SSL_CERT_DIR in this process's environment.
    void trust_in_this_process() const;

    boost::filesystem::path ca_file() const { return dir_ / "ca.pem"; }
    boost::filesystem::path server_cert() const { return dir_ / "localhost.pem"; }
    boost::filesystem::path server_key() const { return dir_ / "localhost.key"; }
    boost::filesystem::path wrong_cert() const { return dir_ / "wrong.pem"; }
    boost::filesystem::path wrong_key() const { return dir_ / "wrong.key"; }

private:
    void issue(const std::string& name, const std::string& subject, const std::string& alt_names) const;

    temp_dir_t dir_;
};

}  // namespace tavik_test
