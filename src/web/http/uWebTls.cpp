// Certificates for the HTTPS binding, with OpenSSL 3's API: made, checked, loaded.
#include "web/http/uWebTls.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>

namespace tarvo::web {

namespace {

// Finds or makes the certificate and key that the HTTPS binding serves. PrepareTlsIdentity loads
// the user's pair through LoadPair, or tries the kept pair and tests it with StillFits, or falls
// back to MakeCertificate and writes the result with WriteFileAtomically. Parsed OpenSSL objects
// live in TOwned pointers that free them on each return path, while the identity carries PEM text.
// OpenSSL's error queue is state shared by these functions within a thread, so expected failures
// clear it to keep old errors out of later messages.
struct TFree {
  void operator()(X509* p) const { X509_free(p); }
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(BIGNUM* p) const { BN_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
};
template <class T>
using TOwned = std::unique_ptr<T, TFree>;

// Reports the earliest queued error, usually the closest to the cause, and drops the rest so that
// the next failure does not pick them up.
std::string OpenSslError() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown OpenSSL error";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

// The buffer has the size of an IPv6 address, which also holds the four bytes of an IPv4 one.
bool IsAddress(const std::string& name) {
  unsigned char buffer[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, name.c_str(), buffer) == 1 || ::inet_pton(AF_INET6, name.c_str(), buffer) == 1;
}

// Accepted names go unescaped into the comma-separated list that MakeCertificate builds, so a
// comma or colon must not pass here. Wildcards such as *.lan are turned down too.
bool IsDnsName(const std::string& name) {
  if (name.empty() || name.size() > 253) return false;
  for (unsigned char c : name)
    if (!(std::isalnum(c) || c == '.' || c == '-')) return false;
  return true;
}

bool ReadText(const std::string& path, std::string& text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  text = s.str();
  return !in.bad();
}

// The BIO reads text in place without copying it, so text must outlive the BIO.
TOwned<BIO> MemoryBio(std::string_view text) {
  return TOwned<BIO>(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// The bytes belong to the BIO, so they are copied out before it is freed.
std::string BioText(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  return n > 0 ? std::string(data, static_cast<std::size_t>(n)) : std::string();
}

// Parses the first certificate in the text only; a chain behind it is not looked at.
TOwned<X509> ReadCertificate(std::string_view pem) {
  auto bio = MemoryBio(pem);
  return TOwned<X509>(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}

TOwned<EVP_PKEY> ReadKey(std::string_view pem) {
  auto bio = MemoryBio(pem);
  return TOwned<EVP_PKEY>(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}

std::string Fingerprint(X509* certificate) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (X509_digest(certificate, EVP_sha256(), digest, &length) != 1) return {};
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // Each byte becomes two hex digits, the high half first: 0xAB gives 10 and 11, so "AB". The 32
  // bytes of SHA-256 make 95 characters with their colons.
  for (unsigned int i = 0; i < length; ++i) {
    if (i > 0) out += ':';
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

bool AddExtension(X509* certificate, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate stands as both issuer and subject because it signs itself. The "hash" value
  // for the key identifier is computed from the subject's public key, so that key must be set
  // before this call.
  X509V3_set_ctx(&ctx, certificate, certificate, nullptr, nullptr, 0);
  TOwned<X509_EXTENSION> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
  // X509_add_ext stores a copy, so ext is still freed here.
  return ext && X509_add_ext(certificate, ext.get(), -1) == 1;
}

// Whether a kept certificate may serve another start: key and certificate belong
// together, a month of validity is left, and every name is on it.
bool StillFits(X509* certificate, EVP_PKEY* key, const std::vector<std::string>& names, std::string& why) {
  if (X509_check_private_key(certificate, key) != 1) {
    ERR_clear_error();
    why = "its key does not belong to it";
    return false;
  }
  std::time_t inAMonth = std::time(nullptr) + 30L * 24 * 3600;
  // The result is 0 when the time cannot be read, so such a certificate counts as expiring too.
  if (X509_cmp_time(X509_get0_notAfter(certificate), &inAMonth) <= 0) {
    why = "it expires within a month";
    return false;
  }
  for (const std::string& name : names) {
    if (name.empty()) continue;
    // Addresses and host names are separate kinds of entries on a certificate, so each needs its
    // own check. Negative results, which mean an error, count as not named.
    const int ok = IsAddress(name) ? X509_check_ip_asc(certificate, name.c_str(), 0)
                                   : X509_check_host(certificate, name.c_str(), name.size(), 0, nullptr);
    if (ok != 1) {
      why = "it does not name " + name;
      return false;
    }
  }
  return true;
}

// Written beside the target and renamed, so a crash leaves no half file; the key is
// its owner's only from the first byte.
bool WriteFileAtomically(const std::string& path, const std::string& text, mode_t mode, std::string& error) {
  const std::string temporary = path + ".tmp";
  ::unlink(temporary.c_str());
  // O_EXCL makes the open succeed only if it creates the file, so mode applies from the start and
  // no existing file is written through.
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) {
    error = "Could not write " + temporary + ": " + std::strerror(errno);
    return false;
  }
  // The umask may have taken bits from the mode given to open: 0644 under umask 077 would end up
  // as 0600.
  bool ok = ::fchmod(fd, mode) == 0;
  std::size_t done = 0;
  // write may take only part of the text, so the loop goes on from what is done.
  while (ok && done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) ok = false;
    else done += static_cast<std::size_t>(n);
  }
  // The contents must reach the disk before the rename, or a crash could leave the final name on
  // an incomplete file.
  ok = ok && ::fsync(fd) == 0;
  // close may change errno, so the reason for a failed write is kept first. Below, ok still being
  // true means that the rename failed, and then the current errno is the right one.
  const int saved = errno;
  ::close(fd);
  if (!ok || ::rename(temporary.c_str(), path.c_str()) != 0) {
    error = "Could not write " + path + ": " + std::strerror(ok ? errno : saved);
    ::unlink(temporary.c_str());
    return false;
  }
  return true;
}

// Fills identity with the files' whole text, so a chain in the certificate file is kept. It does
// not test whether key and certificate match, which is left to the caller, and a failure can leave
// identity partly filled.
bool LoadPair(const std::string& certificatePath, const std::string& keyPath, TTlsIdentity& identity,
              TOwned<X509>& certificate, TOwned<EVP_PKEY>& key, std::string& error) {
  if (!ReadText(certificatePath, identity.CertificatePem)) {
    error = "Could not read the certificate " + certificatePath + ": " + std::strerror(errno);
    return false;
  }
  if (!ReadText(keyPath, identity.KeyPem)) {
    error = "Could not read the key " + keyPath + ": " + std::strerror(errno);
    return false;
  }
  certificate = ReadCertificate(identity.CertificatePem);
  if (!certificate) {
    error = certificatePath + " holds no PEM certificate (" + OpenSslError() + ")";
    return false;
  }
  key = ReadKey(identity.KeyPem);
  if (!key) {
    error = keyPath + " holds no PEM private key, or one protected by a passphrase (" + OpenSslError() + ")";
    return false;
  }
  identity.CertificatePath = certificatePath;
  identity.Fingerprint = Fingerprint(certificate.get());
  return true;
}

}  // namespace

std::string CertificateFingerprint(std::string_view pem) {
  auto certificate = ReadCertificate(pem);
  // Text without a certificate is an ordinary case here, answered with an empty string, so its
  // parse error is not left in the queue.
  ERR_clear_error();
  return certificate ? Fingerprint(certificate.get()) : std::string();
}

bool MakeCertificate(const std::vector<std::string>& names, int days, std::string& certificatePem,
                     std::string& keyPem, std::string& error) {
  TOwned<EVP_PKEY> key(EVP_EC_gen("P-256"));
  TOwned<X509> certificate(X509_new());
  TOwned<BIGNUM> serial(BN_new());
  if (!key || !certificate || !serial) {
    error = "Could not make a key: " + OpenSslError();
    return false;
  }
  std::string alternatives;
  std::string commonName;
  std::set<std::string> seen;
  for (const std::string& name : names) {
    std::string entry;
    if (IsAddress(name))
      entry = "IP:" + name;
    else if (IsDnsName(name))
      entry = "DNS:" + name;
    if (entry.empty() || !seen.insert(entry).second) continue;
    if (commonName.empty()) commonName = name;
    alternatives += (alternatives.empty() ? "" : ",") + entry;
  }
  if (alternatives.empty()) {
    error = "No name or address to put on the certificate";
    return false;
  }
  X509_NAME* subject = X509_get_subject_name(certificate.get());
  const auto text = [](const std::string& s) { return reinterpret_cast<const unsigned char*>(s.c_str()); };
  // The chain stops at the first step that fails, and its order matters: the subject is complete
  // before it is copied as issuer, the public key is set before its hash is taken, and signing
  // comes last because it covers all the rest. Version 2 is how X.509 encodes v3, which extensions
  // require. X509_sign returns the signature's length, hence the test for more than 0.
  bool ok = X509_set_version(certificate.get(), 2) == 1 &&
            BN_rand(serial.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1 &&
            BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(certificate.get())) != nullptr &&
            // A few minutes back, for clients whose clocks run a little behind.
            X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -600) != nullptr &&
            X509_gmtime_adj(X509_getm_notAfter(certificate.get()), static_cast<long>(days) * 24 * 3600) != nullptr &&
            X509_set_pubkey(certificate.get(), key.get()) == 1 &&
            X509_NAME_add_entry_by_txt(subject, "O", MBSTRING_UTF8, text("Tarvo FX"), -1, -1, 0) == 1 &&
            X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8, text(commonName), -1, -1, 0) == 1 &&
            X509_set_issuer_name(certificate.get(), subject) == 1 &&
            // A server certificate, not an authority: trusting it trusts this server only.
            AddExtension(certificate.get(), NID_basic_constraints, "critical,CA:FALSE") &&
            AddExtension(certificate.get(), NID_key_usage, "critical,digitalSignature") &&
            AddExtension(certificate.get(), NID_ext_key_usage, "serverAuth") &&
            AddExtension(certificate.get(), NID_subject_key_identifier, "hash") &&
            AddExtension(certificate.get(), NID_subject_alt_name, alternatives) &&
            X509_sign(certificate.get(), key.get(), EVP_sha256()) > 0;
  if (!ok) {
    error = "Could not make a certificate: " + OpenSslError();
    return false;
  }
  TOwned<BIO> certificateOut(BIO_new(BIO_s_mem()));
  TOwned<BIO> keyOut(BIO_new(BIO_s_mem()));
  // The key is written without a cipher, so a later start can load it without a passphrase.
  if (!certificateOut || !keyOut || PEM_write_bio_X509(certificateOut.get(), certificate.get()) != 1 ||
      PEM_write_bio_PrivateKey(keyOut.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    error = "Could not write the certificate: " + OpenSslError();
    return false;
  }
  certificatePem = BioText(certificateOut.get());
  keyPem = BioText(keyOut.get());
  return true;
}

bool PrepareTlsIdentity(const TWebTlsOptions& options, const std::vector<std::string>& required,
                        const std::vector<std::string>& extra, TTlsIdentity& identity, std::string& error) {
  identity = {};
  error.clear();
  TOwned<X509> certificate;
  TOwned<EVP_PKEY> key;
  if (!options.CertificateFile.empty() || !options.KeyFile.empty()) {
    // One file without the other is an error, not a reason to fall back to a made certificate.
    if (options.CertificateFile.empty() || options.KeyFile.empty()) {
      error = "A certificate of your own needs both files: the certificate and its key";
      return false;
    }
    if (!LoadPair(options.CertificateFile, options.KeyFile, identity, certificate, key, error)) return false;
    if (X509_check_private_key(certificate.get(), key.get()) != 1) {
      ERR_clear_error();
      error = "The key " + options.KeyFile + " does not belong to the certificate " + options.CertificateFile;
      return false;
    }
    return true;
  }
  if (options.Folder.empty()) {
    error = "No folder to keep the web server's certificate in";
    return false;
  }
  const std::string certificatePath = options.Folder + "/" + MadeCertificateFile;
  const std::string keyPath = options.Folder + "/" + MadeKeyFile;
  std::error_code ec;
  // Collects why the kept pair was turned down, from LoadPair or StillFits. This ends up in the
  // note, not in error, since a new pair can still be made.
  std::string replaced;
  if (std::filesystem::exists(certificatePath, ec) && std::filesystem::exists(keyPath, ec)) {
    if (LoadPair(certificatePath, keyPath, identity, certificate, key, replaced) &&
        StillFits(certificate.get(), key.get(), required, replaced))
      return true;
    // Drops whatever the rejected pair had already filled in.
    identity = {};
  }
  // Required names go first, so the common name is taken from them when one is usable.
  std::vector<std::string> names = required;
  names.insert(names.end(), extra.begin(), extra.end());
  std::string made;
  if (!MakeCertificate(names, MadeCertificateDays, identity.CertificatePem, identity.KeyPem, made)) {
    error = made;
    return false;
  }
  // Only a folder created here gets owner-only permissions; an existing one keeps its own. If
  // creating it fails, the write below reports the problem.
  if (!std::filesystem::exists(options.Folder, ec)) {
    std::filesystem::create_directories(options.Folder, ec);
    if (!ec) std::filesystem::permissions(options.Folder, std::filesystem::perms::owner_all, ec);
  }
  std::string written;
  // A crash between the two renames can leave a new key beside an old certificate. The next start
  // finds that they do not match in StillFits and makes a new pair.
  if (!WriteFileAtomically(keyPath, identity.KeyPem, 0600, written) ||
      !WriteFileAtomically(certificatePath, identity.CertificatePem, 0644, written)) {
    error = written;
    return false;
  }
  identity.CertificatePath = certificatePath;
  identity.Fingerprint = CertificateFingerprint(identity.CertificatePem);
  identity.Made = true;
  identity.Note = "made a new certificate " + certificatePath + (replaced.empty() ? "" : " (the one kept before: " + replaced + ")");
  return true;
}

}  // namespace tarvo::web
