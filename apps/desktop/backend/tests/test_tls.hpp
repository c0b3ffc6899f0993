/*
 * Makes all keys and certificates while a TestCerts is constructed, in a temporary folder, and
 * afterwards only hands out their paths. The CA comes first because signed_for() signs with its
 * key. A failed openssl step throws out of the constructor, so no test goes on with half a set.
 */
#pragma once
// Certificates for the TLS tests, made with the openssl program: a test CA, a server certificate
// it signed for 127.0.0.1 (or another name), and a self-signed one.
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "fake_runtime.hpp"
#include "support/process.hpp"

namespace tagloom::testkit {

class TestCerts {
 public:
  TestCerts() {
    auto d = dir_.path();
    run({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=Tagloom Test CA", "-keyout",
         (d / "ca.key").string(), "-out", (d / "ca.pem").string(), "-addext", "basicConstraints=critical,CA:TRUE",
         "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
    signed_for("good", "IP:127.0.0.1");
    signed_for("wronghost", "DNS:other.example");
    run({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
         "subjectAltName=IP:127.0.0.1", "-keyout", (d / "self.key").string(), "-out", (d / "self.pem").string()});
  }
  std::filesystem::path ca() const { return dir_.path() / "ca.pem"; }
  // (certificate, key) of "good" (127.0.0.1 by the CA), "wronghost" (by the CA) or "self".
  std::pair<std::filesystem::path, std::filesystem::path> pair(const std::string& name) const {
    return {dir_.path() / (name + ".pem"), dir_.path() / (name + ".key")};
  }

 private:
  void signed_for(const std::string& name, const std::string& san) {
    auto d = dir_.path();
    run({"req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=" + name, "-keyout", (d / (name + ".key")).string(),
         "-out", (d / (name + ".csr")).string()});
    // The name is given again at signing time because "openssl x509 -req" does not by default copy
    // extensions from the request. The subject holds only the short name, such as "/CN=good".
    write_text(d / (name + ".ext"), "subjectAltName=" + san + "\n");
    run({"x509", "-req", "-in", (d / (name + ".csr")).string(), "-CA", (d / "ca.pem").string(), "-CAkey",
         (d / "ca.key").string(), "-CAcreateserial", "-days", "2", "-extfile", (d / (name + ".ext")).string(), "-out",
         (d / (name + ".pem")).string()});
  }
  static void run(const std::vector<std::string>& args) {
    ProcessBuilder b("/usr/bin/openssl", args);
    b.out = Stdio::Null;
    b.err = Stdio::Null;
    auto c = Child::spawn(b);
    if (!c) throw std::runtime_error("cannot run openssl: " + c.error().cause);
    auto code = c->wait();
    if (!code || !code->success()) throw std::runtime_error("openssl " + args[0] + " failed");
  }
  TempDir dir_;
};

}  // namespace tagloom::testkit
