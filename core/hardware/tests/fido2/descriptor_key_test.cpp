// libfido2 on an HID descriptor opened elsewhere (as the launcher passes one to the confined
// program): the software authenticator answers 64-byte HID reports on the other end of a
// sequenced-packet socket pair.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <string>
#include <thread>

#include "vk/hardware/fido2.hpp"
#include "vk/hardware/security_key.hpp"
#include "vk/test/soft_authenticator.hpp"

namespace vk::hardware {
namespace {

using vk::test::SoftAuthenticator;

std::array<std::uint8_t, 32> filled(std::uint8_t v) {
  std::array<std::uint8_t, 32> a{};
  a.fill(v);
  return a;
}

// The authenticator served on one end of a socket pair; every open hands the client a fresh
// duplicate of the other end, as the launcher passes a fresh descriptor per open.
class ServedKey {
 public:
  ServedKey() {
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends_), 0);
    server_ = std::thread([this] { soft.serve_hid_reports(ends_[0]); });
  }
  ~ServedKey() {
    shutdown(ends_[0], SHUT_RDWR);
    server_.join();
    close(ends_[0]);
    close(ends_[1]);
  }
  SecurityKeyOpener opener() {
    return [this] { return open_security_key_on_descriptor(fcntl(ends_[1], F_DUPFD_CLOEXEC, 3)); };
  }

  SoftAuthenticator soft;

 private:
  int ends_[2] = {-1, -1};
  std::thread server_;
};

TEST(DescriptorKey, RegistersAndAssertsOverHidReports) {
  ServedKey key;
  auto probed = fido2_open_and_probe(key.opener());
  ASSERT_TRUE(probed.has_value()) << probed.error().message();
  EXPECT_TRUE(*probed);
  auto registration = fido2_register_seal_credential(filled(0x22), std::nullopt, key.opener());
  ASSERT_TRUE(registration.has_value()) << registration.error().message();
  auto first = fido2_derive_seal_secret(registration->credential_id, registration->prf_salt,
                                        std::nullopt, key.opener());
  ASSERT_TRUE(first.has_value()) << first.error().message();
  auto second = fido2_derive_seal_secret(registration->credential_id, registration->prf_salt,
                                         std::nullopt, key.opener());
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_EQ(first->secret.view(), second->secret.view());
  EXPECT_GT(second->sign_count, first->sign_count);
  EXPECT_EQ(key.soft.credential_count(), 1u);
  EXPECT_EQ(key.soft.touches(), 3);
}

// Each read waits for the key only until the client's deadline.
TEST(DescriptorKey, AKeyThatNeverAnswersTimesOut) {
  ServedKey key;
  auto registration = fido2_register_seal_credential(filled(0x33), std::nullopt, key.opener());
  ASSERT_TRUE(registration.has_value()) << registration.error().message();
  testing::set_security_key_timeout(std::chrono::milliseconds(300));
  key.soft.set_never_answers(true);
  const auto started = std::chrono::steady_clock::now();
  auto derived = fido2_derive_seal_secret(registration->credential_id, registration->prf_salt,
                                          std::nullopt, key.opener());
  const auto waited = std::chrono::steady_clock::now() - started;
  testing::set_security_key_timeout(std::chrono::milliseconds(0));
  ASSERT_FALSE(derived.has_value());
  EXPECT_EQ(derived.error().code(), "HW_TIMEOUT");
  EXPECT_GE(waited, std::chrono::milliseconds(300));
  EXPECT_LT(waited, std::chrono::seconds(10));
}

// A descriptor that leads nowhere fails the open, and the descriptor is closed either way.
TEST(DescriptorKey, ADeadDescriptorFailsToOpenAndIsClosed) {
  struct Case {
    const char* name;
    bool peer_closed;
  };
  for (const Case c : {Case{"peer gone", true}, Case{"peer silent", false}}) {
    SCOPED_TRACE(c.name);
    testing::set_security_key_timeout(std::chrono::milliseconds(200));
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends), 0);
    if (c.peer_closed) close(ends[0]);
    auto opened = open_security_key_on_descriptor(ends[1]);
    testing::set_security_key_timeout(std::chrono::milliseconds(0));
    EXPECT_FALSE(opened.has_value());
    if (!opened) {
      EXPECT_TRUE(opened.error().starts_with("failed to open device: ")) << opened.error();
    }
    EXPECT_EQ(fcntl(ends[1], F_GETFD), -1);
    if (!c.peer_closed) close(ends[0]);
  }
  EXPECT_FALSE(open_security_key_on_descriptor(-1).has_value());
}

}  // namespace
}  // namespace vk::hardware
