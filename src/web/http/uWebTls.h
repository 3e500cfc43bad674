#pragma once
// The certificate of the web server's HTTPS binding: the user's own (a PEM certificate
// with its chain and a PEM key), or one the program makes at its first start (EC P-256,
// self-signed, 825 days, the names and addresses the server answers to as subject
// alternative names) and keeps in the configuration folder, the key readable by its
// owner only. A kept certificate is used again on later starts until it is about to
// expire or no longer names what the server answers to.
//
// Usage:
//   TTlsIdentity id;
//   if (!PrepareTlsIdentity({cert, key, folder}, {"192.168.1.5", "tarvo.lan"}, {"localhost"}, id, error))
//     refuse(error);
//   print(id.Fingerprint);                  // "AB:CD:..." (SHA-256 of the certificate)
//
// Thread rules: pure functions over files and OpenSSL objects; any thread.

#include <string>
#include <string_view>
#include <vector>

namespace tarvo::web {

struct TWebTlsOptions {
  std::string CertificateFile;  // the user's own: both files or neither
  std::string KeyFile;
  std::string Folder;           // where a certificate made by the program is kept
};

// File names of a made certificate and its key in TWebTlsOptions::Folder.
inline constexpr const char* MadeCertificateFile = "web-certificate.pem";
inline constexpr const char* MadeKeyFile = "web-key.pem";
inline constexpr int MadeCertificateDays = 825;

struct TTlsIdentity {
  std::string CertificatePem;  // the certificate, then its chain
  std::string KeyPem;
  std::string Fingerprint;     // SHA-256 of the served certificate, "AB:CD:..."
  std::string CertificatePath; // the file it came from
  bool Made = false;           // made by this start (not the user's, not kept from before)
  std::string Note;            // for the log when made: where, and why the kept one was not used
};

// The user's pair when its files are given, else the kept pair in the folder, else a new
// one written there. required: the host names and addresses a kept certificate must
// carry (the listen address, the configured names; the first is a new one's common
// name); extra: further names a new one carries (loopback names, this machine's name
// and addresses), which may change without making a new certificate. False with a
// person-readable reason.
bool PrepareTlsIdentity(const TWebTlsOptions& options, const std::vector<std::string>& required,
                        const std::vector<std::string>& extra, TTlsIdentity& identity, std::string& error);

// A new self-signed EC P-256 certificate for names, valid for days.
bool MakeCertificate(const std::vector<std::string>& names, int days, std::string& certificatePem,
                     std::string& keyPem, std::string& error);

// The SHA-256 fingerprint of the first certificate in pem; empty when there is none.
std::string CertificateFingerprint(std::string_view pem);

}  // namespace tarvo::web
