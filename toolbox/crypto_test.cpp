// Known-answer vectors and edge cases of the AES, HKDF, MD5 and random helpers.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <set>

#include "toolbox/aes.h"
#include "toolbox/hkdf.h"
#include "toolbox/md5.h"
#include "toolbox/random.h"

namespace toolbox {
namespace {

Bytes Hex(std::string_view h) {
  Bytes out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

std::string ToHex(ByteView b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (auto c : b) {
    s.push_back(d[c >> 4]);
    s.push_back(d[c & 15]);
  }
  return s;
}

TEST(Hkdf, Rfc5869Vectors) {
  struct Case {
    const char* name;
    Bytes ikm, salt, info;
    const char* okm;
  };
  auto run = [](int from, int to) {
    Bytes b;
    for (int i = from; i < to; ++i) b.push_back(static_cast<uint8_t>(i));
    return b;
  };
  Case cases[] = {
      {"basic", Bytes(22, 0x0b), Hex("000102030405060708090a0b0c"), Hex("f0f1f2f3f4f5f6f7f8f9"),
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      // A salt longer than the hash block is hashed into the HMAC key; three output blocks.
      {"long inputs", run(0x00, 0x50), run(0x60, 0xb0), run(0xb0, 0x100),
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e"
       "590e09da3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {"empty salt and info", Bytes(22, 0x0b), {}, {},
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (auto& c : cases) {
    auto [okm, err] = HkdfSha256(c.ikm, c.salt, c.info, std::strlen(c.okm) / 2);
    ASSERT_FALSE(err) << c.name;
    EXPECT_EQ(ToHex(okm), c.okm) << c.name;
    // The 32-byte key is the first 32 bytes of the same output.
    auto [key, kerr] = HkdfSha256WithSalt(c.ikm, c.salt, c.info);
    ASSERT_FALSE(kerr);
    EXPECT_EQ(ToHex(key), std::string(c.okm).substr(0, 64)) << c.name;
  }
}

TEST(Hkdf, RandomSaltIsUsedForTheKey) {
  auto [ks, err] = HkdfSha256RandomSalt(View("secret"), View("info"), 12);
  ASSERT_FALSE(err);
  ASSERT_EQ(ks.salt.size(), 12u);
  ASSERT_EQ(ks.key.size(), 32u);
  auto [again, err2] = HkdfSha256WithSalt(View("secret"), ks.salt, View("info"));
  ASSERT_FALSE(err2);
  EXPECT_EQ(again, ks.key);
}

TEST(AesGcm, NistVectors) {
  const char* iv = "cafebabefacedbaddecaf888";
  const char* plain =
      "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
      "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255";
  struct Case {
    const char* key;
    const char* sealed;
  };
  Case cases[] = {
      {"feffe9928665731c6d6a8f9467308308",
       "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e"
       "21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac973d58e091473f5985"
       "4d5c2af327cd64a62cf35abd2ba6fab4"},
      {"feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308",
       "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
       "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662898015ad"
       "b094dac5d93471bdec1a502270e3cc6c"},
  };
  for (auto& c : cases) {
    auto [sealed, err] = AESGCMEncrypt(Hex(plain), Hex(c.key), Hex(iv));
    ASSERT_FALSE(err);
    EXPECT_EQ(ToHex(sealed), c.sealed);
    auto [opened, oerr] = AESGCMDecrypt(sealed, Hex(c.key), Hex(iv));
    ASSERT_FALSE(oerr);
    EXPECT_EQ(ToHex(opened), plain);
    sealed[3] ^= 1;
    EXPECT_TRUE(AESGCMDecrypt(sealed, Hex(c.key), Hex(iv)).err);
  }
}

// One-shot messages share per-thread contexts: a failed open, or a message under another key or
// key length, must leave nothing behind for the next one; and they agree with a keyed context.
TEST(AesGcm, OneShotMessagesAreIndependent) {
  Bytes nonce(12, 9);
  Bytes a(32, 1), b(32, 2), short_key(16, 3);
  Bytes plain = ToBytes(std::string_view("datagram"));
  auto [sealed, err] = AESGCMEncrypt(plain, a, nonce);
  ASSERT_FALSE(err);
  EXPECT_TRUE(AESGCMDecrypt(sealed, b, nonce).err);
  EXPECT_TRUE(AESGCMEncrypt(plain, short_key, nonce).value.size() == sealed.size());
  auto [opened, oerr] = AESGCMDecrypt(sealed, a, nonce);
  ASSERT_FALSE(oerr);
  EXPECT_EQ(opened, plain);

  auto [gcm, gerr] = AESGCM::New(b);
  ASSERT_FALSE(gerr);
  Bytes framed(plain.size() + 16);
  ASSERT_FALSE(gcm.Seal(framed.data(), plain, nonce));
  EXPECT_EQ(framed, AESGCMEncrypt(plain, b, nonce).value);
  Bytes back(plain.size());
  EXPECT_FALSE(gcm.Open(back.data(), AESGCMEncrypt(plain, b, nonce).value, nonce));
  EXPECT_EQ(back, plain);
}

// A keyed context carries frame after frame under new nonces, also after it has been moved and
// after a frame that failed to open.
TEST(AesGcm, KeyedContextCarriesManyFrames) {
  Bytes key(32, 7);
  auto [first, err] = AESGCM::New(key);
  ASSERT_FALSE(err);
  AESGCM* gcm = &first;
  AESGCM moved;
  for (uint8_t i = 0; i < 4; ++i) {
    if (i == 2) {
      moved = std::move(first);
      gcm = &moved;
    }
    Bytes nonce(12, i);
    Bytes plain(5 + i * 40, i);
    Bytes sealed(plain.size() + 16);
    ASSERT_FALSE(gcm->Seal(sealed.data(), plain, nonce));
    EXPECT_EQ(sealed, AESGCMEncrypt(plain, key, nonce).value) << int(i);
    Bytes bad = sealed;
    bad[i] ^= 1;
    Bytes back(plain.size());
    EXPECT_TRUE(gcm->Open(back.data(), bad, nonce)) << int(i);
    ASSERT_FALSE(gcm->Open(back.data(), sealed, nonce)) << int(i);
    EXPECT_EQ(back, plain);
  }
}

TEST(AesGcm, EmptyPlaintextIsJustTheTag) {
  Bytes nonce(12, 0);
  auto [sealed, err] = AESGCMEncrypt({}, View("k"), nonce);
  ASSERT_FALSE(err);
  EXPECT_EQ(sealed.size(), 16u);
  auto [opened, oerr] = AESGCMDecrypt(sealed, View("k"), nonce);
  EXPECT_FALSE(oerr);
  EXPECT_TRUE(opened.empty());
  EXPECT_TRUE(AESGCMDecrypt(Bytes(15, 0), View("k"), nonce).err);
}

TEST(AesKeyRule, LengthsMapToAes128OrAes256) {
  struct Case {
    size_t in;
    size_t out;
  };
  for (auto c : {Case{5, 32}, Case{16, 16}, Case{24, 32}, Case{32, 32}, Case{40, 32}}) {
    Bytes k(c.in);
    for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(i + 1);
    Bytes got = AESKey(k);
    ASSERT_EQ(got.size(), c.out) << c.in;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i], i < c.in ? k[i] : 0) << "key of " << c.in << " byte " << i;
    }
  }
  // A 5-byte key seals exactly as its zero-padded 32-byte form.
  Bytes nonce(12, 7);
  Bytes padded(32, 0);
  std::copy_n(reinterpret_cast<const uint8_t*>("abcde"), 5, padded.begin());
  EXPECT_EQ(AESGCMEncrypt(View("x"), View("abcde"), nonce).value,
            AESGCMEncrypt(View("x"), padded, nonce).value);
}

TEST(AesCfb, Sp80038aVectors) {
  struct Case {
    const char* key;
    const char* cipher;
  };
  const char* iv = "000102030405060708090a0b0c0d0e0f";
  const char* plain = "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51";
  Case cases[] = {
      {"2b7e151628aed2a6abf7158809cf4f3c",
       "3b3fd92eb72dad20333449f8e83cfb4ac8a64537a0b3a93fcde3cdad9f1ce58b"},
      {"603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
       "dc7e84bfda79164b7ecd8486985d386039ffed143b28b1c832113c6331e5407b"},
  };
  for (auto& c : cases) {
    Bytes data = Hex(iv);
    Bytes p = Hex(plain);
    auto [enc, err] = AESCFBStream::New(Hex(c.key), Hex(iv), true);
    ASSERT_FALSE(err);
    // Two uneven pieces: the stream state carries over.
    Bytes out = p;
    enc.Apply(out.data(), 5);
    enc.Apply(out.data() + 5, out.size() - 5);
    EXPECT_EQ(ToHex(out), c.cipher);
    // AESCFBDecrypt takes the vector from the front and decrypts in place.
    data.insert(data.end(), out.begin(), out.end());
    auto [tail, derr] = AESCFBDecrypt(data, Hex(c.key));
    ASSERT_FALSE(derr);
    EXPECT_EQ(ToHex(tail), plain);
    EXPECT_EQ(tail.data(), data.data() + 16);
  }
}

TEST(AesCfb, ShortInputsAndRoundTrip) {
  Bytes sixteen(16, 1);
  auto [empty, err] = AESCFBDecrypt(sixteen, View("k"));
  EXPECT_FALSE(err);
  EXPECT_TRUE(empty.empty());
  Bytes fifteen(15, 1);
  EXPECT_EQ(AESCFBDecrypt(fifteen, View("k")).err.Message(), "crypt data is too short");
  auto [sealed, serr] = AESCFBEncrypt(View("hello world"), View("pw"));
  ASSERT_FALSE(serr);
  ASSERT_EQ(sealed.size(), 11u + 16);
  auto [plain, perr] = AESCFBDecrypt(sealed, View("pw"));
  ASSERT_FALSE(perr);
  EXPECT_EQ(ToString(plain), "hello world");
  // Whole messages share per-thread contexts: a message that ended inside a block, or one under
  // another key, must not shift the next.
  auto [other, oerr] = AESCFBEncrypt(View("abc"), View("another key"));
  ASSERT_FALSE(oerr);
  auto [again, aerr] = AESCFBEncrypt(View("hello world"), View("pw"));
  ASSERT_FALSE(aerr);
  EXPECT_EQ(ToString(AESCFBDecrypt(other, View("another key")).value), "abc");
  EXPECT_EQ(ToString(AESCFBDecrypt(again, View("pw")).value), "hello world");
}

TEST(Md5, HexDigests) {
  EXPECT_EQ(MD5(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(MD5("abc"), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(Random, StaysInItsHalfOpenRange) {
  std::set<int64_t> seen;
  for (int i = 0; i < 2000; ++i) {
    int64_t v = Random(1, 600);
    ASSERT_GE(v, 1);
    ASSERT_LT(v, 600);
    seen.insert(v);
  }
  EXPECT_GT(seen.size(), 100u);
  EXPECT_EQ(Random(5, 6), 5);
  EXPECT_GE(RandomNumber(), 0);
}

// Salts and IVs come from a per-thread pool; a forked child must not hand out the bytes its
// parent will also use (a repeated salt repeats a key and its nonces).
TEST(RandomBytes, ForkedChildDrawsOtherBytesThanItsParent) {
  uint8_t first[12];
  ASSERT_FALSE(RandomBytes(first));  // fills the calling thread's pool
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    uint8_t child[12] = {};
    bool ok = !RandomBytes(child) && write(fds[1], child, sizeof child) == sizeof child;
    _exit(ok ? 0 : 1);
  }
  uint8_t parent[12];
  ASSERT_FALSE(RandomBytes(parent));
  uint8_t child[12] = {};
  ASSERT_EQ(read(fds[0], child, sizeof child), static_cast<ssize_t>(sizeof child));
  int status = 0;
  waitpid(pid, &status, 0);
  close(fds[0]);
  close(fds[1]);
  EXPECT_EQ(status, 0);
  EXPECT_NE(std::memcmp(parent, child, sizeof child), 0);
  EXPECT_NE(std::memcmp(first, parent, sizeof parent), 0);
}

}  // namespace
}  // namespace toolbox
