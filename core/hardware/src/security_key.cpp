#include "vk/hardware/security_key.hpp"

#include <fido.h>
#include <fido/eddsa.h>
#include <fido/es256.h>
#include <fido/rs256.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <mutex>

#include "vk/base/scope_exit.hpp"
#include "vk/memory/secret_buffer.hpp"

namespace vk::hardware {
namespace {

using vk::auth::StoredPublicKeyType;

constexpr std::size_t kMaxDevices = 64;

// How long one device operation may wait for the key (and the user's touch).
std::atomic<int> g_timeout_ms{static_cast<int>(kSecurityKeyTimeout.count())};

// A failed operation that ran into the deadline is a timeout, whatever the client reported
// (libfido2 reports a failed read).
std::string failure_text(int rc, std::chrono::steady_clock::time_point started) {
  if (std::chrono::steady_clock::now() - started >= std::chrono::milliseconds(g_timeout_ms.load())) {
    return std::string(kSecurityKeyTimeoutText);
  }
  return fido_strerr(rc);
}

void init_libfido2() {
  static std::once_flag once;
  std::call_once(once, [] { fido_init(0); });
}

std::string client_text(int rc) {
  return fido_strerr(rc);
}

// libfido2 wants the PIN as a C string: copy it into locked memory with a terminating zero.
std::optional<vk::memory::SecretBuffer> pin_cstr(const std::optional<std::string_view>& pin) {
  if (!pin) return std::nullopt;
  auto buffer = vk::memory::alloc_secret_buffer(pin->size() + 1);
  std::copy(pin->begin(), pin->end(), buffer.data());
  return buffer;
}

const char* pin_ptr(const std::optional<vk::memory::SecretBuffer>& pin) {
  return pin ? reinterpret_cast<const char*>(pin->data()) : nullptr;
}

// libfido2 hands out the raw COSE coordinates (x | y for P-256); the stored credential keeps
// the key as DER SubjectPublicKeyInfo, so the raw form is converted here.
ClientResult<std::vector<std::uint8_t>> public_key_der(int cose_type, const unsigned char* ptr,
                                                       std::size_t len) {
  EVP_PKEY* pkey = nullptr;
  if (cose_type == COSE_ES256) {
    es256_pk_t* pk = es256_pk_new();
    if (pk != nullptr && es256_pk_from_ptr(pk, ptr, len) == FIDO_OK)
      pkey = es256_pk_to_EVP_PKEY(pk);
    es256_pk_free(&pk);
  } else if (cose_type == COSE_EDDSA) {
    eddsa_pk_t* pk = eddsa_pk_new();
    if (pk != nullptr && eddsa_pk_from_ptr(pk, ptr, len) == FIDO_OK)
      pkey = eddsa_pk_to_EVP_PKEY(pk);
    eddsa_pk_free(&pk);
  } else if (cose_type == COSE_RS256) {
    rs256_pk_t* pk = rs256_pk_new();
    if (pk != nullptr && rs256_pk_from_ptr(pk, ptr, len) == FIDO_OK)
      pkey = rs256_pk_to_EVP_PKEY(pk);
    rs256_pk_free(&pk);
  }
  if (pkey == nullptr) return std::unexpected("credential public key could not be read");
  unsigned char* der = nullptr;
  const int der_len = i2d_PUBKEY(pkey, &der);
  EVP_PKEY_free(pkey);
  if (der_len <= 0) return std::unexpected("credential public key could not be encoded");
  std::vector<std::uint8_t> out(der, der + der_len);
  OPENSSL_free(der);
  return out;
}

StoredPublicKeyType key_type_of(int cose_type) {
  switch (cose_type) {
    case COSE_ES256:
      return StoredPublicKeyType::ecdsa256;
    case COSE_EDDSA:
      return StoredPublicKeyType::ed25519;
    default:
      return StoredPublicKeyType::unknown;
  }
}

std::vector<std::string> strings_of(char** ptr, std::size_t len) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < len; ++i) {
    if (ptr[i] != nullptr) out.emplace_back(ptr[i]);
  }
  return out;
}

class Libfido2SecurityKey final : public SecurityKey {
 public:
  explicit Libfido2SecurityKey(fido_dev_t* dev) : dev_(dev) {
    (void)fido_dev_set_timeout(dev_, g_timeout_ms.load());
  }
  ~Libfido2SecurityKey() override {
    fido_dev_close(dev_);
    fido_dev_free(&dev_);
  }
  Libfido2SecurityKey(const Libfido2SecurityKey&) = delete;
  Libfido2SecurityKey& operator=(const Libfido2SecurityKey&) = delete;

  ClientResult<SecurityKeyInfo> get_info() override {
    // A key that announced no CBOR support when the connection opened speaks only CTAP1: it
    // answers authenticatorGetInfo with an error frame the client reads as a receive failure (or
    // not at all). Answer for it with the invalid-command text the client gives for other CTAP2
    // requests to such a key, so that it counts as a key without hmac-secret.
    if (!fido_dev_is_fido2(dev_)) return std::unexpected(client_text(FIDO_ERR_INVALID_COMMAND));
    fido_cbor_info_t* info = fido_cbor_info_new();
    if (info == nullptr) return std::unexpected(client_text(FIDO_ERR_INTERNAL));
    const auto started = std::chrono::steady_clock::now();
    const int rc = fido_dev_get_cbor_info(dev_, info);
    if (rc != FIDO_OK) {
      fido_cbor_info_free(&info);
      return std::unexpected(failure_text(rc, started));
    }
    SecurityKeyInfo out;
    out.versions = strings_of(fido_cbor_info_versions_ptr(info), fido_cbor_info_versions_len(info));
    out.extensions =
        strings_of(fido_cbor_info_extensions_ptr(info), fido_cbor_info_extensions_len(info));
    if (const unsigned char* aaguid = fido_cbor_info_aaguid_ptr(info); aaguid != nullptr) {
      out.aaguid.assign(aaguid, aaguid + fido_cbor_info_aaguid_len(info));
    }
    fido_cbor_info_free(&info);
    return out;
  }

  ClientResult<MadeCredential> make_credential(const MakeCredentialRequest& request) override {
    fido_cred_t* cred = fido_cred_new();
    if (cred == nullptr) return std::unexpected(client_text(FIDO_ERR_INTERNAL));
    vk::base::ScopeExit free_cred([&c = cred] { fido_cred_free(&c); });
    int rc = fido_cred_set_type(cred, COSE_ES256);
    if (rc == FIDO_OK) {
      rc = fido_cred_set_clientdata_hash(cred, request.client_data_hash.data(),
                                         request.client_data_hash.size());
    }
    if (rc == FIDO_OK) rc = fido_cred_set_rp(cred, request.rp_id.c_str(), nullptr);
    if (rc == FIDO_OK) {
      rc = fido_cred_set_user(cred, request.user_id.data(), request.user_id.size(), nullptr,
                              nullptr, nullptr);
    }
    if (rc == FIDO_OK && request.hmac_secret) {
      rc = fido_cred_set_extensions(cred, FIDO_EXT_HMAC_SECRET);
    }
    if (rc != FIDO_OK) return std::unexpected(client_text(rc));
    const auto pin = pin_cstr(request.pin);
    const auto started = std::chrono::steady_clock::now();
    rc = fido_dev_make_cred(dev_, cred, pin_ptr(pin));
    if (rc != FIDO_OK) return std::unexpected(failure_text(rc, started));

    MadeCredential out;
    const unsigned char* id = fido_cred_id_ptr(cred);
    out.credential_id.assign(id, id + fido_cred_id_len(cred));
    const int type = fido_cred_type(cred);
    out.public_key_type = key_type_of(type);
    if (const unsigned char* aaguid = fido_cred_aaguid_ptr(cred);
        aaguid != nullptr && fido_cred_aaguid_len(cred) == out.aaguid.size()) {
      std::copy(aaguid, aaguid + out.aaguid.size(), out.aaguid.begin());
    }
    auto der = public_key_der(type, fido_cred_pubkey_ptr(cred), fido_cred_pubkey_len(cred));
    if (!der) return std::unexpected(der.error());
    out.public_key_der = std::move(*der);
    return out;
  }

  ClientResult<std::vector<AssertionOutput>> get_assertion(
      const GetAssertionRequest& request) override {
    fido_assert_t* assertion = fido_assert_new();
    if (assertion == nullptr) return std::unexpected(client_text(FIDO_ERR_INTERNAL));
    vk::base::ScopeExit free_assert([&a = assertion] { fido_assert_free(&a); });
    int rc = fido_assert_set_clientdata_hash(assertion, request.client_data_hash.data(),
                                             request.client_data_hash.size());
    if (rc == FIDO_OK) rc = fido_assert_set_rp(assertion, request.rp_id.c_str());
    if (rc == FIDO_OK) {
      rc = fido_assert_allow_cred(assertion, request.credential_id.data(),
                                  request.credential_id.size());
    }
    if (rc == FIDO_OK) rc = fido_assert_set_extensions(assertion, FIDO_EXT_HMAC_SECRET);
    if (rc == FIDO_OK) {
      rc = fido_assert_set_hmac_salt(assertion, request.hmac_salt.data(), request.hmac_salt.size());
    }
    if (rc != FIDO_OK) return std::unexpected(client_text(rc));
    const auto pin = pin_cstr(request.pin);
    const auto started = std::chrono::steady_clock::now();
    rc = fido_dev_get_assert(dev_, assertion, pin_ptr(pin));
    if (rc != FIDO_OK) return std::unexpected(failure_text(rc, started));

    std::vector<AssertionOutput> out;
    for (std::size_t i = 0; i < fido_assert_count(assertion); ++i) {
      AssertionOutput one;
      one.sign_count = fido_assert_sigcount(assertion, i);
      const unsigned char* secret = fido_assert_hmac_secret_ptr(assertion, i);
      const std::size_t len = fido_assert_hmac_secret_len(assertion, i);
      if (secret != nullptr && len > 0) {
        one.hmac_secret = vk::memory::copy_secret_from_slice(std::span(secret, len));
      }
      out.push_back(std::move(one));
    }
    return out;
  }

  ClientResult<TouchAssertionResult> get_touch_assertion(
      const TouchAssertionRequest& request) override {
    fido_assert_t* assertion = fido_assert_new();
    if (assertion == nullptr) return std::unexpected(client_text(FIDO_ERR_INTERNAL));
    vk::base::ScopeExit free_assert([&a = assertion] { fido_assert_free(&a); });
    int rc = fido_assert_set_clientdata_hash(assertion, request.client_data_hash.data(),
                                             request.client_data_hash.size());
    if (rc == FIDO_OK) rc = fido_assert_set_rp(assertion, request.rp_id.c_str());
    if (rc == FIDO_OK) {
      rc = fido_assert_allow_cred(assertion, request.credential_id.data(),
                                  request.credential_id.size());
    }
    if (rc == FIDO_OK) rc = fido_assert_set_extensions(assertion, 0);
    if (rc != FIDO_OK) return std::unexpected(client_text(rc));
    const auto pin = pin_cstr(request.pin);
    const auto started = std::chrono::steady_clock::now();
    rc = fido_dev_get_assert(dev_, assertion, pin_ptr(pin));
    if (rc != FIDO_OK) return std::unexpected(failure_text(rc, started));
    TouchAssertionResult out;
    out.assertions = fido_assert_count(assertion);
    for (std::size_t i = 0; i < out.assertions; ++i) {
      if (verify_assertion(assertion, i, request)) ++out.verified;
    }
    return out;
  }

 private:
  // The assertion's signature under the credential's stored public key.
  static bool verify_assertion(const fido_assert_t* assertion, std::size_t index,
                               const TouchAssertionRequest& request) {
    const unsigned char* der = request.public_key_der.data();
    EVP_PKEY* pkey =
        d2i_PUBKEY(nullptr, &der, static_cast<long>(request.public_key_der.size()));
    if (pkey == nullptr) return false;
    bool ok = false;
    if (request.public_key_type == StoredPublicKeyType::ecdsa256) {
      es256_pk_t* pk = es256_pk_new();
      ok = pk != nullptr && es256_pk_from_EVP_PKEY(pk, pkey) == FIDO_OK &&
           fido_assert_verify(assertion, index, COSE_ES256, pk) == FIDO_OK;
      es256_pk_free(&pk);
    } else if (request.public_key_type == StoredPublicKeyType::ed25519) {
      eddsa_pk_t* pk = eddsa_pk_new();
      ok = pk != nullptr && eddsa_pk_from_EVP_PKEY(pk, pkey) == FIDO_OK &&
           fido_assert_verify(assertion, index, COSE_EDDSA, pk) == FIDO_OK;
      eddsa_pk_free(&pk);
    }
    EVP_PKEY_free(pkey);
    return ok;
  }

  fido_dev_t* dev_;
};

}  // namespace

#if defined(VORNAKITE_TEST_HOOKS)
namespace testing {
void set_security_key_timeout(std::chrono::milliseconds timeout) {
  g_timeout_ms.store(timeout.count() > 0 ? static_cast<int>(timeout.count())
                                         : static_cast<int>(kSecurityKeyTimeout.count()));
}
}  // namespace testing
#endif

std::unique_ptr<SecurityKey> adopt_libfido2_device(fido_dev* device) {
  init_libfido2();
  return std::make_unique<Libfido2SecurityKey>(device);
}

namespace {

// The descriptor travels to the client's open callback in the path text; the handle is the
// descriptor itself (kept in a heap cell so that 0 stays a valid descriptor).
constexpr std::string_view kDescriptorPathPrefix = "vornakite-hid-fd:";

void* descriptor_open(const char* path) {
  const std::string_view text(path);
  if (!text.starts_with(kDescriptorPathPrefix)) return nullptr;
  const std::string digits(text.substr(kDescriptorPathPrefix.size()));
  if (digits.empty() || digits.size() > 9 ||
      digits.find_first_not_of("0123456789") != std::string::npos) {
    return nullptr;
  }
  return new int(std::atoi(digits.c_str()));
}

void descriptor_close(void* handle) {
  auto* fd = static_cast<int*>(handle);
  if (fd == nullptr) return;
  close(*fd);
  delete fd;
}

int descriptor_read(void* handle, unsigned char* buf, std::size_t len, int ms) {
  const int fd = *static_cast<int*>(handle);
  pollfd wait{fd, POLLIN, 0};
  int ready;
  do {
    ready = poll(&wait, 1, ms < 0 ? -1 : ms);
  } while (ready < 0 && errno == EINTR);
  if (ready <= 0 || (wait.revents & POLLIN) == 0) return -1;
  ssize_t n;
  do {
    n = read(fd, buf, len);
  } while (n < 0 && errno == EINTR);
  if (n < 0 || static_cast<std::size_t>(n) != len) return -1;
  return static_cast<int>(n);
}

int descriptor_write(void* handle, const unsigned char* buf, std::size_t len) {
  const int fd = *static_cast<int*>(handle);
  ssize_t n;
  do {
    n = write(fd, buf, len);
  } while (n < 0 && errno == EINTR);
  if (n < 0 || static_cast<std::size_t>(n) != len) return -1;
  return static_cast<int>(n);
}

}  // namespace

ClientResult<std::unique_ptr<SecurityKey>> open_security_key_on_descriptor(int fd) {
  if (fd < 0) return std::unexpected(client_text(FIDO_ERR_INVALID_ARGUMENT));
  init_libfido2();
  fido_dev_t* dev = fido_dev_new();
  if (dev == nullptr) {
    close(fd);
    return std::unexpected(client_text(FIDO_ERR_INTERNAL));
  }
  const fido_dev_io_t io = {descriptor_open, descriptor_close, descriptor_read, descriptor_write};
  if (const int rc = fido_dev_set_io_functions(dev, &io); rc != FIDO_OK) {
    fido_dev_free(&dev);
    close(fd);
    return std::unexpected(client_text(rc));
  }
  // Opening already talks to the key (the channel set-up), so it runs under the deadline too.
  (void)fido_dev_set_timeout(dev, g_timeout_ms.load());
  char path[48];
  std::snprintf(path, sizeof path, "%s%d", kDescriptorPathPrefix.data(), fd);
  if (const int rc = fido_dev_open(dev, path); rc != FIDO_OK) {
    // The client closes the handle of a failed open (the callback above always makes one for
    // this path), and with it the descriptor.
    fido_dev_free(&dev);
    return std::unexpected("failed to open device: " + client_text(rc));
  }
  return std::make_unique<Libfido2SecurityKey>(dev);
}

ClientResult<std::unique_ptr<SecurityKey>> open_hid_security_key() {
  init_libfido2();
  fido_dev_info_t* list = fido_dev_info_new(kMaxDevices);
  if (list == nullptr) return std::unexpected(client_text(FIDO_ERR_INTERNAL));
  vk::base::ScopeExit free_list([&l = list] { fido_dev_info_free(&l, kMaxDevices); });
  std::size_t found = 0;
  if (const int rc = fido_dev_info_manifest(list, kMaxDevices, &found); rc != FIDO_OK) {
    return std::unexpected(client_text(rc));
  }
  if (found == 0) return std::unexpected("FIDO device not found.");
  if (found > 1) return std::unexpected("Multiple FIDO devices found.");
  const char* path = fido_dev_info_path(fido_dev_info_ptr(list, 0));
  fido_dev_t* dev = fido_dev_new();
  if (dev == nullptr) return std::unexpected(client_text(FIDO_ERR_INTERNAL));
  if (const int rc = fido_dev_open(dev, path); rc != FIDO_OK) {
    fido_dev_free(&dev);
    return std::unexpected("failed to open device: " + client_text(rc));
  }
  return std::make_unique<Libfido2SecurityKey>(dev);
}

}  // namespace vk::hardware
