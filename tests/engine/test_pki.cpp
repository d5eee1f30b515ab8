/*
 * Builds a throw-away certificate authority in the object's temporary folder by running one shell
 * script of openssl commands. The script makes two self-signed CAs, server certificates signed by
 * one or the other, a client certificate, and two client folders laid out as DOCKER_CERT_PATH
 * expects.
 */
#include "test_pki.h"

#include <fmt/format.h>

#include <stdexcept>

namespace boxwarden::engine::testing {

// The script runs inside the folder through cd, with both quoted so spaces survive; set -e stops
// at the first failed command, and a non-zero status throws with the captured output. Certificates
// are valid for two days.
TestPki::TestPki() {
    // EC keys keep this quick on a busy machine.
    const std::string script = R"(set -e
key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null; }
ca() { key "$1-key.pem"; openssl req -x509 -new -key "$1-key.pem" -out "$1.pem" -days 2 -subj "/CN=$1"; }
# sign NAME CA EXTENSIONS
sign() {
    key "$1-key.pem"
    openssl req -new -key "$1-key.pem" -out "$1.csr" -subj "/CN=$1"
    printf '%s\n' "$3" > "$1.ext"
    openssl x509 -req -in "$1.csr" -CA "$2.pem" -CAkey "$2-key.pem" -CAcreateserial -days 2 -extfile "$1.ext" -out "$1.pem" 2>/dev/null
}
ca ca
ca otherca
sign server ca "subjectAltName=IP:127.0.0.1
extendedKeyUsage=serverAuth"
sign wrongname ca "subjectAltName=DNS:elsewhere.invalid
extendedKeyUsage=serverAuth"
sign stranger otherca "subjectAltName=IP:127.0.0.1
extendedKeyUsage=serverAuth"
sign clientcert ca "extendedKeyUsage=clientAuth"
mkdir client nocert
cp ca.pem client/ca.pem; cp clientcert.pem client/cert.pem; cp clientcert-key.pem client/key.pem
cp ca.pem nocert/ca.pem
)";
    Shell made = sh(fmt::format("cd {} && sh -c {}", shellQuote(dir_.path()), shellQuote(script)));
    if (made.status != 0)
        throw std::runtime_error("making test certificates failed: " + made.output);
}

}  // namespace boxwarden::engine::testing
