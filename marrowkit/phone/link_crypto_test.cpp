// The link's cryptography against vectors made at test time by tools that
// share no code with it: the openssl command line (X25519, HKDF, HMAC) and
// python3-cryptography's AESGCM (openssl 3.0's `enc` refuses AEAD ciphers).
#include "marrowkit/phone/link_crypto.h"

#include <set>

#include <gtest/gtest.h>

#include "marrowkit/phone/protocol.h"
#include "marrowkit/platform/process.h"
#include "tests/support/test_support.h"

namespace marrowkit::phone {
namespace {

using testing::TempDir;

// Runs an external program for at most 30 seconds. argv needs at least two entries, because the
// failure message reads argv[1]. EXPECT does not stop the test, so after a failing command the
// output is still returned and later comparisons fail as well.
std::string tool(const std::vector<std::string>& argv) {
  platform::SystemProcessRunner runner;
  const platform::ProcessResult result =
      runner.run({.argv = argv, .stdin_text = std::nullopt, .timeout = std::chrono::milliseconds(30000)});
  EXPECT_EQ(result.exit_code, 0) << argv[0] << " " << argv[1] << ": " << result.stderr_text;
  return result.stdout_text;
}

std::string hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  // The loop variable is unsigned so that bytes from 80 up give indexes 0 to 15 and not negative
  // ones: FB becomes 15 and 11, "fb".
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// Hex digits of a tool's output (colons, blanks, line ends and case ignored).
std::string hex_of_output(std::string_view text) {
  // Letters a to f count wherever they stand, so a command must print the value alone: a stray
  // word "dead" would be read as four digits.
  std::string out;
  for (char c : text)
    if (std::isxdigit(static_cast<unsigned char>(c))) out.push_back(static_cast<char>(std::tolower(c)));
  return out;
}

// The DER forms of an X25519 key written here end in the 32 raw key bytes, so cutting the tail
// replaces a parser. n must not exceed the size, or the subtraction wraps and substr throws.
std::string tail_bytes(const std::string& der, std::size_t n) { return der.substr(der.size() - n); }

// The raw halves feed the functions under test; pem and public_pem are file paths, not contents,
// for commands that want a key file.
struct OpensslKey {
  std::string private_raw, public_raw;
  std::string pem, public_pem;
};

// Creates a key with the command line and reads its raw halves back from DER. The name prefixes
// every file, so several keys can share one directory.
OpensslKey make_key(const TempDir& dir, const std::string& name) {
  OpensslKey key;
  key.pem = (dir / (name + ".pem")).string();
  key.public_pem = (dir / (name + "-pub.pem")).string();
  tool({"openssl", "genpkey", "-algorithm", "X25519", "-out", key.pem});
  tool({"openssl", "pkey", "-in", key.pem, "-pubout", "-out", key.public_pem});
  const std::string der = (dir / (name + ".der")).string();
  const std::string public_der = (dir / (name + "-pub.der")).string();
  tool({"openssl", "pkey", "-in", key.pem, "-outform", "DER", "-out", der});
  tool({"openssl", "pkey", "-in", key.pem, "-pubout", "-outform", "DER", "-out", public_der});
  key.private_raw = tail_bytes(testing::read_file(der), 32);
  key.public_raw = tail_bytes(testing::read_file(public_der), 32);
  return key;
}

// The key travels as hex on the command line and the message through a file, since it may hold
// arbitrary bytes such as a raw public key. Each call overwrites the same file, so calls sharing a
// directory must run one after another.
std::string openssl_hmac(const TempDir& dir, std::string_view key, std::string_view message) {
  const std::string file = (dir / "message.bin").string();
  testing::write_file(file, message);
  return hex_of_output(tool({"openssl", "mac", "-digest", "SHA256", "-macopt", "hexkey:" + hex(key), "-in", file, "HMAC"}));
}

TEST(LinkCrypto, LabelsHaveTheirWidthsAndThePrefixesDiffer) {
  EXPECT_EQ(PROTOCOL.size(), 26u);
  EXPECT_EQ(MAC_PURPOSE.size(), 3u);
  EXPECT_EQ(ENCRYPTION_PURPOSE.size(), 3u);
  EXPECT_EQ(CAPTURE_PURPOSE.size(), 7u);
  EXPECT_EQ(PAIR_PROOF_LABEL.size(), 4u);
  EXPECT_EQ(CONFIRMATION_LABEL.size(), 7u);
  EXPECT_EQ(FOLDER_PREFIX.size(), 6u);
  EXPECT_EQ(CAPTURE_BODY_PREFIX.size(), 7u);
  EXPECT_EQ(CAPTURE_ACK_PREFIX.size(), 11u);
  EXPECT_EQ(PHOTO_BODY_PREFIX.size(), 13u);
  EXPECT_EQ(PHOTO_ACK_PREFIX.size(), 17u);
  const std::set<std::string_view> prefixes{FOLDER_PREFIX, CAPTURE_BODY_PREFIX, CAPTURE_ACK_PREFIX,
                                            PHOTO_BODY_PREFIX, PHOTO_ACK_PREFIX};
  // A set drops duplicates, so a size of five proves that all five prefixes differ from one
  // another.
  EXPECT_EQ(prefixes.size(), 5u);
  // The range leaves out blanks and line feeds. Line feeds separate the fields of a message, so a
  // label containing one could shift the field boundaries.
  for (std::string_view label : {PROTOCOL, MAC_PURPOSE, FOLDER_PREFIX, PHOTO_ACK_PREFIX})
    for (char c : label) EXPECT_TRUE(c > 0x20 && c < 0x7F);
}

TEST(LinkCrypto, Base64urlWithoutPadding) {
  EXPECT_EQ(base64url_encode(""), "");
  // These two bytes reach both characters in which the URL alphabet differs from plain base64.
  EXPECT_EQ(base64url_encode("\xfb\xff"), "-_8");
  EXPECT_EQ(base64url_encode("foobar"), "Zm9vYmFy");
  EXPECT_EQ(base64url_encode("fooba"), "Zm9vYmE");
  EXPECT_EQ(base64url_decode("Zm9vYmE"), "fooba");
  EXPECT_EQ(base64url_decode("-_8"), "\xfb\xff");
  // In turn: padding, the two plain base64 characters, lengths 1 and 5 that leave one character
  // over, and a blank inside a text of acceptable length.
  for (std::string_view bad : {"Zm9vYmE=", "Zm9v+mE", "Zm9v/mE", "Z", "Zm9vY", "Zm 9"})
    EXPECT_FALSE(base64url_decode(bad).has_value()) << bad;
  EXPECT_EQ(base64url_decode(base64url_encode(random_bytes(16)))->size(), 16u);
  // 16 bytes are five groups of three plus one byte: 20 + 2 = 22 characters. 32 bytes are ten
  // groups plus two bytes: 40 + 3 = 43.
  EXPECT_EQ(base64url_encode(random_bytes(16)).size(), 22u);
  EXPECT_EQ(base64url_encode(random_bytes(32)).size(), 43u);
}

// Works down the chain of derivations, checking each stage against the command line before the
// next relies on it: shared secret, link key, subkeys, then proofs and signatures.
TEST(LinkCrypto, KeyAgreementAndDerivationsMatchTheOpensslCommandLine) {
  TempDir dir;
  const OpensslKey desktop = make_key(dir, "desktop");
  const OpensslKey phone = make_key(dir, "phone");
  const std::string secret_file = (dir / "secret.bin").string();
  tool({"openssl", "pkeyutl", "-derive", "-inkey", desktop.pem, "-peerkey", phone.public_pem, "-out", secret_file});
  const std::string shared = testing::read_file(secret_file);
  // A fatal check, because every expected value below is computed from this secret.
  ASSERT_EQ(shared.size(), 32u);

  EXPECT_EQ(public_key_of(desktop.private_raw), desktop.public_raw);
  // Both directions must give the same secret, as each side of the link computes it from its own
  // private key.
  EXPECT_EQ(x25519(desktop.private_raw, phone.public_raw), shared);
  EXPECT_EQ(x25519(phone.private_raw, desktop.public_raw), shared);

  const std::string code = random_bytes(16);
  // Built by hand with the desktop's key first, so swapping the order in the code under test would
  // show up here.
  std::string info = std::string(PROTOCOL) + desktop.public_raw + phone.public_raw;
  const std::string link_hex = hex_of_output(tool({"openssl", "kdf", "-keylen", "32", "-kdfopt", "digest:SHA256",
                                                   "-kdfopt", "hexkey:" + hex(shared), "-kdfopt",
                                                   "hexsalt:" + hex(code), "-kdfopt", "hexinfo:" + hex(info), "HKDF"}));
  ASSERT_EQ(link_hex.size(), 64u);
  const std::optional<std::string> desktop_link = derive_link_key(desktop.private_raw, phone.public_raw, code);
  const std::optional<std::string> phone_link = phone_link_key(phone.private_raw, desktop.public_raw, code);
  // Stops the test before an empty optional is dereferenced.
  ASSERT_TRUE(desktop_link && phone_link);
  EXPECT_EQ(hex(*desktop_link), link_hex);
  EXPECT_EQ(hex(*phone_link), link_hex);

  for (std::string_view purpose : {MAC_PURPOSE, ENCRYPTION_PURPOSE, CAPTURE_PURPOSE}) {
    const std::string expand_info = std::string(PROTOCOL) + " " + std::string(purpose);
    // Expansion alone takes the link key as its key and no salt, matching what subkey asks of
    // HKDF.
    const std::string expected =
        hex_of_output(tool({"openssl", "kdf", "-keylen", "32", "-kdfopt", "digest:SHA256", "-kdfopt",
                            "mode:EXPAND_ONLY", "-kdfopt", "hexkey:" + link_hex, "-kdfopt",
                            "hexinfo:" + hex(expand_info), "HKDF"}));
    EXPECT_EQ(hex(subkey(*desktop_link, purpose)), expected) << purpose;
  }

  // Proofs and signatures: the messages written out field by field here.
  const std::string link = *desktop_link;
  // This key comes from the code under test, but the loop above has already compared the same
  // subkey with the command line's result.
  const std::string mac_key = subkey(link, MAC_PURPOSE);
  const std::string device = "p0123456789abcdef", stamp = "1790000000", nonce = "AAECAwQFBgcICQoLDA0ODw";
  const std::string capture_id = "nfedcba9876543210";
  EXPECT_EQ(hex(pair_proof(code, "pairing-id_000001", phone.public_raw)),
            openssl_hmac(dir, code, std::string(PAIR_PROOF_LABEL) + "\npairing-id_000001\n" + phone.public_raw));
  EXPECT_EQ(hex(confirmation(link, device)),
            openssl_hmac(dir, mac_key, std::string(CONFIRMATION_LABEL) + "\n" + device));
  // The method and path are spelled out instead of taken from the constants, so a changed path
  // fails here rather than silently altering what both sides sign.
  EXPECT_EQ(hex(request_signature(link, device, stamp, nonce)),
            openssl_hmac(dir, mac_key, "GET\n/api/mobile/snapshot\n" + device + "\n" + stamp + "\n" + nonce));
  EXPECT_EQ(hex(capture_signature(link, device, stamp, nonce)),
            openssl_hmac(dir, mac_key, "POST\n/api/mobile/captures\n" + device + "\n" + stamp + "\n" + nonce));
  EXPECT_EQ(hex(photo_signature(link, device, stamp, nonce, capture_id)),
            openssl_hmac(dir, mac_key, "POST\n/api/mobile/captures/photo\n" + device + "\n" + stamp + "\n" + nonce +
                                           "\n" + capture_id));
}

TEST(LinkCrypto, AnAllZeroSharedSecretOrAWrongSizedKeyGivesNoKey) {
  const KeyPair own = generate_key_pair();
  // The identity and the low-order point of order 4 both give an all-zero result.
  EXPECT_FALSE(x25519(own.private_key, std::string(32, '\0')).has_value());
  std::string one(32, '\0');
  one[0] = 1;
  EXPECT_FALSE(x25519(own.private_key, one).has_value());
  // The refusal must pass through the derivation too, and not end in a link key made from a
  // useless secret.
  EXPECT_FALSE(derive_link_key(own.private_key, std::string(32, '\0'), random_bytes(16)).has_value());
  // One byte short and one byte long, on either side of the only accepted size.
  EXPECT_FALSE(x25519(own.private_key, std::string(31, 'a')).has_value());
  EXPECT_FALSE(x25519(own.private_key, std::string(33, 'a')).has_value());
}

TEST(LinkCrypto, AesGcmMatchesAnIndependentImplementation) {
  TempDir dir;
  const std::string key = random_bytes(32), nonce = random_bytes(12);
  const std::string plain = "{\"schema\":\"quillmarrow.mobile.v1\",\"note\":\"caf\\u00e9\"}";
  const std::string aad = std::string(FOLDER_PREFIX) + "\np0123456789abcdef\n17";
  // With -c, Python's arguments start at index 1, so the slice picks up key, nonce, text and
  // associated data as hex, in that order.
  const std::string script =
      "import sys\nfrom cryptography.hazmat.primitives.ciphers.aead import AESGCM\n"
      "k, n, p, a = (bytes.fromhex(x) for x in sys.argv[1:5])\n"
      "print(AESGCM(k).encrypt(n, p, a).hex())\n";
  const std::string expected =
      hex_of_output(tool({"/usr/bin/python3", "-c", script, hex(key), hex(nonce), hex(plain), hex(aad)}));
  // The nonce is given rather than drawn, since only then do two implementations produce identical
  // bytes.
  const std::string sealed = seal_with_nonce(key, nonce, plain, aad);
  EXPECT_EQ(hex(sealed), expected);
  EXPECT_EQ(sealed.size(), plain.size() + 16);
  EXPECT_EQ(open_bytes(key, nonce, sealed, aad), plain);

  // What the independent side opens, and what it refuses, matches.
  const std::string open_script =
      "import sys\nfrom cryptography.hazmat.primitives.ciphers.aead import AESGCM\n"
      "k, n, c, a = (bytes.fromhex(x) for x in sys.argv[1:5])\n"
      "print(AESGCM(k).decrypt(n, c, a).hex())\n";
  // A drawn nonce cannot be compared byte for byte, so the independent side decrypts the result
  // instead.
  const SealedBytes fresh = seal_bytes(key, plain, aad);
  EXPECT_NE(fresh.nonce, nonce);
  EXPECT_EQ(hex_of_output(tool({"/usr/bin/python3", "-c", open_script, hex(key), hex(fresh.nonce),
                                hex(fresh.sealed), hex(aad)})),
            hex(plain));
  std::string flipped = sealed;
  // Byte 3 lies in the ciphertext, as the plaintext is far longer than that. Flipping one bit must
  // make the tag check fail.
  flipped[3] = static_cast<char>(flipped[3] ^ 1);
  EXPECT_FALSE(open_bytes(key, nonce, flipped, aad).has_value());
  EXPECT_FALSE(open_bytes(key, nonce, sealed, aad + "x").has_value());
  // 15 bytes are one short of a tag, so the length check has to refuse them before any ciphertext
  // length is computed.
  EXPECT_FALSE(open_bytes(key, nonce, sealed.substr(0, 15), aad).has_value());
}

}  // namespace
}  // namespace marrowkit::phone
