/*
 * Makes a test CA and two server certificates by running the openssl tool in a temporary
 * directory. The constructor creates the CA first, because issue() signs each certificate with the
 * CA's key and file.
 */
#include "tests/support/test_pki.hpp"

#include <cstdlib>
#include <stdexcept>

#include "tests/support/child_process.hpp"

namespace tavik_test {

namespace {

// args must not be empty: the first one, the openssl subcommand, names the failed step in the
// error.
void openssl(const std::vector<std::string>& args) {
    const auto result = run_child("/usr/bin/openssl", args);
    if (result.exit_status != 0)
        throw std::runtime_error("openssl " + args.front() + " failed: " + result.err);
}

}  // namespace

test_pki_t::test_pki_t() {
    const std::string d = dir_.str();
    openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
             d + "/ca.key", "-out", d + "/ca.pem", "-days", "3", "-subj", "/CN=tavik test CA", "-addext",
             "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
    issue("localhost", "/CN=localhost", "DNS:localhost,IP:127.0.0.1");
    issue("wrong", "/CN=wrong.invalid", "DNS:wrong.invalid");
}

void test_pki_t::issue(const std::string& name, const std::string& subject, const std::string& alt_names) const {
    const std::string d = dir_.str();
    // The names go into an extension file because the signing step below takes its extensions from
    // there, not from the request.
    dir_.write(name + ".ext", "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\nsubjectAltName=" +
                                  alt_names + "\n");
    openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
             d + "/" + name + ".key", "-out", d + "/" + name + ".csr", "-subj", subject});
    openssl({"x509", "-req", "-in", d + "/" + name + ".csr", "-CA", d + "/ca.pem", "-CAkey", d + "/ca.key",
             "-CAcreateserial", "-days", "3", "-out", d + "/" + name + ".pem", "-extfile", d + "/" + name + ".ext"});
}

const test_pki_t& test_pki_t::instance() {
    // Built on the first call, even with several threads calling, and destroyed at program exit,
    // which removes the key files.
    static test_pki_t pki;
    return pki;
}

void test_pki_t::trust_in_this_process() const {
    ::setenv("SSL_CERT_FILE", ca_file().c_str(), 1);
    ::unsetenv("SSL_CERT_DIR");
}

}  // namespace tavik_test
