// A throw-away certificate authority for the lab's peers: P-256 keys and certificates made by openssl (argv
// only) in a folder of the lab, valid for two days.
#pragma once

#include <filesystem>
#include <string>

#include "tests/lab/Lab.hpp"

namespace tovik::lab {

class TestCA {
 public:
  struct Issued {
    std::filesystem::path certificate;  // PEM
    std::filesystem::path key;          // PEM, unencrypted
  };

  // Makes the CA's key and self-signed certificate in `folder` (which must exist). Throws LabError.
  TestCA(Lab& lab, std::filesystem::path folder, const std::string& commonName);

  const std::filesystem::path& certificate() const { return certificate_; }
  // A certificate for `commonName` signed by this CA, `extensions` being the lines of an openssl extension
  // file ("subjectAltName=DNS:vpn.lab.test,IP:10.1.0.1\nextendedKeyUsage=serverAuth\n"); the files are
  // <name>.pem and <name>.key.
  Issued issue(const std::string& name, const std::string& commonName, const std::string& extensions);

  // "pin-sha256:" and the base64 SHA-256 of the certificate's SubjectPublicKeyInfo. Throws LabError.
  static std::string pin(const std::filesystem::path& certificate);

 private:
  Lab& lab_;
  std::filesystem::path folder_;
  std::filesystem::path certificate_;
  std::filesystem::path key_;
};

}  // namespace tovik::lab
