/* Published test vectors of the generic algorithms, shared by the host unit
 * tests and the in-kernel cases. Byte strings are hex text; a message or key
 * is either literal text or one byte repeated. */
#pragma once

struct tv_bytes {
    const char *text; /* literal bytes, or null for a run of fill */
    unsigned int n;   /* length of the run */
    unsigned char fill;
};

/* Digests of "abc", the 448-bit message, the empty string and others. */
struct tv_hash {
    const char *alg;
    struct tv_bytes msg;
    const char *digest;
};

#define TV_ABC {"abc", 0, 0}
#define TV_448 {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", 0, 0}

static const struct tv_hash tv_hashes[] = {
    {"sha1", TV_ABC, "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {"sha1", TV_448, "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
    {"sha1", {nullptr, 1000000, 'a'}, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    {"sha256", TV_ABC, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"sha256", TV_448, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {"sha256", {"", 0, 0}, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"sha224", TV_ABC, "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7"},
    {"sha224", TV_448, "75388b16512776cc5dba5da1fd890150b0c6455cb4f58b1952522525"},
    {"md5", {"", 0, 0}, "d41d8cd98f00b204e9800998ecf8427e"},
    {"md5", {"message digest", 0, 0}, "f96b697d7cb7938d525a2f31aaf161d0"},
    {"md5", {"12345678901234567890123456789012345678901234567890123456789012345678901234567890", 0, 0},
     "57edf4a22be3c955ac49da2e2107b67a"},
    {"md4", TV_ABC, "a448017aaf21d8525fc10ae87aa6729d"},
    {"md4", {"abcdefghijklmnopqrstuvwxyz", 0, 0}, "d79e1c308aa5bbcdeea8ed63df412da9"},
    {"crc32c", {"123456789", 0, 0}, "839206e3"},
    {"crc32c", {nullptr, 32, 0}, "aa36918a"},
    {"crc32c", {nullptr, 32, 0xff}, "43aba862"},
};

/* RFC 2202 and RFC 4231. */
struct tv_keyed {
    const char *alg;
    struct tv_bytes key, msg;
    const char *mac;
};

#define TV_HI {"Hi There", 0, 0}
#define TV_WHAT {"what do ya want for nothing?", 0, 0}
#define TV_BIG {"Test Using Larger Than Block-Size Key - Hash Key First", 0, 0}

static const struct tv_keyed tv_hmacs[] = {
    {"hmac(md5)", {nullptr, 16, 0x0b}, TV_HI, "9294727a3638bb1c13f48ef8158bfc9d"},
    {"hmac(md5)", {"Jefe", 0, 0}, TV_WHAT, "750c783e6ab0b503eaa86e310a5db738"},
    {"hmac(sha1)", {nullptr, 20, 0x0b}, TV_HI, "b617318655057264e28bc0b6fb378c8ef146be00"},
    {"hmac(sha1)", {nullptr, 80, 0xaa}, TV_BIG, "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
    {"hmac(sha256)", {nullptr, 20, 0x0b}, TV_HI, "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
    {"hmac(sha256)", {"Jefe", 0, 0}, TV_WHAT, "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
    {"hmac(sha256)", {nullptr, 131, 0xaa}, TV_BIG, "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
    {"hmac(sha224)", {nullptr, 20, 0x0b}, TV_HI, "896fb1128abbdf196832107cd49df33f47b4b1169912ba4f53684b22"},
};

/* SP 800-38B (AES-128 and three-key TDEA): key, message and tag in hex. */
struct tv_mac {
    const char *alg, *key, *msg, *tag;
};

#define TV_AES128_KEY "2b7e151628aed2a6abf7158809cf4f3c"
#define TV_38A_MSG                                                                  \
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"              \
    "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710"

static const struct tv_mac tv_cmacs[] = {
    {"cmac(aes)", TV_AES128_KEY, "", "bb1d6929e95937287fa37d129b756746"},
    {"cmac(aes)", TV_AES128_KEY, "6bc1bee22e409f96e93d7e117393172a", "070a16b46b4d4144f79bdd9dd04a287c"},
    {"cmac(aes)", TV_AES128_KEY,
     "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e5130c81c46a35ce411",
     "dfa66747de9ae63030ca32611497c827"},
    {"cmac(aes)", TV_AES128_KEY, TV_38A_MSG, "51f0bebf7e3b9d92fc49741779363cfe"},
    {"cmac(des3_ede)", "8aa83bf8cbda10620bc1bf19fbb6cd58bc313d4a371ca8b5", "", "b7a688e122ffaf95"},
    {"cmac(des3_ede)", "8aa83bf8cbda10620bc1bf19fbb6cd58bc313d4a371ca8b5", "6bc1bee22e409f96",
     "8e8f293136283797"},
};

/* FIPS-197 appendix C and appendix B: one block of AES-128/192/256. */
struct tv_block {
    const char *key, *plain, *cipher;
};

static const struct tv_block tv_aes_blocks[] = {
    {"000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff", "69c4e0d86a7b0430d8cdb78070b4c55a"},
    {"000102030405060708090a0b0c0d0e0f1011121314151617", "00112233445566778899aabbccddeeff",
     "dda97ca4864cdfe06eaf70a0ec0d7191"},
    {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "00112233445566778899aabbccddeeff",
     "8ea2b7ca516745bfeafc49904b496089"},
    {TV_AES128_KEY, "3243f6a8885a308d313198a2e0370734", "3925841d02dc09fbdc118597196a0b32"},
};

/* SP 800-38A ECB and CTR with AES-128, FIPS 46-3 and SP 800-67 examples,
 * the RC4 test vectors. */
struct tv_skcipher {
    const char *name, *key, *iv, *pt, *ct;
};

static const struct tv_skcipher tv_skciphers[] = {
    {"ecb(aes)", TV_AES128_KEY, "", TV_38A_MSG,
     "3ad77bb40d7a3660a89ecaf32466ef97f5d3d58503b9699de785895a96fdbaaf43b1cd7f598ece23881b00e3ed0306887b0c785e27e8ad3f8223207104725dd4"},
    {"ctr(aes)", TV_AES128_KEY, "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff", TV_38A_MSG,
     "874d6191b620e3261bef6864990db6ce9806f66b7970fdff8617187bb9fffdff5ae4df3edbd5d35e5b4f09020db03eab1e031dda2fbe03d1792170a0f3009cee"},
    {"ecb(des)", "133457799bbcdff1", "", "0123456789abcdef", "85e813540f0ab405"},
    {"ecb(des)", "0123456789abcdef", "", "4e6f772069732074", "3fa40e8a984d4815"},
    {"ecb(des3_ede)", "0123456789abcdef23456789abcdef01456789abcdef0123", "",
     "54686520717566636b2062726f776e20666f78206a756d70", "a826fd8ce53b855fcce21c8112256fe668d5c05dd9b6b900"},
    {"ecb(arc4)", "0123456789abcdef", "", "0123456789abcdef", "75b7878099e0c596"},
    {"ecb(arc4)", "0123456789abcdef", "", "0000000000000000", "7494c2e7104b0879"},
    {"ecb(arc4)", "4b6579", "", "506c61696e74657874", "bbf316e8d940af0ad3"},
};

/* AEAD cases: key, IV, associated data, plaintext, ciphertext and the full
 * tag, in hex. */
struct tv_aead {
    const char *alg, *key, *iv, *assoc, *pt, *ct, *tag;
};

#define TV_GCM_PT60                                                                 \
    "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b39"
#define TV_GCM_CT60                                                                 \
    "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac973d58e091"
#define TV_GCM_AAD "feedfacedeadbeeffeedfacedeadbeefabaddad2"

/* The GCM specification's test cases 1 to 4 and 13 to 16, and RFC 4106 over
 * case 4 (salt cafebabe at the end of the key, IV facedbaddecaf888). */
static const struct tv_aead tv_gcms[] = {
    {"gcm(aes)", "00000000000000000000000000000000", "000000000000000000000000", "", "", "",
     "58e2fccefa7e3061367f1d57a4e7455a"},
    {"gcm(aes)", "00000000000000000000000000000000", "000000000000000000000000", "",
     "00000000000000000000000000000000", "0388dace60b6a392f328c2b971b2fe78", "ab6e47d42cec13bdf53a67b21257bddf"},
    {"gcm(aes)", "feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888", "",
     TV_GCM_PT60 "1aafd255", TV_GCM_CT60 "473f5985", "4d5c2af327cd64a62cf35abd2ba6fab4"},
    {"gcm(aes)", "feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888", TV_GCM_AAD, TV_GCM_PT60,
     TV_GCM_CT60, "5bc94fbc3221a5db94fae95ae7121a47"},
    {"gcm(aes)", "0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000", "",
     "", "", "530f8afbc74536b9a963b4f1c4cb738b"},
    {"gcm(aes)", "0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000", "",
     "00000000000000000000000000000000", "cea7403d4d606b6e074ec5d3baf39d18", "d0d1c8a799996bf0265b98b5d48ab919"},
    {"gcm(aes)", "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
     TV_GCM_AAD, TV_GCM_PT60,
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662",
     "76fc6ece0f4e1768cddf8853bb2d551b"},
    {"rfc4106(gcm(aes))", "feffe9928665731c6d6a8f9467308308cafebabe", "facedbaddecaf888", TV_GCM_AAD, TV_GCM_PT60,
     TV_GCM_CT60, "5bc94fbc3221a5db94fae95ae7121a47"},
};

/* RFC 3610 packet vectors 1 and 2 (L = 2, M = 8), SP 800-38C examples 1
 * (M = 4) and 2 (M = 6). */
static const struct tv_aead tv_ccms[] = {
    {"ccm(aes)", "c0c1c2c3c4c5c6c7c8c9cacbcccdcecf", "0100000003020100a0a1a2a3a4a50000", "0001020304050607",
     "08090a0b0c0d0e0f101112131415161718191a1b1c1d1e", "588c979a61c663d2f066d0c2c0f989806d5f6b61dac384",
     "17e8d12cfdf926e0"},
    {"ccm(aes)", "c0c1c2c3c4c5c6c7c8c9cacbcccdcecf", "0100000004030201a0a1a2a3a4a50000", "0001020304050607",
     "08090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "72c91a36e135f8cf291ca894085c87e3cc15c439c9e43a3b",
     "a091d56e10400916"},
    {"ccm(aes)", "404142434445464748494a4b4c4d4e4f", "07101112131415160000000000000000", "0001020304050607",
     "20212223", "7162015b", "4dac255d"},
    {"ccm(aes)", "404142434445464748494a4b4c4d4e4f", "06101112131415161700000000000000",
     "000102030405060708090a0b0c0d0e0f", "202122232425262728292a2b2c2d2e2f", "d2a1f0e051ea5f62081a7792073d593d",
     "1fc64fbfaccd"},
};
