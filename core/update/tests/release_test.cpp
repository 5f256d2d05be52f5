/*
 * Checks that a release is accepted only when its version is newer than the running one and a
 * known key signed its platform, version and hash. Fresh software keys sign each message in two
 * formats, and the same key lines are parsed into the list the verifier uses. Most refusal cases
 * carry a signature that fits their content, so that one rule at a time decides. Further tests
 * cover the parsers beneath and the file that carries the signatures, and ssh-keygen serves as an
 * outside judge of the test signer.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "vk/codec/base64.hpp"
#include "vk/test/temp_dir.hpp"
#include "vk/update/release.hpp"
#include "vk/update/release_signer.hpp"

namespace vk::update {
namespace {

using Json = nlohmann::ordered_json;
using testing::Bytes;
using testing::ReleaseSigner;
using testing::SshSigOptions;

// Has letters as well as digits, which the tests on upper and lower case depend on.
const std::string kHash = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// Holds the signers together with the parsed list of their public keys. The signers are members,
// so they exist before the constructor body asks for their lines. Comments, a blank line and both
// line endings are mixed in, so each test that uses this also relies on the parser coping with
// them.
struct Keys {
  ReleaseSigner hardware;
  ReleaseSigner enclave;
  ReleaseKeys keys;
  Keys() {
    keys = parse_release_keys("# enclave keys\n\n" + enclave.point_hex() + "\r\n",
                              "# hardware keys\r\n" + hardware.hardware_key_line() + "\n");
  }
};

std::string proof(const std::string& version, const Json& signatures) {
  return Json{{"version", version}, {"signatures", signatures}}.dump();
}

TEST(ReleaseKeys, SkipCommentsAndUnusableLines) {
  ReleaseSigner a;
  // 130 zeros have the length of a 65-byte point and are valid hex, but they don't encode an
  // uncompressed point, so length and digits alone can't decide.
  const std::string bad_point = std::string(130, '0');
  const auto keys = parse_release_keys(
      "# c\n" + a.point_hex() + "\nzz\n" + bad_point + "\n  " + a.point_hex() + "  \n",
      "# c\n" + a.hardware_key_line() + "\nssh-ed25519 AAAA x\n" +
          "sk-ecdsa-sha2-nistp256@openssh.com " + codec::base64_encode(a.key_blob("ssh:")) +
          "\nsk-ecdsa-sha2-nistp256@openssh.com notbase64\n");
  // The same point given twice counts twice, since duplicates are kept; "zz" and the zeros are
  // skipped without spooiling the lines around them.
  EXPECT_EQ(keys.secure_enclave.size(), 2u);
  // The second key has the bare application "ssh:", which is enough to be listed. The other key
  // type and the bad Base64 are left out.
  ASSERT_EQ(keys.hardware.size(), 2u);
  EXPECT_EQ(keys.hardware[0].application, "ssh:vornakite-release");
  EXPECT_EQ(keys.hardware[0].point, a.point());

  // A blob with one byte beyond the application is not a key.
  Bytes blob = a.key_blob("ssh:x");
  blob.push_back(0);
  EXPECT_FALSE(read_sk_ecdsa_key_blob(blob));
}

TEST(ReleaseMessage, HasFourLinesAndLowerCaseDigits) {
  // Each field is trimmed, the hash is put in lower case, and the last line ends in a newline that
  // is part of the signed bytes.
  EXPECT_EQ(build_release_message(" linux-deb ", " 2.0.0\n", " ABCdef\n"),
            "vornakite-release-v1\nplatform=linux-deb\nversion=2.0.0\nblake3=abcdef\n");
}

TEST(ReleaseManifest, VersionMustBeNewerAndOneSignatureGood) {
  Keys k;
  const auto message = [&](const std::string& v) {
    return build_release_message("linux-deb", v, kHash);
  };
  // Signs for the very version it is given, so the cases with an old or malformed version have a
  // good signature and are refused for the version alone.
  const auto se = [&](const std::string& v) {
    return Json::array({Json{{"format", "se-p256"}, {"signature", k.enclave.se_p256(message(v))}}});
  };
  struct Case {
    std::string name;
    std::string text;
    bool ok;
  };
  // The running version is 1.9.3. Parts compare as numbers, so 1.10.0 is newer although it sorts
  // lower as text. For 2.0.0-rc1 the signed message keeps the suffix, even though ordering does
  // not use it. A format nobody knows is passed over and doesn't hide a good signature after it.
  const Case cases[] = {
      {"1.9.4", proof("1.9.4", se("1.9.4")), true},
      {"1.10.0", proof("1.10.0", se("1.10.0")), true},
      {"2.0.0-rc1", proof("2.0.0-rc1", se("2.0.0-rc1")), true},
      {"running version", proof("1.9.3", se("1.9.3")), false},
      {"older", proof("1.9.2", se("1.9.2")), false},
      {"two parts", proof("1.9", se("1.9")), false},
      {"four parts", proof("1.9.3.1", se("1.9.3.1")), false},
      {"no signatures member", Json{{"version", "2.0.0"}}.dump(), false},
      {"empty list", proof("2.0.0", Json::array()), false},
      {"unknown format first",
       proof("2.0.0", Json::array({Json{{"format", "pgp"}, {"signature", "x"}},
                                   Json{{"format", "se-p256"},
                                        {"signature", k.enclave.se_p256(message("2.0.0"))}}})),
       true},
      {"array form",
       Json::array({"2.0.0", Json::array({Json::array(
                                 {"se-p256", k.enclave.se_p256(message("2.0.0"))})})})
           .dump(),
       true},
      {"signature for another version", proof("2.0.0", se("2.0.1")), false},
      {"repeated version", R"({"version":"2.0.0","version":"2.0.0","signatures":[]})", false},
      {"trailing text", proof("2.0.0", se("2.0.0")) + "x", false},
      {"sshsig",
       proof("2.0.0", Json::array({Json{{"format", "sshsig"},
                                        {"signature", k.hardware.sshsig(message("2.0.0"))}}})),
       true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(verify_release_proof_text(c.text, "linux-deb", kHash, k.keys, "1.9.3"),
              c.ok)
        << c.name;
  }
  // Made for a deb package, read on an rpm package.
  EXPECT_FALSE(verify_release_proof_text(proof("2.0.0", se("2.0.0")), "linux-rpm", kHash, k.keys,
                                         "1.9.3"));
  // The message always carries lower-case digits.
  Json upper_sig = Json::array(
      {Json{{"format", "se-p256"},
            {"signature", k.enclave.se_p256("vornakite-release-v1\nplatform=linux-deb\nversion="
                                            "2.0.0\nblake3=00112233445566778899AABBCCDDEEFF0011"
                                            "2233445566778899AABBCCDDEEFF\n")}}});
  // The signer used upper-case digits and the verifier builds its message in lower case, so the
  // bytes differ.
  EXPECT_FALSE(verify_release_proof_text(proof("2.0.0", upper_sig), "linux-deb", kHash, k.keys,
                                         "1.9.3"));
  // Here only the caller's hash is in upper case. It is lowered before the check, so the usual
  // signature fits.
  EXPECT_TRUE(verify_release_proof_text(proof("2.0.0", se("2.0.0")), "linux-deb",
                                        "00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF",
                                        k.keys, "1.9.3"));
}

TEST(SshSig, RefusesEveryDeviation) {
  Keys k;
  const std::string message = build_release_message("linux", "2.0.0", kHash);
  const auto verify = [&](const std::string& text) {
    return verify_release_signature({"sshsig", text}, message, k.keys);
  };
  // The unchanged signature must pass first, or the refusals below would prove nothing.
  EXPECT_TRUE(verify(k.hardware.sshsig(message)));
  SshSigOptions sha512;
  sha512.hash_algorithm = "sha512";
  EXPECT_TRUE(verify(k.hardware.sshsig(message, sha512)));
  // Armour broken into lines with carriage returns, and indented.
  EXPECT_TRUE(verify(ReleaseSigner::armor(k.hardware.sshsig_blob(message), "\r\n")));

  struct Case {
    const char* name;
    SshSigOptions options;
  };
  std::vector<Case> cases;
  // Each case starts from default options and has one field changed, so everything else in its
  // signature is as it should be.
  cases.push_back({"namespace", {}});
  cases.back().options.namespace_ = "vornakite-releasf";
  // The signer still hashes with SHA-256 here and only writes the other name.
  cases.push_back({"sha384", {}});
  cases.back().options.hash_algorithm = "sha384";
  // 0x04 is the user-verified flag without user presence, and it is signed as such; the refusal
  // comes from bit 0 being clear.
  cases.push_back({"flags bit 0 clear", {}});
  cases.back().options.flags = 0x04;
  cases.push_back({"trailing byte", {}});
  cases.back().options.trailing_byte = true;
  // Both the key blob and the signed application hash change, so the signature agrees with itself
  // but its key is not in the list. The case after the loop changes the signed hash alone.
  cases.push_back({"application one character off", {}});
  cases.back().options.application = "ssh:vornakite-releasf";
  for (const auto& c : cases) {
    EXPECT_FALSE(verify(k.hardware.sshsig(message, c.options))) << c.name;
  }
  // Signed for one application, presented as another (the blob names the release key's).
  SshSigOptions presented;
  presented.application = "ssh:vornakite-releasf";
  // The blob now equals the pinned key, so a lookup finds it. The verifier hashes that
  // application, the signer hashed the other, and the signature doesn't fit.
  presented.blob_application = "ssh:vornakite-release";
  EXPECT_FALSE(verify(k.hardware.sshsig(message, presented)));
  // A key nobody pins.
  ReleaseSigner stranger;
  // Same application and format, but another point.
  EXPECT_FALSE(verify(stranger.sshsig(message)));
  // A flipped byte anywhere in the blob.
  const Bytes blob = k.hardware.sshsig_blob(message);
  // Takes every seventh byte: 0, 7, 14 and so on, which touches the different fields without a
  // verification for each byte. The changed blob is armoured again, so the Base64 stays valid.
  for (std::size_t i = 0; i < blob.size(); i += 7) {
    Bytes changed = blob;
    changed[i] ^= 0x01;
    EXPECT_FALSE(verify(ReleaseSigner::armor(changed))) << "byte " << i;
  }
  EXPECT_FALSE(verify(k.hardware.sshsig(build_release_message("linux", "2.0.1", kHash))));
}

TEST(SshSig, OpenSshAcceptsWhatTheTestSignerMakes) {
  Keys k;
  vk::test::TempDir dir;
  const std::string message = build_release_message("linux", "2.0.0", kHash);
  const auto base = dir.path();
  // The streams are temporaries, closed and flushed at the end of each statement, so the files are
  // complete when the command reads them. The line names the signer, the namespace it may sign
  // for, and its key.
  std::ofstream(base / "allowed") << "release@vornakite namespaces=\"vornakite-release\" "
                                  << k.hardware.hardware_key_line() << "\n";
  std::ofstream(base / "message") << message;
  std::ofstream(base / "message.sig") << k.hardware.sshsig(message);
  // The identity and namespace must match those in the allowed file; the message itself comes in
  // on standard input.
  const std::string command = std::string(VK_SSH_KEYGEN) + " -Y verify -f " +
                              (base / "allowed").string() +
                              " -I release@vornakite -n vornakite-release -s " +
                              (base / "message.sig").string() + " < " +
                              (base / "message").string() + " > /dev/null 2>&1";
  // Exit status 0 means ssh-keygen accepted the signature, so the signer's layout doesn't rest on
  // the program's own reader agreeing with it.
  EXPECT_EQ(std::system(command.c_str()), 0);
  EXPECT_TRUE(verify_release_signature({"sshsig", k.hardware.sshsig(message)}, message, k.keys));
}

TEST(DerSignature, OnlyMinimalFormsInRange) {
  Keys k;
  const std::string message = "m";
  const Bytes der = *codec::base64_decode_strict(k.enclave.se_p256(message));
  ASSERT_TRUE(read_der_ecdsa_signature(der));
  EXPECT_TRUE(verify_release_signature({"se-p256", " " + codec::base64_encode(der) + "\n"},
                                       message, k.keys));

  // One DER INTEGER with a single length byte, which holds for bodies under 128 bytes. The body is
  // taken as it is, so a case can break the rules for integers.
  const auto r = [](Bytes body) {
    Bytes out{0x02, static_cast<std::uint8_t>(body.size())};
    out.insert(out.end(), body.begin(), body.end());
    return out;
  };
  // Wraps two encoded items and computes the outer length from them: with 02 01 01 twice the
  // result is 30 06 02 01 01 02 01 01.
  const auto seq = [](const Bytes& a, const Bytes& b) {
    Bytes out{0x30, static_cast<std::uint8_t>(a.size() + b.size())};
    out.insert(out.end(), a.begin(), a.end());
    out.insert(out.end(), b.begin(), b.end());
    return out;
  };
  const Bytes one = r({0x01});
  struct Case {
    const char* name;
    Bytes der;
    bool ok;
  };
  // Both integers must lie from 1 to the curve order less 1 and be written in the one shortest
  // way. 80 alone would be negative, so 128 needs its zero in front, while the zero in 00 01 is
  // needless. The long form 81 06 states the same length as 06 and is refused for being longer.
  const Case cases[] = {
      {"small values", seq(one, one), true},
      {"needless leading zero", seq(r({0x00, 0x01}), one), false},
      {"needed leading zero", seq(r({0x00, 0x80}), one), true},
      {"negative", seq(r({0x80}), one), false},
      {"zero", seq(r({0x00}), one), false},
      {"empty integer", seq(r({}), one), false},
      {"33 value bytes", seq(r(Bytes(33, 0x01)), one), false},
      {"order itself",
       seq(r({0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF,
              0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xBC, 0xE6, 0xFA, 0xAD, 0xA7, 0x17, 0x9E,
              0x84, 0xF3, 0xB9, 0xCA, 0xC2, 0xFC, 0x63, 0x25, 0x51}),
           one),
       false},
      {"long-form length", Bytes{0x30, 0x81, 0x06, 0x02, 0x01, 0x01, 0x02, 0x01, 0x01}, false},
      {"trailing byte", [&] {
         // The byte is added after the sequence, whose length still says 6.
         Bytes b = seq(one, one);
         b.push_back(0);
         return b;
       }(),
       false},
      {"third integer", seq(one, [&] {
         // Two integers are passed as the second item, so the outer length of 9 is right and only
         // the number of integers is wrong.
         Bytes b = one;
         b.insert(b.end(), one.begin(), one.end());
         return b;
       }()),
       false},
      {"wrong tag", Bytes{0x31, 0x06, 0x02, 0x01, 0x01, 0x02, 0x01, 0x01}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_der_ecdsa_signature(c.der).has_value(), c.ok) << c.name;
  }
}

TEST(ReleaseManifestFile, WrittenFromTheUpdateInformation) {
  struct Case {
    std::string info;
    std::optional<std::string> file;
  };
  // The version is copied as written, leading space included, but a blank or missing one gives no
  // file. Signatures in array form come out as objects, and unknown members are dropped. An entry
  // without its signature is left out, and a list of the wrong type becomes an empty one, so
  // neither stops the file from being written.
  const Case cases[] = {
      {R"({"version":"2.0.0"})", R"({"version":"2.0.0","signatures":[]})"},
      {R"({"version":" 2.0.0","release_signatures":[{"format":"sshsig","signature":"a\nb","x":1},["se-p256","c"]]})",
       R"({"version":" 2.0.0","signatures":[{"format":"sshsig","signature":"a\nb"},{"format":"se-p256","signature":"c"}]})"},
      {R"({"version":"2.0.0","release_signatures":[{"format":"sshsig"}]})",
       R"({"version":"2.0.0","signatures":[]})"},
      {R"({"version":"2.0.0","release_signatures":5})", R"({"version":"2.0.0","signatures":[]})"},
      {R"({"version":"  "})", std::nullopt},
      {R"({"sha256_blake3":"x"})", std::nullopt},
      {"junk", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(release_manifest_text(c.info), c.file) << c.info;
  }
}

TEST(ReleaseManifestFile, PathReplacesTheExtension) {
  EXPECT_EQ(release_manifest_path("/h/.vornakite/vornakite-update-staged.bin"),
            "/h/.vornakite/vornakite-update-staged.release.json");
  // The dot in the directory name is not an extension; a file name without one simply gets the
  // ending added.
  EXPECT_EQ(release_manifest_path("/h/a.b/staged"), "/h/a.b/staged.release.json");
}

}  // namespace
}  // namespace vk::update
